/*
 * Keeps the program's local state: it finds or creates the per-user and machine-wide folders,
 * reads and writes the machine ID file, and runs the Settings store. Settings starts from the
 * defaults in setting_specs, then load lays the file over them under the mutex, opening sealed
 * secrets and keeping in unreadable_ those it cannot open. save_locked writes a copy in which each
 * non-empty secret is sealed and each kept sealed text is put back. Both sealing warnings share
 * one per-process flag, so at most one of them is logged per run.
 */
#include "qvr/base/config.h"

#include <fcntl.h>
#include <pwd.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "qvr/base/atomicfile.h"
#include "qvr/base/encoding.h"
#include "qvr/base/log.h"
#include "qvr/platform/seal.h"

namespace qvr {
namespace fs = std::filesystem;

namespace {

const Logger logger("qvr.config");

// A file another editor saved may open with a byte-order mark, which the
// strict wire parser refuses; anything else unreadable reads as nothing.
Json parse_stored_json(std::string_view text) {
  // The three bytes are the UTF-8 byte-order mark; text that still fails to parse becomes a null
  // Json, which the callers here reject as not an object.
  if (text.starts_with("\xef\xbb\xbf")) text.remove_prefix(3);
  return parse_json(text).value_or(Json());
}

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

fs::path home_dir() {
  std::string home = env("HOME");
  if (!home.empty()) return home;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return fs::current_path();
}

bool starts_with_sealed_prefix(const Json& value) {
  return value.is_string() && value.get_ref<const std::string&>().starts_with(SEALED_PREFIX);
}

// One line per process: saying it at every save would drown the log.
std::atomic<bool> g_said_unsealed{false};

void warn_unsealed_once() {
  // exchange returns the old flag, so only the first caller of this or of warn_no_key_for_sealed
  // logs.
  if (!g_said_unsealed.exchange(true))
    logger.warning(
        "no desktop key store is available: secrets are stored unencrypted in the "
        "owner-only settings file");
}

// Sealed values without their key: the key store is unreachable or has lost
// the key, and no new one is made while these exist. This is the run's one
// line about sealing; the saves that follow say nothing more.
void warn_no_key_for_sealed(const std::string& keys) {
  if (!g_said_unsealed.exchange(true))
    logger.warning(
        "could not unseal %s: no sealing key is available. None is made while sealed values "
        "exist, so they open again once the desktop key store has the key back; until then they "
        "are kept as stored, and new secrets are stored unencrypted in the owner-only settings "
        "file",
        keys.c_str());
}

// The machine folder may be writable by a whole group: a fixed probe name
// could be a link another account planted, and opening it would create or
// truncate the file it points at with our rights.
bool can_create_files_in(const fs::path& dir) {
  if (sodium_init() < 0) return false;
  // Each attempt draws 8 random bytes, giving a 16-hex-digit name; O_EXCL and O_NOFOLLOW refuse an
  // existing name or link, and an existing name only triggers a retry, up to 4 times.
  for (int attempt = 0; attempt < 4; ++attempt) {
    unsigned char raw[8];
    randombytes_buf(raw, sizeof raw);
    const fs::path probe =
        dir / (".write_test." + hex_encode(std::string_view(reinterpret_cast<char*>(raw), 8)));
    int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return false;
    }
    ::close(fd);
    // The folder counts as usable only when the probe was both created and removed.
    return ::unlink(probe.c_str()) == 0;
  }
  return false;
}

}  // namespace

fs::path state_dir() {
  std::string appdata = env("APPDATA");
  fs::path base;
  if (!appdata.empty()) {
    base = appdata;
  } else {
    std::string xdg = env("XDG_CONFIG_HOME");
    base = xdg.empty() ? home_dir() / ".config" : fs::path(xdg);
  }
  fs::path dir = base / APP_NAME;
  if (!fs::is_directory(dir)) {
    fs::create_directories(base);
    // mkdir is used rather than create_directories so that the last folder gets mode 0700; EEXIST
    // is accepted because another process may create it between the check and this call.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
      throw fs::filesystem_error("cannot create the state folder", dir,
                                 std::error_code(errno, std::generic_category()));
  }
  return dir;
}

std::optional<fs::path> machine_state_dir() {
  std::string programdata = env("ProgramData");
  fs::path dir = programdata.empty() ? fs::path("/var/lib/quelvar") : fs::path(programdata) / APP_NAME;
  std::error_code ec;
  // A failure to create the folder, or to write into it, gives nothing rather than an exception.
  fs::create_directories(dir, ec);
  if (ec) return std::nullopt;
  if (!can_create_files_in(dir)) return std::nullopt;
  return dir;
}

