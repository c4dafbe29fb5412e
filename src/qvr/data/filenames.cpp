// Received files: the names they are saved under and the move to that name.
#include "qvr/data/filenames.h"

#include <fcntl.h>
#include <unistd.h>

#include <QChar>
#include <QList>
#include <QString>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include "qvr/data/filetransfer.h"

namespace qvr {
namespace fs = std::filesystem;

namespace {

constexpr size_t MAX_NAME_BYTES = 255;
// Room kept free within MAX_NAME_BYTES for the " (n)" of a taken name.
constexpr size_t NUMBER_ROOM = sizeof(" (9999)") - 1;
constexpr std::string_view SHELL_UNSAFE = "'`$;&%!^(){}[]";
constexpr std::string_view WINDOWS_REFUSED = "<>:\"/\\|?*";

std::pair<std::string, std::string> split_suffix(const std::string& name) {
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return {name, ""};
  return {name.substr(0, dot), name.substr(dot)};
}

// Language tags spell text that most fonts do not show, and every format
// character can change how the visible rest of a name reads.
bool invisible_format(char32_t u) {
  return (u >= 0xE0000 && u <= 0xE007F) || QChar::category(u) == QChar::Other_Format;
}

// Cuts UTF-8 text to at most max bytes without splitting a character.
std::string cut_utf8(const std::string& text, size_t max) {
  if (text.size() <= max) return text;
  size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::string strip_spaces_and_dots(const std::string& text) {
  size_t b = text.find_first_not_of(" .");
  if (b == std::string::npos) return "";
  size_t e = text.find_last_not_of(" .");
  return text.substr(b, e - b + 1);
}

}  // namespace

std::string numbered(const std::string& name, int n) {
  auto [stem, suffix] = split_suffix(name);
  return stem + " (" + std::to_string(n) + ")" + suffix;
}

// What a new file would get from this process: the saved file looks like
// any other. The umask is read, not set, since setting it races with every
// other thread that creates files.
std::optional<mode_t> new_file_mode() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (!line.starts_with("Umask:")) continue;
    char* end = nullptr;
    const unsigned long mask = std::strtoul(line.c_str() + 6, &end, 8);
    if (end == line.c_str() + 6) return std::nullopt;
    return static_cast<mode_t>(0666 & ~mask);
  }
  return std::nullopt;
}

fs::path default_download_dir() {
  const char* home = std::getenv("HOME");
  return fs::path(home && *home ? home : ".") / "Downloads";
}

// Moves the finished file to the name chosen at acceptance or, when that was
// taken meanwhile, the first free numbered form of the received name (never
// "a (1) (1).txt", which could also outgrow the longest name); never over an
// existing file.
std::optional<std::string> rename_without_replacing(int dir, const std::string& from,
                                                    const std::string& chosen,
                                                    const std::string& name, std::string& error) {
  for (int n = 0; n <= MAX_COLLISION_NUMBER; ++n) {
    const std::string target = n == 0 ? chosen : numbered(name, n);
    if (::renameat2(dir, from.c_str(), dir, target.c_str(), RENAME_NOREPLACE) == 0) return target;
    int err = errno;
    if (err == EINVAL || err == ENOSYS) {
      // A file system without the flag: a hard link also refuses an existing name.
      if (::linkat(dir, from.c_str(), dir, target.c_str(), 0) == 0) {
        ::unlinkat(dir, from.c_str(), 0);
        return target;
      }
      err = errno;
    }
    if (err != EEXIST) {
      error = std::system_category().message(err);
      return std::nullopt;
    }
  }
  error = "no free file name";
  return std::nullopt;
}

std::string FileTransferManager::safe_name(std::string_view name) {
  std::string text = name.empty() ? "file" : std::string(name);
  std::replace(text.begin(), text.end(), '\\', '/');
  if (auto slash = text.rfind('/'); slash != std::string::npos) text = text.substr(slash + 1);
  if (text.size() >= 2 && std::isalpha(static_cast<unsigned char>(text[0])) && text[1] == ':')
    text = text.substr(2);
  // Composed form first (it can turn a letter into ";" or "`"), then no
  // control or format characters: a bidirectional override could otherwise
  // make "exe.txt" read as something else. Whole code points, so that those
  // beyond U+FFFF are judged too.
  QString composed = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()))
                         .normalized(QString::NormalizationForm_C);
  std::u32string kept;
  for (char32_t u : composed.toUcs4()) {
    if (u < 32 || u == 0x7F || (u >= 0x80 && u < 0xA0)) continue;
    if (invisible_format(u)) continue;
    if (u < 128 && (WINDOWS_REFUSED.find(static_cast<char>(u)) != std::string_view::npos ||
                    SHELL_UNSAFE.find(static_cast<char>(u)) != std::string_view::npos))
      continue;
    kept += u;
  }
  std::string result = strip_spaces_and_dots(
      QString::fromUcs4(kept.data(), static_cast<qsizetype>(kept.size())).toStdString());
  constexpr size_t budget = MAX_NAME_BYTES - NUMBER_ROOM;
  if (result.size() > budget) {
    auto [stem, suffix] = split_suffix(result);
    if (suffix.size() >= budget / 2) suffix.clear();
    result = strip_spaces_and_dots(cut_utf8(stem, budget - suffix.size()) + suffix);
  }
  return result.empty() ? "received_file" : result;
}

}  // namespace qvr
