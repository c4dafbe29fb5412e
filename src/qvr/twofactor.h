// Time-based one-time codes (RFC 6238, HMAC-SHA1, 30-second steps) for
// unattended access, and the URI an authenticator app reads.
#pragma once

#include <cstdint>
#include <ctime>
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
std::string current_code(std::string_view secret, double when = static_cast<double>(std::time(nullptr)));
bool verify(std::string_view secret, std::string_view submitted,
            double when = static_cast<double>(std::time(nullptr)));
std::string provisioning_uri(std::string_view secret, std::string_view device_id,
                             std::string_view issuer = "Quelvar");

}  // namespace qvr::twofactor
