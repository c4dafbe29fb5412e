#include "qvr/session/deviceid.h"

#include <gtest/gtest.h>

#include "qvr/base/encoding.h"
#include "qvr/base/json.h"
#include "qvr/platform/seal.h"
#include "support/temp_dir.h"

namespace qvr {
namespace {

using namespace deviceid;

class DeviceKeyTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_device_key_cache(); }
  void TearDown() override { reset_device_key_cache(); }
  Json key_file() { return Json::parse(test::read_file(folders_.machine() / "identity.json")); }
  test::StateFolders folders_;
};

TEST_F(DeviceKeyTest, CreatedOnceAndLoadedAgain) {
  const std::string first = public_bytes();
  ASSERT_EQ(first.size(), 32u);
  Json file = key_file();
  EXPECT_EQ(file["version"], 1);
  // No machine-scope sealing exists here: the key is stored plain, owner-only.
  EXPECT_TRUE(file.contains("private_plain"));
  EXPECT_FALSE(file.contains("private_dpapi"));
  reset_device_key_cache();
  EXPECT_EQ(public_bytes(), first);
}

TEST_F(DeviceKeyTest, UnusableFilesAreReplacedByANewKey) {
  struct Case {
    const char* name;
    Json file;
    bool same_key;
  };
  const std::string raw(32, '\x07');
  const Case cases[] = {
      {"31-byte key", {{"version", 1}, {"private_plain", base64_encode(std::string(31, 'x'))}}, false},
      {"not base64", {{"version", 1}, {"private_plain", "@@@"}}, false},
      {"sealed elsewhere, no plain", {{"version", 1}, {"private_dpapi", "AAAA"}}, false},
      {"sealed elsewhere, plain kept", {{"version", 1}, {"private_dpapi", "AAAA"}, {"private_plain", base64_encode(raw)}}, true},
      {"plain only", {{"version", 1}, {"private_plain", base64_encode(raw)}}, true},
  };
  std::string from_raw;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::write_file(folders_.machine() / "identity.json", c.file.dump());
    reset_device_key_cache();
    std::string key = public_bytes();
    if (from_raw.empty() && c.same_key) from_raw = key;
    if (c.same_key) EXPECT_EQ(key, from_raw);
    else EXPECT_NE(key_file(), c.file) << "the file is rewritten with the new key";
  }
}

TEST_F(DeviceKeyTest, SignaturesVerifyOnlyWithTheirKeyAndMessage) {
  const std::string binding(32, '\x42');
  const std::string sig = sign(binding);
  const std::string pub = public_bytes();
  EXPECT_TRUE(verify(pub, sig, binding));
  std::string other = binding;
  other[0] ^= 1;
  std::string bad_sig = sig;
  bad_sig[10] ^= 1;
  EXPECT_FALSE(verify(pub, sig, other));
  EXPECT_FALSE(verify(pub, bad_sig, binding));
  EXPECT_FALSE(verify(pub.substr(0, 31), sig, binding));
  EXPECT_FALSE(verify(pub, sig.substr(0, 63), binding));
  EXPECT_FALSE(verify(std::string(32, '\0'), sig, binding));
  EXPECT_FALSE(verify("", "", ""));
}

TEST(FingerprintTest, DisplayForm) {
  const std::string digest = "0123456789abcdeffedcba9876543210" + std::string(32, 'a');
  EXPECT_EQ(format_fingerprint(digest), "0123 4567 89AB CDEF FEDC BA98 7654 3210");
  EXPECT_EQ(format_fingerprint(digest, 4), "0123 4567 89AB CDEF");
  EXPECT_EQ(format_fingerprint(""), "");
  EXPECT_EQ(fingerprint("").size(), 64u);
}

TEST(KnownDevicesTest, RemembersAcrossInstancesAndSkipsBadEntries) {
  test::TempDir dir;
  auto path = dir / "known_devices.json";
  {
    KnownDevices store(path);
    store.remember("481203977", std::string(64, 'a'));
    store.remember("777888999", std::string(64, 'b'));
    store.forget("777888999");
  }
  EXPECT_EQ(KnownDevices(path).get("481203977"), std::string(64, 'a'));
  EXPECT_FALSE(KnownDevices(path).get("777888999"));

  test::write_file(path, R"({"111222333": 5, "444555666": "cafe"})");
  KnownDevices mixed(path);
  EXPECT_FALSE(mixed.get("111222333"));
  EXPECT_EQ(mixed.get("444555666"), "cafe");
  test::write_file(path, "[not json");
  EXPECT_FALSE(KnownDevices(path).get("444555666"));
}

}  // namespace
}  // namespace qvr
