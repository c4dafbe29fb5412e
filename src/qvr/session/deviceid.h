// The machine's long-lived Ed25519 device key, fingerprints, and the store of
// keys seen per device ID (trust on first use).
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace qvr {
namespace deviceid {

// Raw 32-byte public key of this machine's device key (created on first use).
std::string public_bytes();
// SHA-256 of a raw public key as 64 lowercase hex digits.
std::string fingerprint(std::string_view public_key);
// "0123 4567 89AB ..." : the first 4 x groups digits, upper case.
std::string format_fingerprint(std::string_view hex_digest, int groups = 8);
// 64-byte Ed25519 signature of the message with this machine's key.
std::string sign(std::string_view message);
// Never throws: any malformed key or signature is simply false.
bool verify(std::string_view public_key, std::string_view signature, std::string_view message);

// Where the key file lives: the machine-wide state folder when writable, else
// a provisioned machine folder that is only readable, else the user's own.
std::filesystem::path device_key_path();
// Forgets the cached key so the next use reads the file again (tests, and
// after the state folders change).
void reset_device_key_cache();

}  // namespace deviceid

class KnownDevices {
 public:
  explicit KnownDevices(std::optional<std::filesystem::path> path = std::nullopt);
  void load();
  std::optional<std::string> get(std::string_view device_id) const;
  void remember(std::string_view device_id, std::string_view fingerprint);
  void forget(std::string_view device_id);
  void save() const;
  const std::filesystem::path& path() const { return path_; }

 private:
  void save_locked() const;
  std::filesystem::path path_;
  mutable std::recursive_mutex mutex_;
  std::map<std::string, std::string, std::less<>> table_;
};

}  // namespace qvr
