/*
 * Tests the ID and password rules and how ensure_identity reconciles the ID saved in Settings with
 * the one written machine-wide. An ID is nine ASCII digits with a non-zero first digit.
 * normalize_id drops spaces, dashes, dots and trailing non-ASCII bytes and refuses anything else,
 * while format_id groups a nine-character string in threes. Generated passwords draw from
 * PASSWORD_ALPHABET and mix digits with other characters. The EnsureIdentityTest fixture gives
 * each test its own folders and sets no seal key store before each test.
 */
#include "qvr/base/identity.h"

#include <gtest/gtest.h>

#include <map>

#include "qvr/base/config.h"
#include "qvr/platform/seal.h"
#include "support/temp_dir.h"

namespace qvr {
namespace {

TEST(IdentityTest, NormalizeKeepsOnlyAsciiDigits) {
  struct Case {
    std::string text;
    std::optional<std::string> id;
  };
  const Case cases[] = {
      {"481-203-977", "481203977"},
      {"  481 203 977 ", "481203977"},
      {"481.203.977", "481203977"},
      {"012345678", std::nullopt},
      {"48120397", std::nullopt},
      {"4812039771", std::nullopt},
      {"", std::nullopt},
      // Arabic-Indic digits are digits to a person but not to the ID.
      {"481203977\xd9\xa3", "481203977"},
      {"\xd9\xa4\xd9\xa8\xd9\xa1 203 977", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_id(c.text), c.id) << c.text;
}

TEST(IdentityTest, FormatGroupsNineCharactersOnly) {
  EXPECT_EQ(format_id("481203977"), "481 203 977");
  EXPECT_EQ(format_id("12345"), "12345");
  EXPECT_EQ(format_id(""), "");
}

TEST(IdentityTest, GeneratedIdsAndPasswordsFollowTheirRules) {
  std::map<char, int> first_digits;
  for (int i = 0; i < 2000; ++i) {
    std::string id = generate_id();
    ASSERT_EQ(normalize_id(id), id);
    // Counts first digits; after 2000 draws all nine values 1 to 9 must have turned up, and the
    // check above already refuses a leading zero.
    ++first_digits[id[0]];
    std::string pw = generate_password();
    ASSERT_EQ(pw.size(), 10u);
    EXPECT_EQ(pw.find_first_not_of(PASSWORD_ALPHABET), std::string::npos) << pw;
    // Each password must hold at least one digit and at least one character that is not a digit.
    EXPECT_NE(pw.find_first_of("23456789"), std::string::npos) << pw;
    EXPECT_NE(pw.find_first_not_of("23456789"), std::string::npos) << pw;
  }
  EXPECT_EQ(first_digits.size(), 9u);
  // Two characters is the shortest draw that can hold both kinds.
  std::string two = generate_password(2);
  EXPECT_EQ(two.size(), 2u);
  EXPECT_NE(two.find_first_of("23456789"), std::string::npos);
}

class EnsureIdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::set_seal_key_store(nullptr);
  }
  test::StateFolders folders_;
  std::filesystem::path path_ = folders_.dir() / "settings.json";
};

TEST_F(EnsureIdentityTest, AdoptionFollowsTheMachineIdInBothDirections) {
  {
    Settings s(path_);
    s.set("my_id", "481203977");
    // With adoption on and no machine-wide ID yet, the ID from settings is kept and also written
    // machine-wide.
    auto [id, pw] = ensure_identity(s, true);
    EXPECT_EQ(id, "481203977");
    EXPECT_EQ(read_machine_id(), "481203977") << "the per-user ID is written machine-wide";
    EXPECT_FALSE(pw.empty());
  }
  // The machine-wide ID now differs and is written with spaces; ensure_identity adopts it in
  // normalized form, keeps the saved session password and saves the new ID to the settings file.
  ASSERT_TRUE(write_machine_id("777 888 999"));
  Settings s(path_);
  std::string password_before = s.get_string("session_password");
  auto [id, pw] = ensure_identity(s, true);
  EXPECT_EQ(id, "777888999");
  EXPECT_EQ(pw, password_before);
  Settings reloaded(path_);
  EXPECT_EQ(reloaded.get("my_id"), "777888999") << "adoption is saved";
}

TEST_F(EnsureIdentityTest, WithoutAdoptionTheSettingsKeepTheirOwnId) {
  ASSERT_TRUE(write_machine_id("777888999"));
  Settings s(path_);
  s.set("my_id", "481-203-977");
  // With adoption off, the settings ID is only normalized, and the machine-wide ID is left as it
  // was.
  auto [id, pw] = ensure_identity(s, false);
  EXPECT_EQ(id, "481203977");
  EXPECT_EQ(read_machine_id(), "777888999");
}

TEST_F(EnsureIdentityTest, AFreshMachineGetsAnIdWrittenMachineWide) {
  Settings s(path_);
  // Neither place holds an ID, so one is generated and lands both machine-wide and in the saved
  // settings.
  auto [id, pw] = ensure_identity(s, true);
  EXPECT_EQ(normalize_id(id), id);
  EXPECT_EQ(read_machine_id(), id);
  EXPECT_EQ(Settings(path_).get("my_id"), id);
}

TEST_F(EnsureIdentityTest, ReassignedIdsAreWrittenOnlyWhenValid) {
  Settings s(path_);
  // A leading zero makes this ID invalid, so nothing is written; the spaced form that follows is
  // normalized before it is written.
  adopt_reassigned_id("012345678", s);
  EXPECT_FALSE(read_machine_id().has_value());
  adopt_reassigned_id("481 203 977", s);
  EXPECT_EQ(read_machine_id(), "481203977");
}

TEST_F(EnsureIdentityTest, RestrictedCallersMustBeListed) {
  Settings s(path_);
  // Without restrict_incoming, any caller is allowed.
  EXPECT_TRUE(is_allowed(s, "123456789"));
  // Listed IDs are compared in normalized form; the non-ID string and the number in the list do
  // not stop the valid entry from matching.
  s.update({{"restrict_incoming", true}, {"allowed_ids", Json::array({"481 203 977", "bogus", 5})}});
  EXPECT_TRUE(is_allowed(s, "481203977"));
  EXPECT_FALSE(is_allowed(s, "123456789"));
  EXPECT_FALSE(is_allowed(s, ""));
  // Under restriction, an empty list lets no one in.
  s.set("allowed_ids", Json::array());
  EXPECT_FALSE(is_allowed(s, "481203977"));
}

}  // namespace
}  // namespace qvr
