/*
 * Keeps this machine's Ed25519 device key and a per-device-ID record of the keys seen. device_key
 * loads the key once into a process-wide cache, from the file that device_key_path picks. A new
 * key is created and stored only when no file exists; any other failure gives this run a temporary
 * key and leaves the file untouched. sign and public_bytes go through that cache, and
 * reset_device_key_cache forces a reread. KnownDevices keeps device ID to fingerprint entries plus
 * a paired set in one JSON file, rewritten under its own mutex on every change.
 */
#include "qvr/session/deviceid.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cctype>
#include <cerrno>
#include <memory>
#include <system_error>

#include "qvr/base/atomicfile.h"
#include "qvr/base/config.h"
#include "qvr/base/digest.h"
#include "qvr/base/encoding.h"
#include "qvr/base/json.h"
#include "qvr/base/log.h"

namespace qvr {
namespace fs = std::filesystem;

namespace {

const Logger logger("qvr.deviceid");
// A folder an administrator prepared for every account of the machine.
const fs::path PROVISIONED_DIR = "/var/lib/quelvar";

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// Guards g_key, which stays empty until the first device_key call and after
// reset_device_key_cache.
std::recursive_mutex g_key_mutex;
PKey g_key(nullptr, EVP_PKEY_free);

// Only exactly 32 raw bytes make an Ed25519 private key; anything else yields a null key, which
// read_key reports as damaged.
PKey key_from_raw(std::string_view raw) {
  if (raw.size() != 32) return PKey(nullptr, EVP_PKEY_free);
  return PKey(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                   reinterpret_cast<const unsigned char*>(raw.data()), raw.size()),
      EVP_PKEY_free);
}

std::string raw_private(EVP_PKEY* key) {
  std::string out(32, '\0');
  size_t len = out.size();
  EVP_PKEY_get_raw_private_key(key, reinterpret_cast<unsigned char*>(out.data()), &len);
  return out;
}

// The context is freed on every path. A failed generation throws rather than returning a null key.
PKey generate_key() {
  PKey key(nullptr, EVP_PKEY_free);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  EVP_PKEY* raw = nullptr;
  if (ctx && EVP_PKEY_keygen_init(ctx) == 1 && EVP_PKEY_keygen(ctx, &raw) == 1) key.reset(raw);
  EVP_PKEY_CTX_free(ctx);
  if (!key) throw std::runtime_error("could not generate a device key");
  return key;
}

// What the key file gave: a key, or why there is none.
struct StoredKey {
  // This is null whenever absent or problem explains why there is no key.
  PKey key{nullptr, EVP_PKEY_free};
  // Only a machine that has no key file yet gets a new key on disk.
  bool absent = false;
  // The reason text, inserted into log messages in parentheses.
  std::string problem;
};

std::string errno_text(int err) { return std::system_category().message(err); }

// A key file is a few hundred bytes; anything far larger is not one.
constexpr size_t MAX_KEY_FILE = 64 * 1024;

// Reads the file in 4096-byte chunks until end of file, retrying reads interrupted by EINTR. A
// file of exactly 65536 bytes is accepted. A 70000-byte file fails on its 17th read, since 65536 +
// 4096 exceeds MAX_KEY_FILE. On error, problem is set and nullopt returned.
std::optional<std::string> read_key_file(const fs::path& path, std::string& problem) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    problem = "cannot open it: " + errno_text(errno);
    return std::nullopt;
  }
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      problem = "cannot read it: " + errno_text(errno);
    else if (text.size() + static_cast<size_t>(n) > MAX_KEY_FILE)
      problem = "it is too large";
    if (n <= 0 || !problem.empty()) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (!problem.empty()) return std::nullopt;
  return text;
}

// lstat separates a missing file, the only case that may lead to writing a new key, from any other
// failure to examine it.
StoredKey read_key(const fs::path& path) {
  StoredKey out;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT)
      out.absent = true;
    else
      out.problem = "cannot examine it: " + errno_text(errno);
    return out;
  }
  auto text = read_key_file(path, out.problem);
  if (!text) return out;
  auto doc = parse_json(*text);
  if (!doc || !doc->is_object()) {
    out.problem = "it is not a JSON object";
    return out;
  }
  auto field = [&](const char* name) {
    auto it = doc->find(name);
    return it != doc->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  // The sealed value is preferred, and the plain one is used only if unsealing fails or no sealed
  // value exists. The problem text depends on whether a sealed value was present.
  std::string sealed = field("private_dpapi"), plain = field("private_plain");
  std::optional<std::string> encoded;
  if (!sealed.empty()) encoded = decrypt_password(sealed);
  if (!encoded && !plain.empty()) encoded = plain;
  if (!encoded) {
    out.problem = sealed.empty() ? "it holds no key"
                                 : "its sealed key cannot be unsealed by this account here";
    return out;
  }
  // Base64 text that fails to decode, or decodes to anything but 32 bytes, counts as damaged.
  auto raw = base64_decode(*encoded);
  out.key = raw ? key_from_raw(*raw) : PKey(nullptr, EVP_PKEY_free);
  if (!out.key) out.problem = "its key is damaged";
  return out;
}

