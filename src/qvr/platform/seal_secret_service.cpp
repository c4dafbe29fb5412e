#include <libsecret/secret.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "qvr/base/encoding.h"
#include "qvr/base/log.h"
#include "qvr/platform/seal.h"

namespace qvr::platform {
namespace {

const Logger logger("qvr.config");
constexpr size_t NONCE = 12;
constexpr size_t TAG = 16;

const SecretSchema* key_schema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "org.quelvar.SealingKey";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0].name = "purpose";
    s.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    return s;
  }();
  return &schema;
}

class SecretServiceKeyStore : public SealKeyStore {
 public:
  // One look-up and at most one creation per process: a store that is
  // unreachable or keeps no key stays so for this run.
  std::optional<SealKey> user_key(bool create) override {
    std::lock_guard lock(mutex_);
    if (!looked_up_) {
      looked_up_ = true;
      key_ = fetch(reachable_);
    }
    if (!key_ && create && reachable_ && !create_tried_) {
      create_tried_ = true;
      key_ = make_key();
    }
    return key_;
  }

 private:
  static std::optional<SealKey> from_text(const char* text) {
    auto raw = base64_decode(text);
    if (!raw || raw->size() != 32) return std::nullopt;
    SealKey key;
    std::copy(raw->begin(), raw->end(), key.begin());
    return key;
  }

  static std::optional<SealKey> fetch(bool& reachable) {
    reachable = false;
    // Without a session bus libsecret would try to autolaunch one, which can
    // hang a headless process; no bus means no key store.
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!bus || !*bus) return std::nullopt;
    GError* error = nullptr;
    gchar* found = secret_password_lookup_sync(key_schema(), nullptr, &error, "purpose",
                                               "settings", nullptr);
    if (error) {
      logger.debug("secret service unavailable: %s", error->message);
      g_error_free(error);
      return std::nullopt;
    }
    reachable = true;
    if (!found) return std::nullopt;
    auto key = from_text(found);
    secret_password_free(found);
    return key;
  }

  static std::optional<SealKey> make_key() {
    SealKey key;
    if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) return std::nullopt;
    std::string text =
        base64_encode(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
    GError* error = nullptr;
    gboolean stored =
        secret_password_store_sync(key_schema(), SECRET_COLLECTION_DEFAULT, "Quelvar sealing key",
                                   text.c_str(), nullptr, &error, "purpose", "settings", nullptr);
    if (error) {
      logger.debug("secret service refused the key: %s", error->message);
      g_error_free(error);
      return std::nullopt;
    }
    return stored ? std::optional<SealKey>(key) : std::nullopt;
  }

  std::mutex mutex_;
  bool looked_up_ = false;
  bool reachable_ = false;
  bool create_tried_ = false;
  std::optional<SealKey> key_;
};

std::mutex g_store_mutex;
std::shared_ptr<SealKeyStore> g_store;
// Outlives any one store: the values were met, whichever store is asked next.
std::atomic<bool> g_met_sealed_value{false};

std::shared_ptr<SealKeyStore> store() {
  std::lock_guard lock(g_store_mutex);
  if (!g_store) g_store = std::make_shared<SecretServiceKeyStore>();
  return g_store;
}

struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

}  // namespace

void set_seal_key_store(std::shared_ptr<SealKeyStore> replacement) {
  std::lock_guard lock(g_store_mutex);
  g_store = std::move(replacement);
}

std::optional<std::string> seal_with_key(const SealKey& key, std::string_view plain) {
  if (plain.empty()) return std::nullopt;
  std::string out(NONCE + plain.size() + TAG, '\0');
  auto* bytes = reinterpret_cast<unsigned char*>(out.data());
  if (RAND_bytes(bytes, NONCE) != 1) return std::nullopt;
  CipherCtx c;
  int len = 0;
  if (!c.ctx || EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, key.data(), bytes) != 1 ||
      EVP_EncryptUpdate(c.ctx, bytes + NONCE, &len,
                        reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(c.ctx, bytes + NONCE + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, TAG, bytes + NONCE + plain.size()) != 1)
    return std::nullopt;
  return out;
}

std::optional<std::string> unseal_with_key(const SealKey& key, std::string_view sealed) {
  if (sealed.size() < NONCE + TAG) return std::nullopt;
  const auto* in = reinterpret_cast<const unsigned char*>(sealed.data());
  size_t body = sealed.size() - NONCE - TAG;
  std::string out(body, '\0');
  CipherCtx c;
  int len = 0;
  std::array<unsigned char, TAG> tag;
  std::copy(in + NONCE + body, in + sealed.size(), tag.begin());
  if (!c.ctx || EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, key.data(), in) != 1 ||
      EVP_DecryptUpdate(c.ctx, reinterpret_cast<unsigned char*>(out.data()), &len, in + NONCE,
                        static_cast<int>(body)) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, TAG, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(c.ctx, reinterpret_cast<unsigned char*>(out.data()) + len, &len) != 1)
    return std::nullopt;
  return out;
}

std::optional<std::string> seal(std::string_view plain, bool machine_scope) {
  if (plain.empty() || machine_scope) return std::nullopt;
  auto key = store()->user_key(!g_met_sealed_value);
  if (!key) return std::nullopt;
  return seal_with_key(*key, plain);
}

std::optional<std::string> unseal(std::string_view sealed) {
  g_met_sealed_value = true;
  auto key = store()->user_key(false);
  if (!key) return std::nullopt;
  return unseal_with_key(*key, sealed);
}

}  // namespace qvr::platform
