/*
 * Exercises the device identity. A key pair is created on first use, kept in identity.json under
 * the machine folder, and cached in memory. A cached key survives until `reset_device_key_cache`,
 * so tests call it to make the next `public_bytes` read the file again. Signing is checked against
 * the public key and message, and fingerprints against their display form. `KnownDevices` is
 * checked for what it keeps across reloads: fingerprints per device id, and which devices are
 * paired.
 */
#include "qvr/session/deviceid.h"

#include <gtest/gtest.h>

#include <functional>

#include "qvr/base/encoding.h"
#include "qvr/base/json.h"
#include "qvr/base/log.h"
#include "qvr/platform/seal.h"
#include "support/temp_dir.h"

namespace qvr {
namespace {

using namespace deviceid;

// Clearing the cache on both sides keeps a key from one test out of the next. `TearDown` also
// resets logging, which drops any file sink a test added.
class DeviceKeyTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_device_key_cache(); }
  void TearDown() override {
    reset_device_key_cache();
    reset_logging();
  }
  Json key_file() { return Json::parse(test::read_file(folders_.machine() / "identity.json")); }
  test::StateFolders folders_;
};

// Creates the key, then reloads it from disk after the cache is cleared; both reads must yield the
// same 32-byte public key.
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

// A key file that exists but cannot be used may come back (a folder's rights
// put right): it is never overwritten, and a key that lives only in memory
// serves this run.
TEST_F(DeviceKeyTest, AnUnusableKeyFileIsKeptAndThisRunUsesAKeyInMemory) {
  // Each case writes `content` as the key file, or makes a directory in its place. `usable` says
  // whether the stored private key should be loaded.
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nothing: a folder stands where the file belongs
    bool usable;
  };
  // A private key of the right length. Both usable cases store this one, so both must produce the
  // same public key.
  const std::string raw(32, '\x07');
  auto json = [](const Json& j) { return std::optional<std::string>(j.dump()); };
  const Case cases[] = {
      {"31-byte key",
       json({{"version", 1}, {"private_plain", base64_encode(std::string(31, 'x'))}}), false},
      {"not base64", json({{"version", 1}, {"private_plain", "@@@"}}), false},
      {"sealed elsewhere, no plain", json({{"version", 1}, {"private_dpapi", "AAAA"}}), false},
      {"no key field", json({{"version", 1}}), false},
      {"not JSON", "{\"version\": 1, \"private_pl", false},
      {"a list", "[1, 2]", false},
      {"a folder", std::nullopt, false},
      {"sealed elsewhere, plain kept",
       json({{"version", 1}, {"private_dpapi", "AAAA"}, {"private_plain", base64_encode(raw)}}),
       true},
      {"plain only", json({{"version", 1}, {"private_plain", base64_encode(raw)}}), true},
  };
  const auto path = folders_.machine() / "identity.json";
  const auto log = folders_.dir() / "test.log";
  std::string from_raw;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // `remove_all` also removes a directory left by the previous case, which `remove` alone would
    // refuse to delete while it has contents.
    std::filesystem::remove_all(path);
    if (c.content)
      test::write_file(path, *c.content);
    else
      std::filesystem::create_directories(path);
    std::filesystem::remove(log);
    // A fresh log per case, so the checks below see only this case's messages.
    ASSERT_TRUE(add_file_sink(log));
    reset_device_key_cache();
    const std::string key = public_bytes();
    // Even with an unusable file, the key made in memory stays the same for the rest of the run.
    EXPECT_EQ(public_bytes(), key) << "one key for the whole run";
    // The sink is dropped before the log is read and added again in the next case.
    reset_logging();
    const std::string said = test::read_file(log);
    for (const auto& secret : {base64_encode(raw), base64_encode(std::string(31, 'x'))})
      EXPECT_EQ(said.find(secret), std::string::npos) << "no key material in the log";

    // The first usable case records its key; every later usable case must match it, which shows
    // the stored key was read rather than a new one made.
    if (c.usable) {
      if (from_raw.empty()) from_raw = key;
      EXPECT_EQ(key, from_raw);
      continue;
    }
    // Unusable cases leave the file byte for byte as written, or the directory still empty.
    if (c.content)
      EXPECT_EQ(test::read_file(path), *c.content) << "the file is left as it was";
    else
      EXPECT_TRUE(std::filesystem::is_empty(path));
    // The failure is logged as an ERROR that names the key file's path.
    EXPECT_NE(said.find("ERROR"), std::string::npos) << said;
    EXPECT_NE(said.find(path.string()), std::string::npos) << "names the file: " << said;
  }
}

