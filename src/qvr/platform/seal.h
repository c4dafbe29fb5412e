// Sealing of secrets at rest. A user-scope value is encrypted with AES-256-GCM
// under one random wrapping key per user that the desktop's Secret Service
// keeps; without a reachable key store nothing is sealed and callers store the
// value as each of them says. Machine scope has no backend on this platform.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qvr::platform {

using SealKey = std::array<unsigned char, 32>;

class SealKeyStore {
 public:
  virtual ~SealKeyStore() = default;
  // The user's wrapping key, created on first use; nothing when unreachable.
  virtual std::optional<SealKey> user_key() = 0;
};

// The process-wide key store: the Secret Service unless replaced.
void set_seal_key_store(std::shared_ptr<SealKeyStore> store);

// Sealed bytes are nonce (12), ciphertext, tag (16). Nothing for an empty value
// or when sealing is impossible.
std::optional<std::string> seal(std::string_view plain, bool machine_scope);
// Nothing when the bytes were not sealed by this user's key or are damaged.
std::optional<std::string> unseal(std::string_view sealed);

std::optional<std::string> seal_with_key(const SealKey& key, std::string_view plain);
std::optional<std::string> unseal_with_key(const SealKey& key, std::string_view sealed);

}  // namespace qvr::platform
