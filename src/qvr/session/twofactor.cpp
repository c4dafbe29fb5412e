/*
 * Turns base32 secrets into six-digit codes per 30-second step, checks submitted codes, and guards
 * unattended access against replays and repeated guessing. Every code is derived by code_at, which
 * decodes the secret again on each call, so case, spaces and typed padding never change the key.
 * matching_step tries code_at for each step within the drift window. UnattendedGuard::accept_code
 * builds on it and remembers the spent step per decoded secret. record_failure, record_success and
 * paused_for share one mutex over the per-caller records and the machine-wide record.
 */
#include "qvr/session/twofactor.h"

#include <openssl/crypto.h>
#include <openssl/hmac.h>
#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <stdexcept>

#include "qvr/base/log.h"

namespace qvr::twofactor {

namespace {
const Logger logger("qvr.twofactor");
}  // namespace

namespace {

constexpr std::string_view BASE32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// Bytes go into a bit buffer and leave five bits at a time from the top. Higher bits that shift
// out of the buffer are never read, because of the mask. 20 bytes are 160 bits, which is exactly
// 32 characters with nothing left over.
std::string base32_encode(const unsigned char* data, size_t size) {
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (size_t i = 0; i < size; ++i) {
    buffer = (buffer << 8) | data[i];
    bits += 8;
    while (bits >= 5) {
      out += BASE32[(buffer >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  // Fewer than five bits remain; they are shifted up and zero-filled on the right. A single byte
  // gives one character from its top 5 bits, then its last 3 bits followed by two zero bits.
  if (bits > 0) out += BASE32[(buffer << (5 - bits)) & 31];
  return out;
}

// Letters, digits and "_.-~" pass unchanged, as does any character listed in `safe`. A space
// becomes '+' only when space_as_plus is set. Every other byte becomes %XX with uppercase hex, so
// ':' becomes "%3A".
std::string percent_encode(std::string_view text, std::string_view safe, bool space_as_plus) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '_' || c == '.' || c == '-' || c == '~' ||
        safe.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else if (c == ' ' && space_as_plus) {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// The number of whole periods since the epoch; a time of zero or less is step 0. For example, when
// = 95 gives floor(95 / 30) = 3.
std::uint64_t counter_for(double when) {
  return when <= 0 ? 0 : static_cast<std::uint64_t>(std::floor(when / PERIOD));
}

}  // namespace

std::string generate_secret() {
  unsigned char raw[20];
  randombytes_buf(raw, sizeof raw);
  return base32_encode(raw, sizeof raw);
}

// Gives the decoded key bytes rather than text. code_at uses them as the HMAC key, and accept_code
// uses them as the replay map's key.
std::optional<std::string> normalize_secret(std::string_view secret) {
  std::string text;
  for (char c : secret)
    if (!std::isspace(static_cast<unsigned char>(c)))
      text += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Strip padding that was typed, then judge the length as the decoder would.
  while (!text.empty() && text.back() == '=') text.pop_back();
  // Eight characters carry exactly five bytes. A remainder of 2, 4, 5 or 7 characters decodes to
  // 1, 2, 3 or 4 whole bytes. A remainder of 1, 3 or 6 cannot come from whole bytes and is
  // refused.
  switch (text.size() % 8) {
    case 1:
    case 3:
    case 6:
      return std::nullopt;
    default:
      break;
  }
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  // Any character outside the alphabet, such as '0', '1' or '8', rejects the whole secret. Fewer
  // than eight bits left at the end are dropped.
  for (char c : text) {
    auto value = BASE32.find(c);
    if (value == std::string_view::npos) return std::nullopt;
    buffer = (buffer << 5) | static_cast<unsigned>(value);
    bits += 5;
    if (bits >= 8) {
      out += static_cast<char>((buffer >> (bits - 8)) & 0xFF);
      bits -= 8;
    }
  }
  return out;
}

// Works as HOTP: HMAC-SHA1 over the 8-byte counter, then dynamic truncation to six decimal digits.
std::string code_at(std::string_view secret, std::uint64_t counter) {
  auto key = normalize_secret(secret);
  if (!key) throw std::invalid_argument("the one-time code secret is not base32");
  unsigned char message[8];
  // The counter is written big-endian, so counter 1 becomes seven zero bytes followed by 0x01.
  for (int i = 7; i >= 0; --i, counter >>= 8)
    message[i] = static_cast<unsigned char>(counter & 0xFF);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), key->data(), static_cast<int>(key->size()), message, sizeof message, digest,
       &len);
  // The low four bits of the last digest byte pick an offset from 0 to 15. The four bytes read
  // from there end at index 18 at most, inside SHA-1's 20 bytes.
  const int offset = digest[len - 1] & 0x0F;
  // The top bit is masked off, so the value is a non-negative 31-bit number before the modulo.
  const std::uint32_t value = (static_cast<std::uint32_t>(digest[offset] & 0x7F) << 24) |
                              (static_cast<std::uint32_t>(digest[offset + 1]) << 16) |
                              (static_cast<std::uint32_t>(digest[offset + 2]) << 8) |
                              digest[offset + 3];
  char code[8];
  // The result is zero-padded to six digits; a remainder of 42 prints as "000042". Eight bytes
  // hold the six digits and the terminator.
  std::snprintf(code, sizeof code, "%06u", value % 1'000'000u);
  return code;
}

std::string current_code(std::string_view secret, double when) {
  return code_at(secret, counter_for(when));
}

// Non-digits are stripped first, so "123 456" counts as six digits. The window is the current step
// and DRIFT_STEPS steps on each side. When more than one step matches, the latest one is returned.
std::optional<std::uint64_t> matching_step(std::string_view secret, std::string_view submitted,
                                           double when) {
  if (secret.empty() || submitted.empty()) return std::nullopt;
  std::string digits;
  for (char c : submitted)
    if (c >= '0' && c <= '9') digits += c;
  if (digits.size() != static_cast<size_t>(DIGITS)) return std::nullopt;
  if (!normalize_secret(secret)) return std::nullopt;
  const std::uint64_t now = counter_for(when);
  std::optional<std::uint64_t> found;
  // Every candidate is compared, so the time taken says nothing about which
  // one matched.
  for (int step = -DRIFT_STEPS; step <= DRIFT_STEPS; ++step) {
    // Skips steps that would fall below 0. At now = 0, step -1 is not tried, so the counter cannot
    // wrap to a huge value.
    if (step < 0 && now < static_cast<std::uint64_t>(-step)) continue;
    // With now = 100 and a drift of 1, the counters tried are 99, 100 and 101.
    const std::uint64_t counter = now + static_cast<std::uint64_t>(static_cast<std::int64_t>(step));
    std::string expected = code_at(secret, counter);
    // Both strings hold exactly DIGITS characters at this point, so the constant-length comparison
    // stays inside both.
    if (CRYPTO_memcmp(expected.data(), digits.data(), DIGITS) == 0) found = counter;
  }
  return found;
}

bool verify(std::string_view secret, std::string_view submitted, double when) {
  return matching_step(secret, submitted, when).has_value();
}

UnattendedGuard& UnattendedGuard::instance() {
  static UnattendedGuard guard;
  return guard;
}

// A step is spent once it is accepted. Accepting step 100 stores 100; a later code for step 99 or
// 100 with the same secret is refused, while step 101 is accepted.
bool UnattendedGuard::accept_code(std::string_view secret, std::string_view submitted,
                                  double when) {
  auto step = matching_step(secret, submitted, when);
  if (!step) return false;
  const std::string key = normalize_secret(secret).value_or(std::string(secret));
  std::lock_guard lock(mutex_);
  auto it = last_step_.find(key);
  if (it != last_step_.end() && *step <= it->second) {
    logger.warning("a one-time code was offered again - refused");
    return false;
  }
  last_step_[key] = *step;
  return true;
}

// No pause starts until the count reaches free_failures. From then on, each failure pauses for 1,
// 2, 4, ... minutes, capped at 1024. With CALLER_FREE_FAILURES = 3, the third failure pauses for 1
// minute and the fourth for 2. The caller field is left empty for the caller to fill.
std::optional<Pause> UnattendedGuard::count(Record& record, int free_failures, double now) {
  ++record.failures;
  if (record.failures < free_failures) return std::nullopt;
  const int minutes = 1 << std::min(record.failures - free_failures, 10);
  record.paused_until = now + 60.0 * minutes;
  return Pause{{}, minutes, record.failures};
}

std::vector<Pause> UnattendedGuard::record_failure(std::string_view caller, double now) {
  std::vector<Pause> started;
  {
    std::lock_guard lock(mutex_);
    // Only a new caller meeting a full map triggers cleanup. Records whose pause has ended go
    // first, including those never paused, whose time stays 0. If the map is still full, the
    // record with the smallest key is dropped.
    if (callers_.size() >= MAX_TRACKED_CALLERS && callers_.find(caller) == callers_.end()) {
      std::erase_if(callers_, [now](const auto& entry) { return entry.second.paused_until <= now; });
      if (callers_.size() >= MAX_TRACKED_CALLERS) callers_.erase(callers_.begin());
    }
    auto it = callers_.try_emplace(std::string(caller)).first;
    if (auto pause = count(it->second, CALLER_FREE_FAILURES, now)) {
      pause->caller = std::string(caller);
      started.push_back(*pause);
    }
    // Every failure from any caller also counts against the machine record, so the tenth failure
    // in total pauses everyone for a minute.
    if (auto pause = count(machine_, FREE_FAILURES, now)) started.push_back(*pause);
  }
  // Logging happens after the lock is released, from the copies gathered under it.
  for (const Pause& pause : started) {
    if (pause.caller.empty())
      logger.warning(
          "%d failed unattended attempts from all callers - unattended access paused for %d "
          "minute(s)",
          pause.failures, pause.minutes);
    else
      logger.warning(
          "%d failed unattended attempts from %s - unattended access for it paused for %d "
          "minute(s)",
          pause.failures, pause.caller.c_str(), pause.minutes);
  }
  return started;
}

// Only this caller's record and the machine count are cleared. Other callers keep their failures,
// and spent steps in last_step_ stay spent.
void UnattendedGuard::record_success(std::string_view caller) {
  std::lock_guard lock(mutex_);
  if (auto it = callers_.find(caller); it != callers_.end()) callers_.erase(it);
  machine_ = {};
}

// The later of the two pause ends wins. With the machine paused until 1000, the caller until 1120
// and now = 1060, the result is 60 seconds.
double UnattendedGuard::paused_for(std::string_view caller, double now) const {
  std::lock_guard lock(mutex_);
  double until = machine_.paused_until;
  if (auto it = callers_.find(caller); it != callers_.end())
    until = std::max(until, it->second.paused_until);
  return until > now ? until - now : 0.0;
}

int UnattendedGuard::failures() const {
  std::lock_guard lock(mutex_);
  return machine_.failures;
}

int UnattendedGuard::failures(std::string_view caller) const {
  std::lock_guard lock(mutex_);
  auto it = callers_.find(caller);
  return it == callers_.end() ? 0 : it->second.failures;
}

// Without a device id, the label reads "this machine". The label keeps '/' but encodes ':' and
// spaces as %XX, while the secret and issuer encode spaces as '+'. The algorithm, digits and
// period written here match the constants code_at uses.
std::string provisioning_uri(std::string_view secret, std::string_view device_id,
                             std::string_view issuer) {
  std::string label = std::string(issuer) + ":" +
                      (device_id.empty() ? std::string("this machine") : std::string(device_id));
  return "otpauth://totp/" + percent_encode(label, "/", false) +
         "?secret=" + percent_encode(secret, "", true) +
         "&issuer=" + percent_encode(issuer, "", true) + "&algorithm=SHA1&digits=6&period=30";
}

}  // namespace qvr::twofactor
