// Which of this machine's folders a viewer may browse, copy from and copy
// into. Every path from the peer is resolved to where it really leads before
// it is compared, and then compared whole component by whole component.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "qvr/base/json.h"
#include "qvr/base/unique_fd.h"
#include "qvr/net/protocol.h"

namespace qvr {

class Settings;

inline constexpr std::size_t MAX_ENTRIES = 5000;
// What the entries of one listing may take on the wire, so that the answer
// with its roots always fits one reliable message.
inline constexpr std::size_t MAX_LISTING_BYTES = MAX_RELIABLE_MESSAGE / 2;

inline constexpr const char* FS_OFF = "File transfer is turned off on this machine.";
inline constexpr const char* FS_NOT_SHARING = "this machine is not sharing any folders";
inline constexpr const char* FS_NOT_SHARED = "that location is not shared by this machine";
inline constexpr const char* FS_NOT_FOLDER = "that is not a folder";
inline constexpr const char* FS_NOT_AVAILABLE = "that file is not available";
inline constexpr const char* FS_CANNOT_READ_FOLDER = "cannot read that folder: ";
inline constexpr const char* FS_CANNOT_READ = "cannot read that: ";

// A refusal; its text is shown to the viewer as it is.
class AccessDenied : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A file opened for sending: read from the descriptor, never again by name.
struct SharedFile {
  std::filesystem::path path;
  UniqueFd fd;
  std::int64_t size = 0;
};

// A folder opened for receiving: files are created through the descriptor.
struct SharedFolder {
  std::filesystem::path path;
  UniqueFd fd;
};

// The roots a machine without drive letters has: "/".
std::vector<std::string> windows_drives();

// This program's own state and settings, the device key and the autostart
// folder, and the kernel's pseudo file systems: never reachable through the
// fence, whatever is shared.
std::vector<std::filesystem::path> protected_locations(const Settings& settings);

// One line for the settings tab and the viewer.
std::string describe_policy(const Settings& settings);
// The configured shared folders that are not blank, present or not.
std::size_t shared_folder_count(const Settings& settings);

// The path with every ill-formed UTF-8 sequence shown as U+FFFD.
std::string displayable(const std::string& bytes);

// Reads the settings on every call: a change counts from the next request.
class SharePolicy {
 public:
  explicit SharePolicy(const Settings& settings,
                       std::vector<std::filesystem::path> also_protected = {});

  bool full_explorer() const;
  std::vector<std::string> shared_folders() const;
  // Resolved; empty means every request is refused.
  std::vector<std::filesystem::path> allowed_roots() const;
  // The resolved path, or AccessDenied.
  std::filesystem::path check(const std::string& path) const;
  bool is_allowed(const std::string& path) const;
  // Root entries: {name, path, dir}.
  Json roots() const;
  // {path, parent, entries, truncated}: folders first, then by name.
  Json listing(const std::string& path, std::size_t max_bytes = MAX_LISTING_BYTES) const;
  SharedFolder target_directory(const std::string& path) const;
  SharedFile readable_file(const std::string& path) const;

 private:
  bool is_protected(const std::filesystem::path& resolved) const;
  // The resolved path when it lies inside one of the roots; says nothing.
  std::optional<std::filesystem::path> admitted(const std::string& path,
                                                const std::vector<std::filesystem::path>& roots) const;
  [[noreturn]] void refuse(const std::string& requested) const;

  const Settings& settings_;
  std::vector<std::filesystem::path> protected_;
};

}  // namespace qvr