// False when the file already existed and was kept (Existing::keep).
bool store_key(EVP_PKEY* key, const fs::path& path, Existing existing) {
  std::string encoded = base64_encode(raw_private(key));
  Json doc = {{"version", 1}};
  if (auto sealed = encrypt_machine_secret(encoded)) {
    doc["private_dpapi"] = *sealed;
  } else {
    logger.warning("DPAPI is unavailable; the device key is stored unencrypted");
    doc["private_plain"] = encoded;
  }
  // In the shared machine folder the "quelvar" group may read the key, so
  // every account of the machine presents one identity.
  const group* shared = path.parent_path() == PROVISIONED_DIR ? getgrnam("quelvar") : nullptr;
  if (!write_json(path, doc, true,
                  shared ? fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read
                         : OWNER_ONLY,
                  existing))
    return false;
  // A uid of -1 tells chown to leave the owner unchanged and set only the group.
  if (shared) [[maybe_unused]]
    int rc = ::chown(path.c_str(), static_cast<uid_t>(-1), shared->gr_gid);
  return true;
}

// The file is left alone: it may be readable again later (a folder's
// permissions put right, a keyring unlocked), and writing a new key over it
// would change this machine's identity for good.
PKey temporary_key(const fs::path& path, const std::string& problem) {
  // The generated key is never written anywhere, so each run that reaches this gets a different
  // identity.
  logger.error(
      "the device key in %s cannot be used (%s); it is left as it is, and this run uses a "
      "temporary identity that known peers will not recognise",
      path.c_str(), problem.c_str());
  return generate_key();
}

// If store_key throws, the generated key is still returned and lasts only for this run. If the
// file appeared first, its key is read back. When that fails with no problem text, the file was
// missing again, so the reason given is "it vanished".
PKey create_key(const fs::path& path) {
  PKey key = generate_key();
  try {
    // Several processes of this machine may start together on a fresh
    // machine: the first to create the file gives the machine its identity,
    // and the others take that one instead of overwriting it.
    if (store_key(key.get(), path, Existing::keep)) {
      logger.info("created this machine's device identity at %s", path.c_str());
      return key;
    }
    StoredKey theirs = read_key(path);
    if (theirs.key) return std::move(theirs.key);
    return temporary_key(path, theirs.problem.empty() ? "it vanished" : theirs.problem);
  } catch (...) {
    logger.exception(Level::error, std::current_exception(),
                     "could not store the device identity; it will not persist across restarts");
  }
  return key;
}

// Whatever key results, even a temporary one, stays cached, so the process presents one identity
// until reset_device_key_cache.
EVP_PKEY* device_key() {
  std::lock_guard lock(g_key_mutex);
  if (g_key) return g_key.get();
  fs::path path = deviceid::device_key_path();
  StoredKey stored = read_key(path);
  if (stored.key)
    g_key = std::move(stored.key);
  else if (stored.absent)
    g_key = create_key(path);
  else
    g_key = temporary_key(path, stored.problem);
  return g_key.get();
}

}  // namespace

namespace deviceid {

// The provisioned file is chosen only when the ProgramData environment variable is unset and the
// file is readable; otherwise the user's state folder is used.
fs::path device_key_path() {
  if (auto machine = machine_state_dir()) return *machine / "identity.json";
  fs::path provisioned = PROVISIONED_DIR / "identity.json";
  if (std::getenv("ProgramData") == nullptr && ::access(provisioned.c_str(), R_OK) == 0)
    return provisioned;
  return state_dir() / "identity.json";
}

void reset_device_key_cache() {
  std::lock_guard lock(g_key_mutex);
  g_key.reset();
}

// Loads or creates the device key if it is not yet cached.
std::string public_bytes() {
  std::string out(32, '\0');
  size_t len = out.size();
  EVP_PKEY_get_raw_public_key(device_key(), reinterpret_cast<unsigned char*>(out.data()), &len);
  return out;
}

std::string fingerprint(std::string_view public_key) { return sha256_hex(public_key); }

// Takes the first min(size, 4 × groups) digits, upper-cased, with a space before every fourth. For
// example, "0123abcd9f" with groups 2 gives "0123 ABCD", and a negative groups gives "".
std::string format_fingerprint(std::string_view hex_digest, int groups) {
  std::string out;
  const size_t digits = std::min(hex_digest.size(), static_cast<size_t>(std::max(groups, 0)) * 4);
  for (size_t i = 0; i < digits; ++i) {
    if (i > 0 && i % 4 == 0) out += ' ';
    out += static_cast<char>(std::toupper(static_cast<unsigned char>(hex_digest[i])));
  }
  return out;
}

// Ed25519 signs the message itself, so no digest is named. Any failure throws, and a success fills
// the 64 bytes.
std::string sign(std::string_view message) {
  std::string sig(64, '\0');
  size_t len = sig.size();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok =
      ctx && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, device_key()) == 1 &&
      EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) throw std::runtime_error("could not sign with the device key");
  return sig;
}

