/*
 * Tests the Settings store against its table of specs. This covers defaults, unknown keys,
 * malformed files, sealing of secret fields on disk, concurrent saves, the machine ID file, checks
 * on the machine folder, and the seal primitives. Each test runs the real sealing code under a
 * FixedKeyStore with a key of bytes 7. Teardown installs a keyless store and resets logging, so no
 * test inherits another's key or log sink.
 */
#include "qvr/base/config.h"

#include <gtest/gtest.h>

#include <thread>

#include "qvr/base/log.h"
#include "qvr/platform/seal.h"
#include "support/temp_dir.h"

namespace qvr {
namespace {

using test::read_file;
using test::write_file;

// The real sealing code under a key of the test's own: the desktop key store
// is the one part that cannot be assumed on a build machine.
class FixedKeyStore : public platform::SealKeyStore {
 public:
  explicit FixedKeyStore(std::optional<platform::SealKey> key) : key_(key) {}
  // Returns the same key whatever the flag, and nullopt plays a system without a key store.
  std::optional<platform::SealKey> user_key(bool) override { return key_; }

 private:
  std::optional<platform::SealKey> key_;
};

// Every byte of the key holds one value, so key_of(7) and key_of(9) open different seals.
platform::SealKey key_of(unsigned char fill) {
  platform::SealKey key;
  key.fill(fill);
  return key;
}

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override { use_key(key_of(7)); }
  void TearDown() override {
    // A keyless store, so later tests that do not install their own key get no key left from this
    // one.
    platform::set_seal_key_store(std::make_shared<FixedKeyStore>(std::nullopt));
    reset_logging();
  }
  static void use_key(std::optional<platform::SealKey> key) {
    platform::set_seal_key_store(std::make_shared<FixedKeyStore>(key));
  }
  Json file_json() const { return Json::parse(read_file(path_)); }
  std::string capture_log() {
    return std::filesystem::exists(log_) ? read_file(log_) : std::string();
  }
  // Adds a file sink at log_, so tests can search the logged messages with capture_log.
  void start_log() { ASSERT_TRUE(add_file_sink(log_)); }

