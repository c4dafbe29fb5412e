/*
 * Checks the one-time-code functions against the RFC 6238 SHA-1 vectors, then the rules that
 * `verify` keeps: one 30-second step of drift either way, six digits, and spaces or hyphens
 * between them. `UnattendedGuard` is tested on top of the same codes. It spends each step once and
 * never goes back to an earlier one. It pauses a caller for doubling minutes after repeated
 * failures, and pauses every caller when failures pile up across many callers. It also keeps its
 * caller table bounded without ever dropping a paused caller. Secret generation and the otpauth
 * provisioning URI are checked last.
 */
#include "qvr/session/twofactor.h"

#include <gtest/gtest.h>

namespace qvr::twofactor {
namespace {

// RFC 6238's SHA-1 key "12345678901234567890" in base32.
constexpr const char* RFC_SECRET = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";

// Times are seconds as doubles. 20000000000 lies past the 32-bit range of seconds, so the step
// counter must not be truncated to 32 bits.
TEST(TwoFactorTest, RfcVectors) {
  struct Case {
    double time;
    const char* code;
  };
  const Case cases[] = {{59, "287082"},         {1111111109, "081804"}, {1111111111, "050471"},
                        {1234567890, "005924"}, {2000000000, "279037"}, {20000000000, "353130"}};
  for (const auto& c : cases) EXPECT_EQ(current_code(RFC_SECRET, c.time), c.code) << c.time;
  // Lowercase with spaces between groups decodes to the same secret and yields the same code at
  // t=59.
  EXPECT_EQ(current_code("gezd gnbv gy3t qojq gezd gnbv gy3t qojq", 59), "287082");
}

TEST(TwoFactorTest, VerifyAcceptsOneStepOfDriftAndOnlySixDigits) {
  const double now = 1111111111;
  struct Case {
    std::string submitted;
    bool valid;
  };
  // `prev` and `next` are the codes one step either side of `now`. `far` is two steps ahead and is
  // valid only if it happens to equal the current code.
  const std::string prev = current_code(RFC_SECRET, now - 30);
  const std::string next = current_code(RFC_SECRET, now + 30);
  const std::string far = current_code(RFC_SECRET, now + 60);
  // Spaces and hyphens inside the six digits are ignored. Five or seven digits, empty input and
  // letters are rejected.
  const Case cases[] = {
      {"050471", true}, {"050 471", true},      {"050-471", true}, {prev, true},
      {next, true},     {far, far == "050471"}, {"05047", false},  {"0504711", false},
      {"", false},      {"abcdef", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(verify(RFC_SECRET, c.submitted, now), c.valid) << c.submitted;
  // A secret that is empty, not base32, or a single character never verifies, whatever the code.
  EXPECT_FALSE(verify("", "050471", now));
  EXPECT_FALSE(verify("not base32!", "050471", now));
  EXPECT_FALSE(verify("A", "050471", now));
}

// 1111111111 % 30 is 1, so `now` sits at the start of its 30-second step, and now + 20 is still in
// that same step.
TEST(UnattendedGuardTest, ACodeOpensOnceAndEarlierStepsStaySpent) {
  UnattendedGuard guard;
  const double now = 1111111111;
  const std::string code = current_code(RFC_SECRET, now);
  // A wrong code fails without spending anything, so the right code is still accepted on the next
  // line.
  EXPECT_FALSE(guard.accept_code(RFC_SECRET, "000000", now));
  EXPECT_TRUE(guard.accept_code(RFC_SECRET, code, now));
  EXPECT_FALSE(guard.accept_code(RFC_SECRET, code, now)) << "replayed";
  // Submitting the same code 20 seconds later is rejected: the step is already spent, even though
  // it lies within the drift window.
  EXPECT_FALSE(guard.accept_code(RFC_SECRET, code, now + 20)) << "replayed within the drift";
  // The previous step's code would pass `verify`, but the guard refuses any step earlier than the
  // last one it accepted.
  EXPECT_FALSE(guard.accept_code(RFC_SECRET, current_code(RFC_SECRET, now - 30), now))
      << "an earlier step after a later one";
  // The next step's code at its own time is a later step, so the guard opens again.
  EXPECT_TRUE(guard.accept_code(RFC_SECRET, current_code(RFC_SECRET, now + 30), now + 30));
  // Spaces and case do not make the same secret a different one.
  EXPECT_FALSE(guard.accept_code("gezd gnbv gy3t qojq gezd gnbv gy3t qojq",
                                 current_code(RFC_SECRET, now + 30), now + 30));
}

// The first `CALLER_FREE_FAILURES - 1` failures start no pause. Each further failure starts a
// pause of 1, 2, 4, then 8 minutes for that caller only. The returned `Pause` carries the caller,
// the minutes and the caller's failure count.
TEST(UnattendedGuardTest, RepeatedFailuresPauseForDoublingMinutes) {
  UnattendedGuard guard;
  double t = 1000;
  for (int i = 1; i < CALLER_FREE_FAILURES; ++i) EXPECT_TRUE(guard.record_failure("111222333", t).empty());
  EXPECT_EQ(guard.paused_for("111222333", t), 0);
  for (const int minutes : {1, 2, 4, 8}) {
    const std::vector<Pause> started = guard.record_failure("111222333", t);
    EXPECT_EQ(started, (std::vector<Pause>{{"111222333", minutes, guard.failures("111222333")}}));
    EXPECT_EQ(guard.paused_for("111222333", t), 60 * minutes);
    EXPECT_EQ(guard.paused_for("444555666", t), 0) << "another caller is not held up";
    // Moving `t` to the end of each pause shows it lasts exactly that many minutes and no longer.
    t += 60 * minutes;
    EXPECT_EQ(guard.paused_for("111222333", t), 0);
  }
  // One more failure after the fourth pause, then a success. The success clears this caller's
  // pause and count, and the total count (`failures()` with no caller) drops to zero as well.
  guard.record_failure("111222333", t);
  guard.record_success("111222333");
  EXPECT_EQ(guard.paused_for("111222333", t), 0);
  EXPECT_EQ(guard.failures("111222333"), 0);
  EXPECT_EQ(guard.failures(), 0);
}

// Failures spread over many callers pause everyone; each caller's own count
// stays below its limit.
TEST(UnattendedGuardTest, FailuresFromManyCallersPauseEveryone) {
  // `FREE_FAILURES` different callers fail once each, so no single caller reaches its own limit.
  // Only the last failure returns a pause, and it has an empty caller name, meaning everyone.
  UnattendedGuard guard;
  const double t = 1000;
  std::vector<Pause> last;
  for (int i = 0; i < FREE_FAILURES; ++i) {
    EXPECT_TRUE(last.empty()) << i;
    last = guard.record_failure(std::to_string(100000000 + i), t);
  }
  EXPECT_EQ(last, (std::vector<Pause>{{"", 1, FREE_FAILURES}}));
  // The shared pause lasts 60 seconds even for a caller with no failures, and it has ended by t +
  // 60.
  EXPECT_EQ(guard.paused_for("999888777", t), 60) << "a caller that never failed";
  EXPECT_EQ(guard.paused_for("999888777", t + 60), 0);

  // Forgetting callers keeps the table bounded, but never a paused one.
  UnattendedGuard many;
  // `111222333` fails `CALLER_FREE_FAILURES` times first, which pauses it. Then
  // `MAX_TRACKED_CALLERS + 10` new callers overflow the table: the first of them is forgotten, the
  // newest still counts 1, and the paused caller keeps its full count.
  for (int i = 0; i < CALLER_FREE_FAILURES; ++i) many.record_failure("111222333", t);
  for (std::size_t i = 0; i < MAX_TRACKED_CALLERS + 10; ++i)
    many.record_failure(std::to_string(200000000 + i), t);
  EXPECT_EQ(many.failures("200000000"), 0) << "forgotten";
  EXPECT_EQ(many.failures(std::to_string(200000000 + MAX_TRACKED_CALLERS + 9)), 1);
  EXPECT_EQ(many.failures("111222333"), CALLER_FREE_FAILURES) << "paused, so kept";
}

TEST(TwoFactorTest, SecretsAndUris) {
  std::string secret = generate_secret();
  // 32 base32 characters carry 32 × 5 = 160 bits, which `normalize_secret` decodes to 20 bytes.
  EXPECT_EQ(secret.size(), 32u);
  EXPECT_EQ(secret.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos);
  EXPECT_EQ(normalize_secret(secret)->size(), 20u);
  // The label is the issuer and account joined by a percent-encoded colon (%3A). An empty account
  // falls back to "this machine", with its space encoded as %20.
  EXPECT_EQ(provisioning_uri("ABC", "123456789"),
            "otpauth://totp/"
            "Quelvar%3A123456789?secret=ABC&issuer=Quelvar&algorithm=SHA1&digits=6&period=30");
  EXPECT_TRUE(provisioning_uri("ABC", "").starts_with("otpauth://totp/Quelvar%3Athis%20machine?"));
}

}  // namespace
}  // namespace qvr::twofactor
