// Settings and local state: the state folders, the machine ID file, the
// settings store with sealed secrets, and the constants the program shares.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qvr/base/json.h"

namespace qvr {

inline constexpr const char* APP_NAME = "Quelvar";
inline constexpr int PROTOCOL_VERSION = 2;
inline constexpr int MAX_DATAGRAM = 1200;
inline constexpr int FRAG_PAYLOAD = 1200;
inline constexpr double HANDSHAKE_TIMEOUT = 12.0;
inline constexpr double PUNCH_TIMEOUT = 6.0;
inline constexpr double KEEPALIVE_INTERVAL = 2.0;
inline constexpr double PEER_TIMEOUT = 15.0;
// There is no public rendezvous server: a deployment runs its own and points
// its clients at it; an empty fingerprint means the first connection pins it.
inline constexpr const char* DEFAULT_SERVER_HOST = "127.0.0.1";
inline constexpr int DEFAULT_SERVER_TCP = 7810;
inline constexpr int DEFAULT_SERVER_UDP = 7811;
inline constexpr const char* DEFAULT_SERVER_FINGERPRINT = "";
// Sixty: a call that starts at twenty looks choppy next to the local screen.
// Where the host's encoder cannot keep up, the stream makes its picture
// smaller by itself rather than fall behind.
inline constexpr int DEFAULT_FPS = 60;
inline constexpr int DEFAULT_QUALITY = 70;

inline constexpr std::string_view SEALED_PREFIX = "dpapi:";

// The per-user state folder (created, owner-only): $APPDATA/Quelvar when
// APPDATA is set, else $XDG_CONFIG_HOME/Quelvar or ~/.config/Quelvar.
// Throws std::filesystem::filesystem_error when it cannot be created.
std::filesystem::path state_dir();
// The machine-wide state folder, or nothing when it cannot be created and
// written: $ProgramData/Quelvar when ProgramData is set, else /var/lib/quelvar.
std::optional<std::filesystem::path> machine_state_dir();

std::optional<std::string> read_machine_id();
bool write_machine_id(const std::string& id);

// Sealing: base64 text of the sealed bytes, or nothing.
std::optional<std::string> dpapi_protect(std::string_view bytes, bool machine_scope);
std::optional<std::string> dpapi_unprotect(std::string_view bytes);
std::optional<std::string> encrypt_password(std::string_view text);
std::optional<std::string> encrypt_machine_secret(std::string_view text);
std::optional<std::string> decrypt_password(std::string_view text);

struct SettingSpec {
  const char* key;
  Json default_value;
  bool secret = false;
};
// Every key the settings file may hold, in the file's order.
const std::vector<SettingSpec>& setting_specs();

class Settings {
 public:
  explicit Settings(std::optional<std::filesystem::path> path = std::nullopt);
  Settings(const Settings&) = delete;
  Settings& operator=(const Settings&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Reads the file over the current values; an unreadable or malformed file
  // changes nothing.
  void load();
  // Writes every value, secrets sealed; file-system failures are thrown.
  void save();

  // Throws std::out_of_range for a key that was never set.
  Json at(std::string_view key) const;
  void set(std::string_view key, Json value);
  Json get(std::string_view key, Json fallback = nullptr) const;
  void update(std::initializer_list<std::pair<std::string_view, Json>> values);

  // Typed reads that fall back when the stored value has another type.
  std::string get_string(std::string_view key, std::string fallback = {}) const;
  long long get_int(std::string_view key, long long fallback = 0) const;
  bool get_bool(std::string_view key, bool fallback = false) const;

 private:
  // Returns the secret keys whose values were sealed in this write.
  std::vector<std::string> save_locked();

  std::filesystem::path path_;
  mutable std::recursive_mutex mutex_;
  Json values_;
  // Sealed texts that this user cannot unseal: written back unchanged until
  // the owner sets a new value, so another account's secret is never wiped.
  std::map<std::string, std::string, std::less<>> unreadable_;
};

}  // namespace qvr
