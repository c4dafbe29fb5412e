// Sealing through a real Secret Service (GNOME keyring in a private D-Bus
// session started by the test runner).
#include <gtest/gtest.h>

#include "qvr/base/config.h"
#include "qvr/base/encoding.h"
#include "qvr/base/log.h"
#include "qvr/platform/seal.h"
#include "support/temp_dir.h"

namespace qvr {
namespace {

TEST(SealKeyringTest, SecretsRoundTripThroughTheDesktopKeyStore) {
  ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr);
  auto sealed = encrypt_password("open sesame");
  ASSERT_TRUE(sealed) << "the key store refused to create the sealing key";
  EXPECT_EQ(decrypt_password(*sealed), "open sesame");

  // A new key store object finds the same key again: the key lives in the
  // keyring, not in this process.
  platform::set_seal_key_store(nullptr);
  EXPECT_EQ(decrypt_password(*sealed), "open sesame");

  test::StateFolders folders;
  auto path = folders.dir() / "settings.json";
  {
    Settings s(path);
    s.set("session_password", "abc123xyz");
    s.save();
  }
  EXPECT_EQ(test::read_file(path).find("abc123xyz"), std::string::npos);
  EXPECT_EQ(Settings(path).get("session_password"), "abc123xyz");
}

// A keyring that holds no key for values sealed earlier (it was reset, or is
// another desktop's): a new key would leave those values unreadable for good,
// so this run seals nothing and keeps them as they are. Runs in a keyring of
// its own: the test above leaves a key behind.
TEST(SealKeyringMissingKeyTest, SealedValuesWithoutTheirKeyTurnSealingOffForTheRun) {
  ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr);
  test::StateFolders folders;
  const auto path = folders.dir() / "settings.json";
  const auto log = folders.dir() / "test.log";
  platform::SealKey lost;
  lost.fill(3);
  const std::string sealed = std::string(SEALED_PREFIX) +
                             base64_encode(*platform::seal_with_key(lost, "JBSWY3DPEHPK3PXP"));
  test::write_file(path, Json{{"totp_secret", sealed}}.dump());
  ASSERT_TRUE(add_file_sink(log));
  {
    Settings s(path);
    EXPECT_TRUE(s.get("totp_secret").is_null());
    s.set("unattended_password", "long enough to count");
    s.save();
    s.save();
  }
  reset_logging();
  const Json saved = Json::parse(test::read_file(path));
  EXPECT_EQ(saved["totp_secret"], sealed) << "kept for the day its key is back";
  EXPECT_EQ(saved["unattended_password"], "long enough to count") << "nothing is sealed this run";

  // A fresh look at the keyring: still no key in it.
  platform::set_seal_key_store(nullptr);
  EXPECT_FALSE(encrypt_password("anything"));

  const std::string said = test::read_file(log);
  int warnings = 0;
  for (size_t at = said.find("WARNING"); at != std::string::npos; at = said.find("WARNING", at + 1))
    ++warnings;
  EXPECT_EQ(warnings, 1) << said;
  EXPECT_NE(said.find("could not unseal totp_secret"), std::string::npos) << said;
}

}  // namespace
}  // namespace qvr
