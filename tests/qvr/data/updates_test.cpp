// Version ranking, the canonical form the publisher signs, and every check a
// manifest must pass before the program believes it.
#include <gtest/gtest.h>

#include <fstream>

#include "qvr/base/encoding.h"
#include "qvr/base/json.h"
#include "qvr/data/updates.h"
#include "support/temp_dir.h"
#include "support/update_keys.h"

namespace qvr::updates {
namespace {

// Tests for the pure update checks: how version strings rank, the canonical JSON text a signature
// covers, the order in which check_manifest refuses a body and the sentence each refusal starts
// with, the file that remembers the newest accepted manifest, and which release addresses are
// kept. ManifestTest signs each body with a freshly made key and puts only that key's public half
// into its UpdateSource. Every check runs against the current clock, so issue dates are built
// relative to now rather than fixed.
TEST(VersionTest, RanksReleasesAndPreReleases) {
  struct Case {
    const char* candidate;
    const char* current;
    bool newer;
  };
  const Case cases[] = {
      {"2.10.0", "2.9.9", true},
      {"2.3.9", "V2.3.9", false},
      {"v2.3.9", "2.3.9", false},
      {"3", "2.99.99", true},
      {"1.10", "1.9", true},
      {"V2.4", "2.3.99", true},
      // A part's number is its leading digits: "0-beta2" is 0, not 2.
      {"2.4.0-beta2", "2.4.1", false},
      {"2.4.1", "2.4.0-beta2", true},
      // A pre-release ranks below its release, and pre-releases among themselves.
      {"2.4.0-beta2", "2.4.0", false},
      {"2.4.0", "2.4.0-beta2", true},
      {"2.4.0-beta10", "2.4.0-beta2", true},
      {"2.4.0-rc1", "2.4.0-beta9", true},
      {"2.4.0-beta2", "2.4.0-beta2", false},
      {"2.4-rc1", "2.3.9", true},
      {"2.4.0rc1", "2.4.0", false},
      // Build metadata and a fourth part say nothing about rank.
      {"2.4.0+build7", "2.4.0", false},
      {"2.4.0.1", "2.4.0", false},
      // Digits beyond any real version are capped, never wrapped around.
      {"99999999999999999999999.0.0", "999999999.0.0", false},
      {"18446744073709551617.0.0", "1.0.0", true},
      {"1.99999999999999999999", "2.0.0", false},
      {"", "0.0.0", false},
      {"garbage", "0.0.0", false},
      {"0.0.1", "garbage", true},
      {"  2.5.0 \n", "2.4.9", true},
  };
  // Only strictly higher counts as newer: equal versions and unreadable candidates give false,
  // while an unreadable current still lets any readable candidate win.
  for (const Case& c : cases)
    EXPECT_EQ(is_newer(c.candidate, c.current), c.newer)
        << c.candidate << " against " << c.current;

  // Only three numeric parts are kept, plus the text after the hyphen, so "2.4.0-beta2" gives
  // {2,4,0} and "beta2".
  const Version beta = parse_version("2.4.0-beta2");
  EXPECT_EQ(beta.numbers, (std::array<std::uint32_t, 3>{2, 4, 0}));
  EXPECT_EQ(beta.prerelease, "beta2");
  // Fourteen nines do not fit a 32-bit part, so the part is held at VERSION_PART_CAP instead of
  // taking wrapped digits.
  EXPECT_EQ(parse_version("1.2.99999999999999").numbers[2], VERSION_PART_CAP);
}

TEST(CanonicalFormTest, SortsMembersAndEscapesEverythingOutsidePrintableAscii) {
  const auto a = parse_json(
      R"({"version":"2.4.0","notes":"x","nested":{"b":1,"a":[true,null,-3]},"signature":"s"})");
  const auto b = parse_json(
      "{ \"nested\" : { \"a\" : [ true , null , -3 ] , \"b\" : 1 } ,\n \"notes\" : \"x\",\n"
      "  \"version\": \"2.4.0\" }");
  ASSERT_TRUE(a && b);
  // The signature member of a is absent from the form, and the members of the nested object are
  // sorted as well.
  EXPECT_EQ(canonical_form(*a), R"({"nested":{"a":[true,null,-3],"b":1},"notes":"x","version":"2.4.0"})");
  // Member order and whitespace must not change the bytes, or a reformatted manifest would fail
  // its signature.
  EXPECT_EQ(canonical_form(*a), canonical_form(*b));

  const auto text = parse_json(R"({"n":"q\"b\\/\b\f\n\r\t\u0001\u007f é € 😀"})");
  ASSERT_TRUE(text);
  EXPECT_EQ(canonical_form(*text),
            R"({"n":"q\"b\\/\b\f\n\r\t\u0001\u007f \u00e9 \u20ac \ud83d\ude00"})");
  // Members sort by code point, which is the byte order of UTF-8.
  const auto keys = parse_json(R"({"é":1,"z":2,"Z":3,"a":4})");
  ASSERT_TRUE(keys);
  // "Z" (0x5a) sorts before "a" and "z", and "é" (U+00E9) after them all.
  EXPECT_EQ(canonical_form(*keys), R"({"Z":3,"a":4,"z":2,"\u00e9":1})");
}

