/*
 * Decides which paths a peer may browse or fetch, and opens them. Every request goes through
 * check(), which reads the roots from the current settings on each call. It then resolves the path
 * with realpath, rejects protected locations, and requires the path to lie under a root with no
 * dot-named component below that root. The protected list is resolved once, at construction.
 * listing(), target_directory() and readable_file() then open the checked path without following
 * links, so a link swapped in after the check fails instead of leading elsewhere.
 */
#include "qvr/data/fileshare.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QString>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <system_error>

#include "qvr/base/config.h"
#include "qvr/base/log.h"
#include "qvr/data/autostart.h"

namespace qvr {
namespace fs = std::filesystem;

namespace {

const Logger logger("qvr.share");

std::string errno_text(int err) { return std::system_category().message(err); }

// The true location, or nothing. Only absolute paths: a relative one would
// be taken against whatever folder this process happens to run in.
std::optional<std::string> resolve(const std::string& path) {
  // An embedded NUL would make realpath see a shorter path than the string that was checked.
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos)
    return std::nullopt;
  // realpath fails for a path that does not exist, so nonexistent paths are never admitted.
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) return std::nullopt;
  std::string out(real);
  std::free(real);
  return out;
}

// `path` is `root` or lies below it; "/srv/share" does not hold "/srv/shared".
bool under(const std::string& path, const std::string& root) {
  if (!path.starts_with(root)) return false;
  // "/srv/share" holds "/srv/share/x" but not "/srv/shared", since path[10] is 'd'. A root of "/"
  // ends with '/', so it holds every path.
  return path.size() == root.size() || root.ends_with('/') || path[root.size()] == '/';
}

// A component below the root that the listing hides.
bool hidden_below(const std::string& path, const std::string& root) {
  // Scanning starts after the root, so a dot inside the root itself, as in "/home/u/.local", is
  // allowed. With root "/srv/share", "/srv/share/.git/x" is hidden, but "a.b" is not, because its
  // dot does not follow a '/'.
  for (size_t i = root.size(); i < path.size(); ++i)
    if (path[i] == '.' && (i == 0 || path[i - 1] == '/')) return true;
  return false;
}

// Opens a path that resolve() produced without following any link: one
// swapped in since then fails instead of leading elsewhere.
int open_resolved(const std::string& path, int flags) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_NOFOLLOW | O_CLOEXEC);
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  // RESOLVE_NO_SYMLINKS rejects a link in any component of the path, not only the last.
  long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
  // Without openat2 (ENOSYS) or when it is refused (EPERM), plain open with O_NOFOLLOW rejects
  // only a link in the last component. On failure, -1 is returned with errno set.
  if (fd < 0 && (errno == ENOSYS || errno == EPERM))
    fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
  return static_cast<int>(fd);
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string trimmed(const std::string& text) {
  const auto b = text.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  return text.substr(b, text.find_last_not_of(" \t\r\n") - b + 1);
}

fs::path resolved_or_plain(const fs::path& path) {
  if (auto real = resolve(path.string())) return *real;
  // A protected location that does not exist yet is kept in normal form rather than dropped.
  return path.lexically_normal();
}

double seconds(const timespec& t) { return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9; }

std::vector<std::string> configured_folders(const Settings& settings) {
  std::vector<std::string> out;
  const Json folders = settings.get("shared_folders", Json::array());
  if (!folders.is_array()) return out;
  // A setting that is not a list gives no folders. Non-string and blank entries are skipped, and
  // kept entries are stored untrimmed.
  for (const Json& entry : folders)
    if (entry.is_string() && !trimmed(entry.get<std::string>()).empty())
      out.push_back(entry.get<std::string>());
  return out;
}

}  // namespace

// This platform has one "drive", the root "/".
std::vector<std::string> windows_drives() { return {"/"}; }

std::vector<fs::path> protected_locations(const Settings& settings) {
  // The system's virtual folders, the program's own data, the settings folder and the autostart
  // folder stay out of reach even under full explorer.
  std::vector<fs::path> out{"/proc", "/sys", "/dev", "/var/lib/quelvar", autostart::startup_dir()};
  if (!settings.path().empty()) out.push_back(settings.path().parent_path());
  try {
    // state_dir() may throw when there is no state folder; the catch below keeps the rest of the
    // list.
    out.push_back(state_dir());
  } catch (const std::exception&) {
    // No state folder at all: nothing of ours to keep out there.
  }
  if (const char* programdata = std::getenv("ProgramData"); programdata && *programdata)
    out.push_back(fs::path(programdata) / APP_NAME);
  return out;
}