std::optional<std::string> read_machine_id() {
  auto dir = machine_state_dir();
  if (!dir) return std::nullopt;
  auto text = read_text(*dir / "device.json");
  if (!text) return std::nullopt;
  Json doc = parse_stored_json(*text);
  if (!doc.is_object() || !doc.contains("my_id")) return std::nullopt;
  const Json& id = doc["my_id"];
  if (id.is_string()) return id.get<std::string>();
  // An ID stored as a JSON number is accepted too, e.g. 123456789 reads as "123456789"; any other
  // type gives nothing.
  if (id.is_number_integer()) return std::to_string(id.get<long long>());
  return std::nullopt;
}

bool write_machine_id(const std::string& id) {
  auto dir = machine_state_dir();
  if (!dir) return false;
  // write_json replaces an existing file; its filesystem errors are caught here, so a caller only
  // sees false.
  try {
    // Every account on the machine reads this file; only its owner writes it.
    write_json(*dir / "device.json", Json{{"my_id", id}}, true,
               fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                   fs::perms::others_read);
    return true;
  } catch (const std::exception& e) {
    logger.warning("could not write the machine-wide ID: %s", e.what());
    return false;
  }
}

std::optional<std::string> dpapi_protect(std::string_view bytes, bool machine_scope) {
  auto sealed = platform::seal(bytes, machine_scope);
  if (!sealed) return std::nullopt;
  // The sealed bytes are binary, so they are stored as base64; decrypt_password decodes them
  // before unsealing.
  return base64_encode(*sealed);
}

std::optional<std::string> dpapi_unprotect(std::string_view bytes) {
  return platform::unseal(bytes);
}

std::optional<std::string> encrypt_password(std::string_view text) {
  return dpapi_protect(text, false);
}

std::optional<std::string> encrypt_machine_secret(std::string_view text) {
  return dpapi_protect(text, true);
}

// Expects the text after SEALED_PREFIX; base64 that fails to decode gives nothing without reaching
// the unseal call.
std::optional<std::string> decrypt_password(std::string_view text) {
  auto raw = base64_decode(text);
  if (!raw) return std::nullopt;
  return dpapi_unprotect(*raw);
}

const std::vector<SettingSpec>& setting_specs() {
  // Built once. The third field marks session_password, unattended_password and totp_secret, the
  // only values sealed on save.
  static const std::vector<SettingSpec> specs = {
      {"server_host", DEFAULT_SERVER_HOST},
      {"server_tcp", DEFAULT_SERVER_TCP},
      {"server_udp", DEFAULT_SERVER_UDP},
      {"my_id", nullptr},
      {"session_password", nullptr, true},
      {"unattended_password", nullptr, true},
      {"allow_unattended", false},
      {"fps", DEFAULT_FPS},
      {"quality", DEFAULT_QUALITY},
      {"codec", "auto"},
      {"allow_input", true},
      {"allow_clipboard", false},
      {"allow_files", false},
      {"allow_resolution", false},
      {"resolution_before_sharing", Json::object()},
      {"allow_camera", false},
      {"allow_audio", false},
      {"enforce_device_identity", true},
      {"totp_secret", nullptr, true},
      {"require_totp_unattended", true},
      {"monitor", 0},
      {"language", "en"},
      {"theme", "kelbrin"},
      {"restrict_incoming", false},
      {"allowed_ids", Json::array()},
      {"allow_printing", true},
      {"prevent_sleep", false},
      {"record_sessions", false},
      {"recording_dir", ""},
      {"recording_fps", 12},
      {"print_to_printer", ""},
      {"shared_folders", Json::array()},
      {"full_explorer", false},
      {"clipboard_multi_session", false},
      {"save_history_thumbnails", false},
      {"server_tls", true},
      {"server_fingerprint", DEFAULT_SERVER_FINGERPRINT},
      {"server_pins", Json::object()},
      {"server_verify_ca", false},
  };
  return specs;
}

Settings::Settings(std::optional<fs::path> path)
    : path_(path ? *path : state_dir() / "settings.json"), values_(Json::object()) {
  // Every spec key is present before load, so keys missing from the file keep their defaults;
  // state_dir may throw when no path is given.
  for (const auto& spec : setting_specs()) values_[spec.key] = spec.default_value;
  load();
}