// Sizes are checked before OpenSSL sees the key, so a wrong-length input is false without an
// allocation.
bool verify(std::string_view public_key, std::string_view signature, std::string_view message) {
  if (public_key.size() != 32 || signature.size() != 64) return false;
  PKey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                       reinterpret_cast<const unsigned char*>(public_key.data()),
                                       public_key.size()),
           EVP_PKEY_free);
  if (!key) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key.get()) == 1 &&
            EVP_DigestVerify(
                ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

}  // namespace deviceid

// Without a path, it uses state_dir()/known_devices.json, and the file is read at once.
KnownDevices::KnownDevices(std::optional<fs::path> path)
    : path_(path ? *path : state_dir() / "known_devices.json") {
  load();
}

// Both tables are cleared first, so a missing or malformed file leaves them empty. Only string
// members become fingerprints, which skips the PAIRED_MEMBER array. Paired IDs without a stored
// fingerprint are dropped.
void KnownDevices::load() {
  std::lock_guard lock(mutex_);
  table_.clear();
  paired_.clear();
  auto text = read_text(path_);
  auto doc = text ? parse_json(*text) : std::nullopt;
  if (!doc || !doc->is_object()) return;
  for (const auto& [id, value] : doc->items())
    if (value.is_string()) table_[id] = value.get<std::string>();
  auto listed = doc->find(PAIRED_MEMBER);
  if (listed == doc->end() || !listed->is_array()) return;
  for (const auto& id : *listed)
    if (id.is_string() && table_.count(id.get<std::string>())) paired_.insert(id.get<std::string>());
}

std::optional<std::string> KnownDevices::get(std::string_view device_id) const {
  std::lock_guard lock(mutex_);
  auto it = table_.find(device_id);
  return it == table_.end() ? std::nullopt : std::optional<std::string>(it->second);
}

// The caller holds mutex_. A changed fingerprint ends the pairing before it is stored, and paired
// true then restores it. For example, "123" paired under A, then remember("123", B), leaves "123"
// unpaired with B. Each call saves the file.
void KnownDevices::store_locked(std::string_view device_id, std::string_view fp, bool paired) {
  std::string& stored = table_[std::string(device_id)];
  if (stored != fp) {
    // A pairing belongs to one key, never to whatever comes later under the ID.
    if (auto it = paired_.find(device_id); it != paired_.end()) paired_.erase(it);
    stored = std::string(fp);
  }
  if (paired) paired_.insert(std::string(device_id));
  save_locked();
}

void KnownDevices::remember(std::string_view device_id, std::string_view fp) {
  std::lock_guard lock(mutex_);
  store_locked(device_id, fp, false);
}

void KnownDevices::pair(std::string_view device_id, std::string_view fp) {
  std::lock_guard lock(mutex_);
  store_locked(device_id, fp, true);
}

bool KnownDevices::is_paired(std::string_view device_id) const {
  std::lock_guard lock(mutex_);
  return paired_.find(device_id) != paired_.end();
}

// The file is saved even when the ID was not known.
void KnownDevices::forget(std::string_view device_id) {
  std::lock_guard lock(mutex_);
  if (auto it = table_.find(device_id); it != table_.end()) table_.erase(it);
  if (auto it = paired_.find(device_id); it != paired_.end()) paired_.erase(it);
  save_locked();
}

void KnownDevices::save() const {
  std::lock_guard lock(mutex_);
  save_locked();
}

// A failed write is only logged, so memory and disk can differ until the next successful save.
void KnownDevices::save_locked() const {
  Json doc = Json::object();
  for (const auto& [id, fp] : table_) doc[id] = fp;
  Json paired = Json::array();
  for (const auto& id : paired_) paired.push_back(id);
  doc[PAIRED_MEMBER] = std::move(paired);
  try {
    write_json(path_, doc);
  } catch (...) {
    logger.exception(Level::warning, std::current_exception(),
                     "could not save the known-device list");
  }
}

}  // namespace qvr