class ManifestTest : public ::testing::Test {
 protected:
  // Bodies signed by key_ pass the signature check and bodies signed by any other key do not.
  ManifestTest() { source_.public_key = key_.public_base64; }

  Json manifest() const {
    // sha256 is uppercase with spaces around it so the first test can see it trimmed and
    // lowercased.
    return Json{{"version", "9.1.0"},
                {"url", "https://kelbrin.org/quelvar/9.1.0"},
                {"notes", "Faster and safer."},
                {"sha256", " ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789 "},
                {"issued", test::days_from_now(-1)}};
  }
  std::string signed_text(const Json& m) const { return test::signed_manifest(m, key_); }
  Manifest check(const std::string& body, const std::optional<Accepted>& before = {}) const {
    // before stands for the previously accepted manifest; leaving it empty skips the rollback
    // check.
    return check_manifest(body, source_, std::chrono::system_clock::now(), before);
  }

  test::SigningKey key_ = test::make_signing_key();
  UpdateSource source_;
};

TEST_F(ManifestTest, AGoodManifestIsAcceptedWithItsFieldsCleaned) {
  const Manifest m = check(signed_text(manifest()));
  EXPECT_EQ(m.version, "9.1.0");
  EXPECT_EQ(m.url, "https://kelbrin.org/quelvar/9.1.0");
  EXPECT_EQ(m.notes, "Faster and safer.");
  EXPECT_EQ(m.sha256, "abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789");
  EXPECT_GT(m.issued, 0);

  // Date-only stamps and stamps without a zone are UTC; other members are signed too.
  Json extra = manifest();
  // Ten characters keep the date alone and nineteen the date and time without a zone; both must
  // still be read.
  extra["issued"] = test::days_from_now(-3).substr(0, 10);
  // An unknown member is inside the signed form and does not lead to a refusal.
  extra["channel"] = Json{{"name", "stable"}, {"weight", 3}};
  EXPECT_EQ(check(signed_text(extra)).version, "9.1.0");
  extra["issued"] = test::days_from_now(-3).substr(0, 19);
  EXPECT_EQ(check(signed_text(extra)).version, "9.1.0");
}

TEST_F(ManifestTest, EveryRefusalHasItsSentence) {
  const test::SigningKey other = test::make_signing_key();
  // Changed after signing, so the canonical form no longer matches the signature it carries.
  Json tampered = parse_json(signed_text(manifest())).value();
  tampered["notes"] = "Install this instead.";
  // Carries no signature member at all, which gets a different sentence from a signature that
  // fails.
  Json unsigned_manifest = manifest();
  Json no_issued = manifest();
  no_issued.erase("issued");
  Json blank_issued = manifest();
  blank_issued["issued"] = "  ";
  Json bad_date = manifest();
  bad_date["issued"] = "last Tuesday";
  Json stale = manifest();
  stale["issued"] = test::days_from_now(-181);
  Json future = manifest();
  future["issued"] = test::days_from_now(2);
  Json no_version = manifest();
  no_version["version"] = "";
  Json bad_signature = manifest();
  bad_signature["signature"] = "not base64!";

  struct Case {
    const char* name;
    std::string body;
    const char* starts;
  };
  // "[1,2,3]" gives "incomplete" rather than "not signed", so the shape is checked before the
  // signature; broken JSON, bad UTF-8 and 5000 nested arrays are all refused as unreadable.
  const Case cases[] = {
      {"tampered after signing", tampered.dump(), "The update information failed its signature"},
      {"signed by another key", test::signed_manifest(manifest(), other),
       "The update information failed its signature"},
      {"signature not base64", bad_signature.dump(), "The update information failed its signature"},
      {"not signed", unsigned_manifest.dump(), "This update is not signed by the publisher"},
      {"no issue date", signed_text(no_issued), "The update information carries no date"},
      {"blank issue date", signed_text(blank_issued), "The update information carries no date"},
      {"unreadable date", signed_text(bad_date), "The update information carries an unreadable date"},
      {"181 days old", signed_text(stale), "The update information on the site is 181 days old"},
      {"two days ahead", signed_text(future), "The update information is dated in the future"},
      {"no version", signed_text(no_version), "The update information was incomplete."},
      {"not an object", "[1,2,3]", "The update information was incomplete."},
      {"not JSON", "{\"version\": \"9.1.0\",", "The update information was not readable."},
      {"not UTF-8", "{\"version\": \"9.1.0\xff\"}", "The update information was not readable."},
      {"nested too deep", std::string(5000, '[') + std::string(5000, ']'),
       "The update information was not readable."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      check(c.body);
      ADD_FAILURE() << "accepted";
    } catch (const UpdateError& e) {
      // rfind with position 0 only tests that the message starts with the expected sentence,
      // leaving room for details after it.
      EXPECT_EQ(std::string(e.what()).rfind(c.starts, 0), 0u) << e.what();
    }
  }
}

