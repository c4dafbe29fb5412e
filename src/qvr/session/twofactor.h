// Time-based one-time codes (RFC 6238, HMAC-SHA1, 30-second steps) for
// unattended access, and the URI an authenticator app reads.
#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace qvr::twofactor {

inline constexpr int DIGITS = 6;
inline constexpr int PERIOD = 30;
inline constexpr int DRIFT_STEPS = 1;

// 20 random bytes as 32 base32 characters, no padding.
std::string generate_secret();
// Nothing when the secret is not base32 (white space and case do not matter).
std::optional<std::string> normalize_secret(std::string_view secret);
// Throws std::invalid_argument for a secret that is not base32.
std::string code_at(std::string_view secret, std::uint64_t counter);
std::string current_code(std::string_view secret,
                         double when = static_cast<double>(std::time(nullptr)));
bool verify(std::string_view secret, std::string_view submitted,
            double when = static_cast<double>(std::time(nullptr)));
// The time step whose code was submitted, within the allowed drift.
std::optional<std::uint64_t> matching_step(std::string_view secret, std::string_view submitted,
                                           double when = static_cast<double>(std::time(nullptr)));

inline constexpr int FREE_FAILURES = 5;

// What stands between guessing and unattended access on this machine: a
// code is good once (a watched or replayed code cannot open a second
// call), and repeated failures - wrong unattended passwords or wrong codes,
// across calls - pause unattended acceptance for 1, 2, 4, ... minutes.
class UnattendedGuard {
 public:
  // The one the machine's sessions and connection manager share.
  static UnattendedGuard& instance();

  // True when the code is right and its time step was not used before;
  // that step and every earlier one are then spent.
  bool accept_code(std::string_view secret, std::string_view submitted,
                   double when = static_cast<double>(std::time(nullptr)));
  void record_failure(double now = static_cast<double>(std::time(nullptr)));
  void record_success();
  // Seconds until unattended acceptance resumes; 0 when it is not paused.
  double paused_for(double now = static_cast<double>(std::time(nullptr))) const;
  int failures() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::uint64_t> last_step_;  // by normalised secret
  int failures_ = 0;
  double paused_until_ = 0;
};
std::string provisioning_uri(std::string_view secret, std::string_view device_id,
                             std::string_view issuer = "Quelvar");

}  // namespace qvr::twofactor
