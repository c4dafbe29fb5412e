// Device IDs bound to device keys. An ID registered by a connection that
// proved its Ed25519 key is bound to that key, and from then on it goes only
// to connections proving the same key. The table is kept in a small text
// file, one "ID KEY" line each (the key in base64), replaced whole and
// atomically by a writer thread, so the event loop never waits for the disk.
#pragma once

#include <array>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "server/limits.h"

namespace qvr::server {

using DeviceKey = std::array<unsigned char, 32>;

// The file exists but cannot be used; the server must not start over it
// with an empty table, or its first write would unbind every ID.
class BindingFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct BindingFile {
  std::map<std::string, DeviceKey, std::less<>> table;
  int bad_lines = 0;  // neither a binding, nor blank, nor a comment
  int first_bad_line = 0;
};
// Throws BindingFileError when the file is there but unreadable or too large.
BindingFile read_binding_file(const std::filesystem::path& path);
std::string binding_file_text(const std::map<std::string, DeviceKey, std::less<>>& table);

class KeyBindings {
 public:
  // In memory only.
  KeyBindings() = default;
  // Writes what is still pending, then stops the writer.
  ~KeyBindings();
  KeyBindings(const KeyBindings&) = delete;
  KeyBindings& operator=(const KeyBindings&) = delete;

  // Loads the file and keeps every later binding in it; throws BindingFileError.
  void keep_in(const std::filesystem::path& path);

  // Called on the event-loop thread only.
  const DeviceKey* find(std::string_view id) const;
  // False when the table is full.
  bool bind(const std::string& id, const DeviceKey& key);
  std::size_t size() const { return table_.size(); }

 private:
  void write_loop();

  std::filesystem::path path_;
  // The event loop is the only one to change the table, so its own look-ups
  // need no lock; the writer copies the table under it.
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::map<std::string, DeviceKey, std::less<>> table_;
  bool dirty_ = false;
  bool stopping_ = false;
  std::thread writer_;
};

}  // namespace qvr::server