TEST_F(ManifestTest, NothingOlderThanWhatWasAcceptedBefore) {
  Json current = manifest();
  const Manifest first = check(signed_text(current));
  // Holds the version and issue time a saved state file would give back.
  const Accepted before{first.version, first.issued};

  struct Case {
    const char* name;
    const char* version;
    double issued_days;
    bool accepted;
  };
  // A later date does not rescue 9.0.0, and 9.1.0-rc1 ranks below the accepted 9.1.0, so both are
  // refused.
  const Case cases[] = {
      {"the same manifest again", "9.1.0", -1, true},
      {"a later one", "9.2.0", -0.5, true},
      {"an older date", "9.1.0", -2, false},
      {"an older version, dated later", "9.0.0", -0.5, false},
      {"the pre-release of the accepted release", "9.1.0-rc1", -0.5, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json m = manifest();
    m["version"] = c.version;
    // -1 reuses current's exact stamp, since a fresh days_from_now(-1) would differ by the time
    // elapsed and the case must be the very same manifest.
    m["issued"] = c.issued_days == -1 ? current["issued"].get<std::string>()
                                      : test::days_from_now(c.issued_days);
    try {
      check(signed_text(m), before);
      EXPECT_TRUE(c.accepted);
    } catch (const UpdateError& e) {
      EXPECT_FALSE(c.accepted);
      EXPECT_EQ(std::string(e.what()).rfind("The update information is older than", 0), 0u)
          << e.what();
    }
  }
}

TEST_F(ManifestTest, TheMemoryOfTheNewestManifestSurvivesAndBadFilesStartAfresh) {
  test::TempDir dir;
  const auto file = dir / "update_state.json";
  // A file that does not exist yet gives no record rather than an error.
  EXPECT_FALSE(load_accepted(file));
  save_accepted(file, {"9.1.0", 1'800'000'000});
  const auto loaded = load_accepted(file);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->version, "9.1.0");
  EXPECT_EQ(loaded->issued, 1'800'000'000);
  // Empty, an array, wrong member types and bad UTF-8 must not throw; load_accepted may give
  // nothing or a record with an empty version and issued 0.
  for (const char* junk : {"", "[]", "{\"version\": 3, \"issued\": \"x\"}", "\xff"}) {
    std::ofstream(file, std::ios::trunc) << junk;
    const auto again = load_accepted(file);
    if (again) {
      EXPECT_EQ(again->version, "");
      EXPECT_EQ(again->issued, 0);
    }
  }
}

TEST_F(ManifestTest, AddressesOutsideThePublishersHostFallBack) {
  // Plain http, another port, another host, a host that only begins with the publisher's name, a
  // user part, another scheme or no URL at all each replace the url with the fallback instead of
  // refusing the manifest.
  const char* refused[] = {
      "http://kelbrin.org/quelvar",        "https://kelbrin.org:8443/quelvar",
      "https://evil.example/quelvar",      "https://kelbrin.org.evil.example/",
      "https://user@kelbrin.org/quelvar",  "javascript:alert(1)",
      "not a url at all",
  };
  for (const char* url : refused) {
    Json m = manifest();
    m["url"] = url;
    EXPECT_EQ(check(signed_text(m)).url, source_.fallback_url) << url;
  }
  // Host matching ignores case, and the www host is accepted like the bare one.
  for (const char* url : {"https://kelbrin.org/quelvar/9.1", "https://WWW.Kelbrin.org/q"}) {
    Json m = manifest();
    m["url"] = url;
    EXPECT_EQ(check(signed_text(m)).url, url);
  }
  Json m = manifest();
  m.erase("url");
  m.erase("notes");
  m.erase("sha256");
  // url, notes and sha256 are optional: the url falls back and the other two become empty.
  const Manifest bare = check(signed_text(m));
  EXPECT_EQ(bare.url, source_.fallback_url);
  EXPECT_EQ(bare.notes, "");
  EXPECT_EQ(bare.sha256, "");
}

TEST(ReleaseKeyTest, TheBuiltInKeyIsAnEd25519PublicKey) {
  // A key of another length would refuse every genuine manifest.
  UpdateSource source;
  // A default source carries the built-in release key.
  EXPECT_EQ(source.public_key, RELEASE_PUBLIC_KEY);
  const auto raw = base64_decode(RELEASE_PUBLIC_KEY);
  ASSERT_TRUE(raw);
  // An Ed25519 public key is 32 bytes; base64_decode giving nothing would mean the constant is not
  // base64 at all.
  EXPECT_EQ(raw->size(), 32u);
  EXPECT_EQ(source.port, -1);
  // These are the hosts a manifest's url may name in a default source.
  EXPECT_EQ(source.hosts, (std::vector<std::string>{"kelbrin.org", "www.kelbrin.org"}));
}

}  // namespace
}  // namespace qvr::updates
