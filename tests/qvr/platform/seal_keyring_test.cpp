// Sealing through a real Secret Service (GNOME keyring in a private D-Bus
// session started by the test runner).
#include <gtest/gtest.h>

#include "qvr/base/config.h"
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

}  // namespace
}  // namespace qvr