  test::StateFolders folders_;
  std::filesystem::path path_ = folders_.dir() / "settings.json";
  std::filesystem::path log_ = folders_.dir() / "test.log";
};

// Loading drops zz_unknown but keeps fps and server_host. get falls back to its default for a
// missing key, while at throws out_of_range. The saved keys follow the order of setting_specs.
TEST_F(SettingsTest, DefaultsAreWrittenInTableOrderAndUnknownKeysDropped) {
  write_file(path_, R"({"zz_unknown": 1, "fps": 30, "server_host": "example.org"})");
  Settings s(path_);
  EXPECT_EQ(s.get("fps"), 30);
  EXPECT_EQ(s.get("zz_unknown", "absent"), "absent");
  EXPECT_THROW(s.at("zz_unknown"), std::out_of_range);
  EXPECT_EQ(s.get("theme"), "kelbrin");
  s.save();
  Json saved = file_json();
  std::vector<std::string> keys;
  for (const auto& [k, v] : saved.items()) keys.push_back(k);
  std::vector<std::string> expected;
  for (const auto& spec : setting_specs()) expected.push_back(spec.key);
  EXPECT_EQ(keys, expected);
  EXPECT_EQ(saved["server_host"], "example.org");
}

TEST_F(SettingsTest, MalformedFilesLeaveTheDefaults) {
  // An array, broken JSON, an invalid UTF-8 byte, an empty file and null all load without throwing
  // and give the defaults.
  for (std::string text : {"[1, 2]", "{not json", "{\"theme\": \"\xff\"}", "", "null"}) {
    SCOPED_TRACE(text);
    write_file(path_, text);
    Settings s(path_);
    EXPECT_EQ(s.get("theme"), "kelbrin");
    EXPECT_EQ(s.get("server_tcp"), DEFAULT_SERVER_TCP);
  }
}

// set takes a key outside the table and at reads it back, but after save and load only table keys
// such as quality remain.
TEST_F(SettingsTest, KeysOutsideTheTableLiveUntilTheNextLoad) {
  Settings s(path_);
  s.set("scratch", 5);
  EXPECT_EQ(s.at("scratch"), 5);
  s.update({{"fps", 5}, {"quality", 50}});
  s.save();
  s.load();
  EXPECT_EQ(s.get("scratch", "gone"), "gone");
  EXPECT_EQ(s.get("quality"), 50);
}

TEST_F(SettingsTest, SecretsAreSealedOnDiskAndPlainInMemory) {
  {
    Settings s(path_);
    // The unattended password already begins with "dpapi:" and is still sealed, and it reads back
    // as typed. So the prefix alone is not taken to mean sealed.
    s.update({{"session_password", "abc123xyz"}, {"unattended_password", "dpapi:typed like this"}});
    s.save();
  }
  Json saved = file_json();
  for (const char* key : {"session_password", "unattended_password"}) {
    ASSERT_TRUE(saved[key].is_string());
    EXPECT_TRUE(saved[key].get<std::string>().starts_with("dpapi:")) << key;
  }
  EXPECT_EQ(saved.dump().find("abc123xyz"), std::string::npos);
  // An unset totp_secret is saved as null.
  EXPECT_TRUE(saved["totp_secret"].is_null());
  Settings again(path_);
  EXPECT_EQ(again.get("session_password"), "abc123xyz");
  EXPECT_EQ(again.get("unattended_password"), "dpapi:typed like this");
}

TEST_F(SettingsTest, PlainSecretsAreSealedOnLoadAndCounted) {
  start_log();
  // The empty totp_secret is not counted, so the log reports exactly one re-encrypted secret, and
  // the file is rewritten during load.
  write_file(path_, R"({"session_password": "plain1pass", "totp_secret": ""})");
  Settings s(path_);
  EXPECT_EQ(s.get("session_password"), "plain1pass");
  EXPECT_TRUE(file_json()["session_password"].get<std::string>().starts_with("dpapi:"));
  EXPECT_NE(capture_log().find("re-encrypted 1 stored secret(s) that were still in plain text"),
            std::string::npos);
}

TEST_F(SettingsTest, WithoutAKeyStoreSecretsStayPlainAndTheFileIsNotRewrittenAtLoad) {
  // With no key, neither load rewrites the file, and save keeps the secret in plain text.
  use_key(std::nullopt);
  start_log();
  const std::string original = R"({"session_password":"plain1pass"})";
  write_file(path_, original);
  Settings s(path_);
  Settings second(path_);
  EXPECT_EQ(read_file(path_), original);
  EXPECT_EQ(s.get("session_password"), "plain1pass");
  std::string log = capture_log();
  EXPECT_EQ(log.find("re-encrypted"), std::string::npos);
  s.save();
  EXPECT_EQ(file_json()["session_password"], "plain1pass");
}

TEST_F(SettingsTest, ASecretThatCannotBeUnsealedIsKeptUntilReplaced) {
  start_log();
  {
    Settings other(path_);
    other.set("totp_secret", "JBFHX9CSUMMI2IFV");
    other.save();
  }
  const std::string sealed_by_other = file_json()["totp_secret"];
  // The value sealed under key 7 cannot open under key 9, and the non-base64 value cannot open at
  // all. Both read as null and their names are logged.
  use_key(key_of(9));  // another account's key
  write_file(path_, Json{{"totp_secret", sealed_by_other}, {"session_password", "dpapi:@@not base64"}}.dump());
  Settings s(path_);
  EXPECT_TRUE(s.get("totp_secret").is_null());
  EXPECT_TRUE(s.get("session_password").is_null());
  EXPECT_NE(capture_log().find("could not unseal session_password, totp_secret"), std::string::npos);
  s.set("fps", 10);
  s.save();
  // Saving another change writes back the stored sealed strings untouched.
  EXPECT_EQ(file_json()["totp_secret"], sealed_by_other);
  EXPECT_EQ(file_json()["session_password"], "dpapi:@@not base64");
  // A new value replaces the unopenable one and is sealed under key 9, so a fresh load can read
  // it.
  s.set("totp_secret", "NEWSECRET");
  s.save();
  use_key(key_of(9));
  Settings after(path_);
  EXPECT_EQ(after.get("totp_secret"), "NEWSECRET");
}

TEST_F(SettingsTest, ConcurrentSavesLeaveOneCompleteFileAndNoTemporary) {
  Settings s(path_);
  auto writer = [&](int base) {
    for (int i = 0; i < 50; ++i) {
      // fps and quality are always set together in one update. Equal values in the file therefore
      // show that each save wrote one consistent state, and the test expects that state to match
      // memory.
      s.update({{"fps", base + i}, {"quality", base + i}});
      s.save();
    }
  };
  std::thread a(writer, 1000), b(writer, 2000);
  a.join();
  b.join();
  Json saved = file_json();
  EXPECT_EQ(saved["fps"], saved["quality"]);
  EXPECT_EQ(saved["fps"], s.get("fps"));
  for (const auto& e : std::filesystem::directory_iterator(path_.parent_path()))
    EXPECT_NE(e.path().extension(), ".tmp") << e.path();
}

TEST_F(SettingsTest, MachineIdFileRoundTripsAndLeavesNoProbe) {
  EXPECT_FALSE(read_machine_id().has_value());
  ASSERT_TRUE(write_machine_id("481203977"));
  EXPECT_EQ(read_machine_id(), "481203977");
  EXPECT_FALSE(std::filesystem::exists(folders_.machine() / ".write_test"));
  // A device.json holding an array instead of an object reads as no ID.
  write_file(folders_.machine() / "device.json", "[\"481203977\"]");
  EXPECT_FALSE(read_machine_id().has_value());
}

// The machine folder can be shared with a group: another account may plant
// a link where the write check would put its probe.
TEST_F(SettingsTest, TheMachineFolderCheckNeverWritesThroughAPlantedLink) {
  struct Case {
    const char* name;
    bool target_exists;
  };
  const Case cases[] = {{"link to an existing file", true}, {"dangling link", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir elsewhere;
    const auto target = elsewhere / "victim";
    if (c.target_exists) write_file(target, "precious");
    std::filesystem::create_directories(folders_.machine());
    const auto planted = folders_.machine() / ".write_test";
    std::filesystem::remove(planted);
    // The planted link sits where the write check puts its probe. The check must still accept the
    // folder, leave the target as it was or absent, and leave the link as the folder's only entry.
    std::filesystem::create_symlink(target, planted);

    EXPECT_EQ(machine_state_dir(), folders_.machine());
    if (c.target_exists)
      EXPECT_EQ(read_file(target), "precious");
    else
      EXPECT_FALSE(std::filesystem::exists(target));
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(folders_.machine()))
      left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{".write_test"}) << "no probe stays behind";
  }
}

