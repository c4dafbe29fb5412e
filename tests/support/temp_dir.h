// Test helpers: a folder that disappears with the test, and an environment
// variable set for one scope.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace qvr::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Points APPDATA and ProgramData at two folders of a fresh TempDir, so the
// state folders of a test never touch the real ones.
class StateFolders {
 public:
  StateFolders();
  std::filesystem::path user() const { return dir_ / "appdata" / "Quelvar"; }
  std::filesystem::path machine() const { return dir_ / "programdata" / "Quelvar"; }
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
  ScopedEnv appdata_;
  ScopedEnv programdata_;
};

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& text);

}  // namespace qvr::test