void Settings::load() {
  auto text = read_text(path_);
  if (!text) return;
  // Strict: text that is not UTF-8 or not JSON leaves the current values.
  Json doc = parse_stored_json(*text);
  if (!doc.is_object()) return;

  // The file is read before the lock is taken; only the merge and the unsealing run under it.
  std::vector<std::string> plain_in_file;
  std::vector<std::string> unreadable;
  std::lock_guard lock(mutex_);
  Json fresh = Json::object();
  // Only spec keys are taken: a file key outside setting_specs is dropped, and a spec key absent
  // from the file keeps its current value.
  for (const auto& spec : setting_specs()) {
    auto it = doc.find(spec.key);
    fresh[spec.key] = it != doc.end() ? *it : values_[spec.key];
  }
  values_ = std::move(fresh);
  unreadable_.clear();
  for (const auto& spec : setting_specs()) {
    if (!spec.secret) continue;
    Json& value = values_[spec.key];
    if (starts_with_sealed_prefix(value)) {
      const std::string& stored = value.get_ref<const std::string&>();
      if (auto plain = decrypt_password(std::string_view(stored).substr(SEALED_PREFIX.size()))) {
        value = *plain;
      } else {
        unreadable_[spec.key] = stored;
        unreadable.push_back(spec.key);
        // The sealed text moves into unreadable_ and the live value becomes null, so readers are
        // not handed sealed text; save_locked writes it back while the value stays null or empty.
        value = nullptr;
      }
    } else if (value.is_string() && !value.get_ref<const std::string&>().empty()) {
      plain_in_file.push_back(spec.key);
    }
  }
  if (unreadable.empty() && plain_in_file.empty()) return;
  // One trial seal tells a missing key store apart from a secret sealed elsewhere, and decides
  // whether plain secrets can be sealed now.
  const bool can_seal = platform::seal("probe", false).has_value();
  if (!unreadable.empty()) {
    std::string keys;
    for (const auto& k : unreadable) keys += (keys.empty() ? "" : ", ") + k;
    if (can_seal)
      logger.warning(
          "could not unseal %s (sealed by another account or machine?); the stored text is kept "
          "until a new value is set",
          keys.c_str());
    else
      warn_no_key_for_sealed(keys);
  }
  if (plain_in_file.empty()) return;
  if (!can_seal) {
    warn_unsealed_once();
    return;
  }
  // Plain secrets found in the file are sealed at once by rewriting it; a write failure is logged,
  // not thrown, so the constructor still succeeds.
  try {
    auto sealed = save_locked();
    int count = 0;
    for (const auto& key : plain_in_file)
      if (std::find(sealed.begin(), sealed.end(), key) != sealed.end()) ++count;
    if (count > 0)
      logger.info("re-encrypted %d stored secret(s) that were still in plain text", count);
  } catch (...) {
    logger.exception(Level::error, std::current_exception(), "could not re-encrypt the stored secrets");
  }
}

void Settings::save() {
  std::lock_guard lock(mutex_);
  save_locked();
}

std::vector<std::string> Settings::save_locked() {
  // Sealing works on a copy, so values_ keeps the plain secrets for readers while the file gets
  // the sealed ones.
  Json copy = values_;
  std::vector<std::string> sealed_keys;
  for (const auto& spec : setting_specs()) {
    if (!spec.secret) continue;
    Json& value = copy[spec.key];
    if (value.is_string() && !value.get_ref<const std::string&>().empty()) {
      // Sealed whatever it begins with: a password typed as "dpapi:..." is a password.
      if (auto sealed = encrypt_password(value.get_ref<const std::string&>())) {
        value = std::string(SEALED_PREFIX) + *sealed;
        sealed_keys.push_back(spec.key);
      } else {
        // When sealing fails, the secret is written in plain text under the owner-only mode that
        // write_json applies by default.
        warn_unsealed_once();
      }
    } else if (auto kept = unreadable_.find(spec.key); kept != unreadable_.end()) {
      value = kept->second;
    }
  }
  // Runs under the caller's lock; write_json errors reach save's caller, or are caught in load.
  write_json(path_, copy);
  return sealed_keys;
}

Json Settings::at(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto it = values_.find(key);
  // Unlike get, a missing key throws; every spec key exists from the constructor on, so only other
  // keys can throw.
  if (it == values_.end()) throw std::out_of_range("no setting " + std::string(key));
  return *it;
}

void Settings::set(std::string_view key, Json value) {
  std::lock_guard lock(mutex_);
  values_[std::string(key)] = std::move(value);
  // Setting any value, even null, drops the kept sealed text, so the next save writes the new
  // value instead.
  unreadable_.erase(std::string(key));
}

Json Settings::get(std::string_view key, Json fallback) const {
  std::lock_guard lock(mutex_);
  auto it = values_.find(key);
  return it == values_.end() ? fallback : *it;
}

void Settings::update(std::initializer_list<std::pair<std::string_view, Json>> values) {
  std::lock_guard lock(mutex_);
  // set locks the same mutex again; the recursive mutex allows this and makes the whole list one
  // step for other threads.
  for (const auto& [key, value] : values) set(key, value);
}

std::string Settings::get_string(std::string_view key, std::string fallback) const {
  Json v = get(key);
  // The fallback also covers a stored value of another type, e.g. my_id that is still null reads
  // as the empty string.
  return v.is_string() ? v.get<std::string>() : fallback;
}

long long Settings::get_int(std::string_view key, long long fallback) const {
  Json v = get(key);
  // Only JSON integers count: a port stored as 7810.0 or "7810" gives the fallback.
  return v.is_number_integer() ? v.get<long long>() : fallback;
}

bool Settings::get_bool(std::string_view key, bool fallback) const {
  Json v = get(key);
  return v.is_boolean() ? v.get<bool>() : fallback;
}

}  // namespace qvr