TEST_F(SettingsTest, AnUnwritableMachineFolderIsReportedNotThrown) {
  // A file where the folder should be: creating it fails.
  write_file(folders_.dir() / "blocked", "x");
  // ProgramData points at a file, so the machine folder cannot be created, and all three calls
  // report failure instead of throwing.
  test::ScopedEnv programdata("ProgramData", (folders_.dir() / "blocked").string());
  EXPECT_FALSE(machine_state_dir().has_value());
  EXPECT_FALSE(write_machine_id("481203977"));
  EXPECT_FALSE(read_machine_id().has_value());
}

TEST(SealTest, SealedBytesOpenOnlyWithTheirKeyAndIntact) {
  auto sealed = platform::seal_with_key(key_of(1), "secret");
  ASSERT_TRUE(sealed);
  EXPECT_EQ(platform::unseal_with_key(key_of(1), *sealed), "secret");
  EXPECT_FALSE(platform::unseal_with_key(key_of(2), *sealed));
  std::string damaged = *sealed;
  // Flipping one bit at byte 13, or cutting the sealed bytes to 20, makes unsealing fail, just as
  // a wrong key does.
  damaged[13] ^= 1;
  EXPECT_FALSE(platform::unseal_with_key(key_of(1), damaged));
  EXPECT_FALSE(platform::unseal_with_key(key_of(1), sealed->substr(0, 20)));
  // Empty text cannot be sealed.
  EXPECT_FALSE(platform::seal_with_key(key_of(1), ""));
  EXPECT_FALSE(platform::seal("x", true)) << "machine scope has no backend here";
}

}  // namespace
}  // namespace qvr
