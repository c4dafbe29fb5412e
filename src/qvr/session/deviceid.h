// The machine's long-lived Ed25519 device key, fingerprints, and the store of
// keys seen per device ID (trust on first use).
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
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

// The member of "known_devices.json" that lists the paired device IDs. Device
// IDs are digits, so it never names a device; versions that know nothing of
// pairing skip it because its value is not a string.
inline constexpr const char* PAIRED_MEMBER = "paired";

// Every key seen per device ID, for the changed-key check, and apart from
// that which of them are paired: stored by an authorized session in which
// this machine was the host. Only a paired device may skip the consent
// prompt of an unattended call; a machine this one merely called is not
// paired. Entries from a file without the pairing list are not paired.
class KnownDevices {
 public:
  explicit KnownDevices(std::optional<std::filesystem::path> path = std::nullopt);
  void load();
  std::optional<std::string> get(std::string_view device_id) const;
  // A key seen; a different key than the stored one also ends the pairing.
  void remember(std::string_view device_id, std::string_view fingerprint);
  // A key stored by an authorized host session: the device is paired.
  void pair(std::string_view device_id, std::string_view fingerprint);
  bool is_paired(std::string_view device_id) const;
  void forget(std::string_view device_id);
  void save() const;
  const std::filesystem::path& path() const { return path_; }

 private:
  void store_locked(std::string_view device_id, std::string_view fingerprint, bool paired);
  void save_locked() const;
  std::filesystem::path path_;
  mutable std::recursive_mutex mutex_;
  std::map<std::string, std::string, std::less<>> table_;
  std::set<std::string, std::less<>> paired_;
};

}  // namespace qvr