std::string describe_policy(const Settings& settings) {
  if (!settings.get_bool("allow_files", false)) return FS_OFF;
  if (settings.get_bool("full_explorer", false))
    return "The whole machine is browsable (full explorer is ON).";
  const std::size_t n = configured_folders(settings).size();
  if (n == 0) return "No folders are shared, so nothing can be browsed.";
  return std::to_string(n) + " shared folder(s) are browsable.";
}

std::size_t shared_folder_count(const Settings& settings) {
  return configured_folders(settings).size();
}

std::string displayable(const std::string& bytes) {
  return QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size())).toStdString();
}

SharePolicy::SharePolicy(const Settings& settings, std::vector<fs::path> also_protected)
    : settings_(settings) {
  // Resolved once here, so each later check compares real paths against real paths.
  for (const fs::path& p : protected_locations(settings)) protected_.push_back(resolved_or_plain(p));
  for (const fs::path& p : also_protected) protected_.push_back(resolved_or_plain(p));
}

bool SharePolicy::full_explorer() const { return settings_.get_bool("full_explorer", false); }

std::vector<std::string> SharePolicy::shared_folders() const {
  return configured_folders(settings_);
}

std::vector<fs::path> SharePolicy::allowed_roots() const {
  std::vector<fs::path> out;
  if (!settings_.get_bool("allow_files", false)) return out;
  // With full explorer, "/" is the single root.
  if (full_explorer()) {
    for (const std::string& drive : windows_drives())
      if (auto real = resolve(drive)) out.emplace_back(*real);
    return out;
  }
  for (const std::string& folder : shared_folders()) {
    auto real = resolve(folder);
    struct stat st {};
    // Configured folders that no longer resolve to a folder are dropped on each call.
    if (real && ::stat(real->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) out.emplace_back(*real);
  }
  return out;
}

bool SharePolicy::is_protected(const fs::path& resolved) const {
  return std::any_of(protected_.begin(), protected_.end(),
                     [&](const fs::path& p) { return under(resolved.string(), p.string()); });
}

void SharePolicy::refuse(const std::string& requested) const {
  logger.warning("refused a path outside the shared folders: %s",
                 to_wire_json(Json(displayable(requested))).c_str());
  throw AccessDenied(FS_NOT_SHARED);
}

std::optional<fs::path> SharePolicy::admitted(const std::string& path,
                                              const std::vector<fs::path>& roots) const {
  // The order is: resolve, then the protected test, then the roots. A link inside a share that
  // points to a protected or outside location is judged by its target and refused.
  const auto real = resolve(path);
  if (!real || is_protected(*real)) return std::nullopt;
  for (const fs::path& root : roots)
    if (under(*real, root.string()) && !hidden_below(*real, root.string())) return fs::path(*real);
  return std::nullopt;
}

fs::path SharePolicy::check(const std::string& path) const {
  const std::vector<fs::path> roots = allowed_roots();
  // No roots at all gives a separate message from a path outside the roots. refuse() always
  // throws, so nothing is returned after it.
  if (roots.empty()) throw AccessDenied(FS_NOT_SHARING);
  if (auto real = admitted(path, roots)) return *real;
  refuse(path);
}

bool SharePolicy::is_allowed(const std::string& path) const {
  return admitted(path, allowed_roots()).has_value();
}

Json SharePolicy::roots() const {
  Json out = Json::array();
  if (!settings_.get_bool("allow_files", false)) return out;
  if (full_explorer()) {
    for (const std::string& drive : windows_drives())
      out.push_back(Json{{"name", drive}, {"path", drive}, {"dir", true}});
    return out;
  }
  for (const std::string& folder : shared_folders()) {
    auto real = resolve(folder);
    struct stat st {};
    if (!real || ::stat(real->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    std::string name = folder;
    while (!name.empty() && (name.back() == '/' || name.back() == '\\')) name.pop_back();
    // The shown name is the last component after trailing slashes are removed, so "/home/u/Music/"
    // becomes "Music" and "/" stays "/". The path sent is the configured one, not the resolved
    // one.
    if (auto cut = name.find_last_of("/\\"); cut != std::string::npos) name = name.substr(cut + 1);
    if (name.empty()) name = folder;
    out.push_back(Json{{"name", displayable(name)}, {"path", displayable(folder)}, {"dir", true}});
  }
  return out;
}

Json SharePolicy::listing(const std::string& path, std::size_t max_bytes) const {
  const fs::path folder = check(path);
  UniqueFd fd(open_resolved(folder.string(), O_RDONLY | O_DIRECTORY));
  if (!fd) {
    if (errno == ENOTDIR) throw AccessDenied(FS_NOT_FOLDER);
    throw AccessDenied(FS_CANNOT_READ_FOLDER + errno_text(errno));
  }
  // fdopendir takes over the descriptor only on success, so release() comes after; if it fails,
  // UniqueFd still closes it.
  DIR* dir = ::fdopendir(fd.get());
  if (!dir) throw AccessDenied(FS_CANNOT_READ_FOLDER + errno_text(errno));
  fd.release();
  struct Entry {
    std::string name;
    bool is_dir;
    Json json;
  };
  std::vector<Entry> entries;
  std::size_t bytes = 0;
  bool truncated = false;
  // Only the root folder keeps its own slash as the prefix, so entries of "/" do not start with
  // "//".
  const std::string prefix = folder.string() == "/" ? "/" : folder.string() + "/";
  int read_error = 0;
  for (;;) {
    // readdir returns null both at the end and on error; only a changed errno tells them apart.
    errno = 0;
    const dirent* d = ::readdir(dir);
    if (!d) {
      read_error = errno;
      break;
    }
    const std::string raw = d->d_name;
    // Dot names are hidden here, as admitted() hides them, and "." and ".." are skipped too.
    if (raw.empty() || raw.front() == '.') continue;
    struct stat st {};
    // Entries that vanish between readdir and fstatat are skipped.
    if (::fstatat(::dirfd(dir), raw.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      // A link is shown as what it leads to, and only when that is inside.
      const std::string target = prefix + raw;
      // For a kept link, the stat is redone through it, so the type and size are the target's.
      if (!is_allowed(target) || ::stat(target.c_str(), &st) != 0) continue;
    }
    // The unresolved path is tested here, so listing "/" leaves out "/proc", "/sys" and "/dev".
    if (is_protected(prefix + raw)) continue;
    const bool is_dir = S_ISDIR(st.st_mode);
    const std::string name = displayable(raw);
    Json entry{{"name", name},
               {"path", displayable(prefix) + name},
               {"dir", is_dir},
               {"size", is_dir ? 0 : static_cast<std::int64_t>(st.st_size)},
               {"mtime", seconds(st.st_mtim)}};
    // Each entry is counted as its serialized size plus one separator byte.
    const std::size_t size = to_wire_json(entry).size() + 1;
    // Reading stops at the first entry over either limit. A truncated list is therefore the first
    // entries in readdir order, sorted, not the first ones by name.
    if (entries.size() >= MAX_ENTRIES || bytes + size > max_bytes) {
      truncated = true;
      break;
    }
    bytes += size;
    entries.push_back({lower(name), is_dir, std::move(entry)});
  }
  ::closedir(dir);
  if (read_error != 0) throw AccessDenied(FS_CANNOT_READ_FOLDER + errno_text(read_error));
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    // Folders come first, then names compared in ASCII lower case.
    if (a.is_dir != b.is_dir) return a.is_dir;
    return a.name < b.name;
  });
  Json list = Json::array();
  for (Entry& e : entries) list.push_back(std::move(e.json));
  Json parent = nullptr;
  // The parent of "/" is no folder at all: Up stops there.
  if (folder != folder.root_path() && is_allowed(folder.parent_path().string()))
    parent = displayable(folder.parent_path().string());
  return Json{{"path", displayable(folder.string())},
              {"parent", parent},
              {"entries", std::move(list)},
              {"truncated", truncated}};
}

SharedFolder SharePolicy::target_directory(const std::string& path) const {
  const fs::path folder = check(path);
  UniqueFd fd(open_resolved(folder.string(), O_RDONLY | O_DIRECTORY));
  if (!fd) {
    // ELOOP means a link appeared at a path the check had resolved.
    if (errno == ENOTDIR || errno == ELOOP) throw AccessDenied(FS_NOT_FOLDER);
    throw std::system_error(errno, std::system_category());
  }
  // The open descriptor is returned with the path, so later work can stay relative to this folder.
  return {folder, std::move(fd)};
}

SharedFile SharePolicy::readable_file(const std::string& path) const {
  const fs::path file = check(path);
  struct stat before {};
  // Looked at before opening: opening a device or a pipe can itself do
  // something, or wait for a writer that never comes.
  if (::lstat(file.c_str(), &before) != 0 || !S_ISREG(before.st_mode))
    throw AccessDenied(FS_NOT_AVAILABLE);
  UniqueFd fd(open_resolved(file.string(), O_RDONLY | O_NONBLOCK));
  if (!fd) {
    if (errno == ENOENT || errno == ELOOP || errno == ENXIO) throw AccessDenied(FS_NOT_AVAILABLE);
    throw std::system_error(errno, std::system_category());
  }
  struct stat st {};
  // Comparing inode and device with the earlier lstat confirms that the opened file is the one
  // that was checked.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_ino != before.st_ino ||
      st.st_dev != before.st_dev)
    throw AccessDenied(FS_NOT_AVAILABLE);
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  return {file, std::move(fd), static_cast<std::int64_t>(st.st_size)};
}

}  // namespace qvr