// A signature checks only against its own key and message. Flipping one bit in either, or cutting
// the key or signature short by a byte, makes `verify` fail.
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

// The display form takes the first 32 hex digits by default, or 4 groups when asked. It
// upper-cases them and groups them in fours, so the 64-character digest shows 8 groups.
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
    // Forgotten before the store is destroyed, so the reload below must not find it.
    store.forget("777888999");
  }
  EXPECT_EQ(KnownDevices(path).get("481203977"), std::string(64, 'a'));
  EXPECT_FALSE(KnownDevices(path).get("777888999"));

  // Entries whose value is not a string are skipped, while any string is kept whatever its length.
  // A file that is not JSON yields no entries.
  test::write_file(path, R"({"111222333": 5, "444555666": "cafe"})");
  KnownDevices mixed(path);
  EXPECT_FALSE(mixed.get("111222333"));
  EXPECT_EQ(mixed.get("444555666"), "cafe");
  test::write_file(path, "[not json");
  EXPECT_FALSE(KnownDevices(path).get("444555666"));
}

// Only a host session pairs a device; keys learned otherwise, and every entry
// of a file written before pairing was recorded, serve the changed-key check.
TEST(KnownDevicesTest, PairingIsKeptApartFromKeysMerelySeen) {
  test::TempDir dir;
  const auto path = dir / "known_devices.json";
  const std::string a(64, 'a'), b(64, 'b');
  struct Case {
    const char* name;
    // `*c.file` is false for an empty string, so no file is written for that case.
    const char* file;  // written first; empty: none
    std::function<void(KnownDevices&)> act;
    std::optional<std::string> key;
    bool paired;
  };
  const Case cases[] = {
      {"an old file's entry", R"({"111222333": "aaaa"})", [](KnownDevices&) {}, "aaaa", false},
      {"seen as a viewer", "", [&](KnownDevices& k) { k.remember("111222333", a); }, a, false},
      {"paired as a host", "", [&](KnownDevices& k) { k.pair("111222333", a); }, a, true},
      {"seen after pairing, same key", "",
       [&](KnownDevices& k) {
         k.pair("111222333", a);
         k.remember("111222333", a);
       },
       a, true},
      {"another key ends the pairing", "",
       [&](KnownDevices& k) {
         k.pair("111222333", a);
         // A different key for a paired device keeps the new key but ends the pairing.
         k.remember("111222333", b);
       },
       b, false},
      {"forgotten", "",
       [&](KnownDevices& k) {
         k.pair("111222333", a);
         k.forget("111222333");
       },
       std::nullopt, false},
      {"listed without a key", R"({"paired": ["111222333", 7]})", [](KnownDevices&) {},
       std::nullopt, false},
      {"listed with a key", R"({"111222333": "aaaa", "paired": ["111222333"]})",
       [](KnownDevices&) {}, "aaaa", true},
      {"a list that is not one", R"({"111222333": "aaaa", "paired": "111222333"})",
       [](KnownDevices&) {}, "aaaa", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path);
    if (*c.file) test::write_file(path, c.file);
    {
      KnownDevices store(path);
      c.act(store);
      EXPECT_EQ(store.get("111222333"), c.key);
      EXPECT_EQ(store.is_paired("111222333"), c.paired);
    }
    // A second store on the same file must give the same answers, so both key and pairing must
    // have been saved.
    KnownDevices again(path);
    EXPECT_EQ(again.get("111222333"), c.key) << "after reloading";
    EXPECT_EQ(again.is_paired("111222333"), c.paired) << "after reloading";
  }

  // The file stays readable by versions that know nothing of pairing: every
  // device is still a string member with its fingerprint.
  std::filesystem::remove(path);
  // Pairing writes the fingerprint as a plain string member and lists the id under
  // `PAIRED_MEMBER`.
  KnownDevices(path).pair("111222333", a);
  auto doc = parse_json(test::read_file(path));
  ASSERT_TRUE(doc && doc->is_object());
  EXPECT_EQ((*doc)["111222333"], a);
  EXPECT_EQ((*doc)[PAIRED_MEMBER], Json::array({"111222333"}));
}

}  // namespace
}  // namespace qvr
