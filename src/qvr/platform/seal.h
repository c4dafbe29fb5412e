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
  // The user's wrapping key; nothing when the store is unreachable, or when it
  // holds none and `create` is false. With `create` a missing key is made.
  virtual std::optional<SealKey> user_key(bool create) = 0;
};

// The process-wide key store: the Secret Service unless replaced.
void set_seal_key_store(std::shared_ptr<SealKeyStore> store);

// Sealed bytes are nonce (12), ciphertext, tag (16). Nothing for an empty value
// or when sealing is impossible. Makes the wrapping key when the store has
// none, unless this process has met a sealed value (see unseal).
std::optional<std::string> seal(std::string_view plain, bool machine_scope);
// Nothing when the bytes were not sealed by this user's key or are damaged.
// A sealed value exists, so from now on a missing wrapping key is never
// replaced in this process: a new one would leave such values unreadable for
// good, where a store that is back tomorrow opens them again.
std::optional<std::string> unseal(std::string_view sealed);

std::optional<std::string> seal_with_key(const SealKey& key, std::string_view plain);
std::optional<std::string> unseal_with_key(const SealKey& key, std::string_view sealed);

}  // namespace qvr::platform
