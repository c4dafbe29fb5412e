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
#include <vector>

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

// Failures that pause one caller, and failures from all callers together
// that pause unattended access for everyone.
inline constexpr int CALLER_FREE_FAILURES = 3;
inline constexpr int FREE_FAILURES = 10;
// Callers whose failures are remembered; beyond it the ones not paused go.
inline constexpr std::size_t MAX_TRACKED_CALLERS = 1024;

// A pause that a failure started: for one caller, or (empty caller) for all.
struct Pause {
  std::string caller;
  int minutes = 0;
  int failures = 0;
  bool operator==(const Pause&) const = default;
};

// What stands between guessing and unattended access on this machine: a
// code is good once (a watched or replayed code cannot open a second
// call), and repeated failures - wrong unattended passwords or wrong codes,
// across calls - pause unattended acceptance for 1, 2, 4, ... minutes: for
// the caller who failed, and for everyone once failures pile up from
// several callers.
class UnattendedGuard {
 public:
  // The one the machine's sessions and connection manager share.
  static UnattendedGuard& instance();

  // True when the code is right and its time step was not used before;
  // that step and every earlier one are then spent.
  bool accept_code(std::string_view secret, std::string_view submitted,
                   double when = static_cast<double>(std::time(nullptr)));
  // The caller is a device ID, or "?" when unknown. Gives the pauses this
  // failure started (each also logged), for telling the owner.
  std::vector<Pause> record_failure(std::string_view caller,
                                    double now = static_cast<double>(std::time(nullptr)));
  // A correct code: the caller's failures and the machine's count start over.
  void record_success(std::string_view caller);
  // Seconds until unattended acceptance resumes for this caller (the
  // longer of its own pause and the machine's); 0 when it is not paused.
  double paused_for(std::string_view caller,
                    double now = static_cast<double>(std::time(nullptr))) const;
  int failures() const;
  int failures(std::string_view caller) const;

 private:
  struct Record {
    int failures = 0;
    double paused_until = 0;
  };
  static std::optional<Pause> count(Record& record, int free_failures, double now);

  mutable std::mutex mutex_;
  std::map<std::string, std::uint64_t> last_step_;  // by normalised secret
  Record machine_;
  std::map<std::string, Record, std::less<>> callers_;
};
std::string provisioning_uri(std::string_view secret, std::string_view device_id,
                             std::string_view issuer = "Quelvar");

}  // namespace qvr::twofactor
