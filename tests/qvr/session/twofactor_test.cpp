#include "qvr/session/twofactor.h"

#include <gtest/gtest.h>

namespace qvr::twofactor {
namespace {

// RFC 6238's SHA-1 key "12345678901234567890" in base32.
constexpr const char* RFC_SECRET = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";

TEST(TwoFactorTest, RfcVectors) {
  struct Case {
    double time;
    const char* code;
  };
  const Case cases[] = {{59, "287082"},         {1111111109, "081804"}, {1111111111, "050471"},
                        {1234567890, "005924"}, {2000000000, "279037"}, {20000000000, "353130"}};
  for (const auto& c : cases) EXPECT_EQ(current_code(RFC_SECRET, c.time), c.code) << c.time;
  EXPECT_EQ(current_code("gezd gnbv gy3t qojq gezd gnbv gy3t qojq", 59), "287082");
}

TEST(TwoFactorTest, VerifyAcceptsOneStepOfDriftAndOnlySixDigits) {
  const double now = 1111111111;
  struct Case {
    std::string submitted;
    bool valid;
  };
  const std::string prev = current_code(RFC_SECRET, now - 30);
  const std::string next = current_code(RFC_SECRET, now + 30);
  const std::string far = current_code(RFC_SECRET, now + 60);
  const Case cases[] = {
      {"050471", true}, {"050 471", true},      {"050-471", true}, {prev, true},
      {next, true},     {far, far == "050471"}, {"05047", false},  {"0504711", false},
      {"", false},      {"abcdef", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(verify(RFC_SECRET, c.submitted, now), c.valid) << c.submitted;
  EXPECT_FALSE(verify("", "050471", now));
  EXPECT_FALSE(verify("not base32!", "050471", now));
  EXPECT_FALSE(verify("A", "050471", now));
}

TEST(UnattendedGuardTest, ACodeOpensOnceAndEarlierStepsStaySpent) {
  UnattendedGuard guard;
  const double now = 1111111111;
  const std::string code = current_code(RFC_SECRET, now);
  EXPECT_FALSE(guard.accept_code(RFC_SECRET, "000000", now));
  EXPECT_TRUE(guard.accept_code(RFC_SECRET, code, now));
  EXPECT_FALSE(guard.accept_code(RFC_SECRET, code, now)) << "replayed";
  EXPECT_FALSE(guard.accept_code(RFC_SECRET, code, now + 20)) << "replayed within the drift";
  EXPECT_FALSE(guard.accept_code(RFC_SECRET, current_code(RFC_SECRET, now - 30), now))
      << "an earlier step after a later one";
  EXPECT_TRUE(guard.accept_code(RFC_SECRET, current_code(RFC_SECRET, now + 30), now + 30));
  // Spaces and case do not make the same secret a different one.
  EXPECT_FALSE(guard.accept_code("gezd gnbv gy3t qojq gezd gnbv gy3t qojq",
                                 current_code(RFC_SECRET, now + 30), now + 30));
}

TEST(UnattendedGuardTest, RepeatedFailuresPauseForDoublingMinutes) {
  UnattendedGuard guard;
  double t = 1000;
  for (int i = 1; i < FREE_FAILURES; ++i) guard.record_failure(t);
  EXPECT_EQ(guard.paused_for(t), 0);
  for (const double minutes : {1, 2, 4, 8}) {
    guard.record_failure(t);
    EXPECT_EQ(guard.paused_for(t), 60 * minutes);
    t += 60 * minutes;
    EXPECT_EQ(guard.paused_for(t), 0);
  }
  guard.record_failure(t);
  guard.record_success();
  EXPECT_EQ(guard.paused_for(t), 0);
  EXPECT_EQ(guard.failures(), 0);
}

TEST(TwoFactorTest, SecretsAndUris) {
  std::string secret = generate_secret();
  EXPECT_EQ(secret.size(), 32u);
  EXPECT_EQ(secret.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos);
  EXPECT_EQ(normalize_secret(secret)->size(), 20u);
  EXPECT_EQ(provisioning_uri("ABC", "123456789"),
            "otpauth://totp/"
            "Quelvar%3A123456789?secret=ABC&issuer=Quelvar&algorithm=SHA1&digits=6&period=30");
  EXPECT_TRUE(provisioning_uri("ABC", "").starts_with("otpauth://totp/Quelvar%3Athis%20machine?"));
}

}  // namespace
}  // namespace qvr::twofactor
