#include "qvr/session/deviceid.h"

#include <grp.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cctype>
#include <memory>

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

std::recursive_mutex g_key_mutex;
PKey g_key(nullptr, EVP_PKEY_free);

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

PKey generate_key() {
  PKey key(nullptr, EVP_PKEY_free);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  EVP_PKEY* raw = nullptr;
  if (ctx && EVP_PKEY_keygen_init(ctx) == 1 && EVP_PKEY_keygen(ctx, &raw) == 1) key.reset(raw);
  EVP_PKEY_CTX_free(ctx);
  if (!key) throw std::runtime_error("could not generate a device key");
  return key;
}

PKey read_key(const fs::path& path) {
  auto text = read_text(path);
  if (!text) return PKey(nullptr, EVP_PKEY_free);
  auto doc = parse_json(*text);
  if (!doc || !doc->is_object()) return PKey(nullptr, EVP_PKEY_free);
  auto field = [&](const char* name) {
    auto it = doc->find(name);
    return it != doc->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  std::string sealed = field("private_dpapi"), plain = field("private_plain");
  std::optional<std::string> encoded;
  if (!sealed.empty()) encoded = decrypt_password(sealed);
  if (!encoded && !plain.empty()) encoded = plain;
  if (!encoded) return PKey(nullptr, EVP_PKEY_free);
  auto raw = base64_decode(*encoded);
  PKey key = raw ? key_from_raw(*raw) : PKey(nullptr, EVP_PKEY_free);
  if (!key) logger.warning("the stored device key could not be read; generating a new one");
  return key;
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
  if (shared) [[maybe_unused]]
    int rc = ::chown(path.c_str(), static_cast<uid_t>(-1), shared->gr_gid);
  return true;
}

EVP_PKEY* device_key() {
  std::lock_guard lock(g_key_mutex);
  if (g_key) return g_key.get();
  fs::path path = deviceid::device_key_path();
  PKey key = read_key(path);
  if (!key) {
    // Several processes of this machine may start together on a fresh
    // machine: the first to create the file gives the machine its identity,
    // and the others take that one instead of overwriting it.
    std::error_code ignored;
    const bool absent = !fs::exists(path, ignored);
    key = generate_key();
    try {
      if (store_key(key.get(), path, absent ? Existing::keep : Existing::replace)) {
        logger.info("created this machine's device identity at %s", path.c_str());
      } else if (PKey theirs = read_key(path)) {
        key = std::move(theirs);
      } else {
        store_key(key.get(), path, Existing::replace);
      }
    } catch (...) {
      logger.exception(Level::error, std::current_exception(),
                       "could not store the device identity; it will not persist across restarts");
    }
  }
  g_key = std::move(key);
  return g_key.get();
}

}  // namespace

namespace deviceid {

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

std::string public_bytes() {
  std::string out(32, '\0');
  size_t len = out.size();
  EVP_PKEY_get_raw_public_key(device_key(), reinterpret_cast<unsigned char*>(out.data()), &len);
  return out;
}

std::string fingerprint(std::string_view public_key) { return sha256_hex(public_key); }

std::string format_fingerprint(std::string_view hex_digest, int groups) {
  std::string out;
  const size_t digits = std::min(hex_digest.size(), static_cast<size_t>(std::max(groups, 0)) * 4);
  for (size_t i = 0; i < digits; ++i) {
    if (i > 0 && i % 4 == 0) out += ' ';
    out += static_cast<char>(std::toupper(static_cast<unsigned char>(hex_digest[i])));
  }
  return out;
}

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

KnownDevices::KnownDevices(std::optional<fs::path> path)
    : path_(path ? *path : state_dir() / "known_devices.json") {
  load();
}

void KnownDevices::load() {
  std::lock_guard lock(mutex_);
  table_.clear();
  auto text = read_text(path_);
  auto doc = text ? parse_json(*text) : std::nullopt;
  if (!doc || !doc->is_object()) return;
  for (const auto& [id, value] : doc->items())
    if (value.is_string()) table_[id] = value.get<std::string>();
}

std::optional<std::string> KnownDevices::get(std::string_view device_id) const {
  std::lock_guard lock(mutex_);
  auto it = table_.find(device_id);
  return it == table_.end() ? std::nullopt : std::optional<std::string>(it->second);
}

void KnownDevices::remember(std::string_view device_id, std::string_view fp) {
  std::lock_guard lock(mutex_);
  table_[std::string(device_id)] = std::string(fp);
  save_locked();
}

void KnownDevices::forget(std::string_view device_id) {
  std::lock_guard lock(mutex_);
  if (auto it = table_.find(device_id); it != table_.end()) table_.erase(it);
  save_locked();
}

void KnownDevices::save() const {
  std::lock_guard lock(mutex_);
  save_locked();
}

void KnownDevices::save_locked() const {
  Json doc = Json::object();
  for (const auto& [id, fp] : table_) doc[id] = fp;
  try {
    write_json(path_, doc);
  } catch (...) {
    logger.exception(Level::warning, std::current_exception(),
                     "could not save the known-device list");
  }
}

}  // namespace qvr
