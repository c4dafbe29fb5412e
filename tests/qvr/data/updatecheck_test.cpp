// The manifest fetched over real HTTPS from a local host with a test
// authority: what a good host, a tampered host and a misbehaving host each
// lead to, and that the check never holds its caller's thread.
#include <QCoreApplication>
#include <QDeadlineTimer>

#include <gtest/gtest.h>

#include "qvr/data/updatecheck.h"
#include "support/update_host.h"

namespace qvr::updates {
namespace {

class UpdateFetchTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(host_.running()) << "the test HTTPS server did not start"; }

  Json manifest(const std::string& version, double issued_days = -1) const {
    return Json{{"version", version},
                {"notes", "Notes of " + version},
                {"url", "https://localhost:" + std::to_string(host_.port()) + "/r/" + version},
                {"issued", test::days_from_now(issued_days)}};
  }
  // The sentence the fetch ends with, or "accepted VERSION".
  std::string outcome(const UpdateSource& source) {
    try {
      return "accepted " + fetch_manifest(source).version;
    } catch (const UpdateError& e) {
      return e.what();
    }
  }

  test::UpdateHost host_;
  test::SigningKey key_ = test::make_signing_key();
};

TEST_F(UpdateFetchTest, WhatEachServedManifestLeadsTo) {
  const test::SigningKey other = test::make_signing_key();
  Json tampered = parse_json(test::signed_manifest(manifest("9.1.0"), key_)).value();
  tampered["sha256"] = std::string(64, 'e');
  Json no_issued = manifest("9.1.0");
  no_issued.erase("issued");
  host_.publish("good.json", test::signed_manifest(manifest("9.1.0"), key_));
  host_.publish("tampered.json", tampered.dump());
  host_.publish("other-key.json", test::signed_manifest(manifest("9.1.0"), other));
  host_.publish("no-issued.json", test::signed_manifest(no_issued, key_));
  host_.publish("malformed.json", "{\"version\": \"9.1.0\", \"notes\": ");
  host_.publish("empty.json", "");

  const std::string host = "https://localhost:" + std::to_string(host_.port());
  struct Case {
    const char* path;
    const char* outcome;  // the start of the outcome
    int timeout_ms = 10000;
  };
  const Case cases[] = {
      {"/good.json", "accepted 9.1.0"},
      {"/tampered.json", "The update information failed its signature check"},
      {"/other-key.json", "The update information failed its signature check"},
      {"/no-issued.json", "The update information carries no date"},
      {"/malformed.json", "The update information was not readable."},
      {"/empty.json", "The update information was not readable."},
      {"/huge", "The update information was too large and was ignored."},
      {"/missing.json", "The update information is not published yet."},
      {"/away", "The server answered 302."},
      {"/home/good.json", "accepted 9.1.0"},
      {"/slow", "Could not reach kelbrin.org.", 1500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    UpdateSource source = host_.source(c.path, key_, c.timeout_ms);
    source.memory_file.clear();
    EXPECT_EQ(outcome(source).rfind(c.outcome, 0), 0u) << outcome(source);
  }

  // A host whose certificate the program does not trust is not reached, and
  // an address off the publisher's host is not even asked.
  UpdateSource untrusted = host_.source("/good.json", key_);
  untrusted.ca_pem.clear();
  EXPECT_EQ(outcome(untrusted).rfind("Could not reach", 0), 0u);
  UpdateSource elsewhere = host_.source("/good.json", key_);
  elsewhere.hosts = {"kelbrin.org"};
  EXPECT_EQ(outcome(elsewhere).rfind("Could not reach", 0), 0u);
}

TEST_F(UpdateFetchTest, AnOlderManifestIsRefusedOnceANewerWasAccepted) {
  host_.publish("new.json", test::signed_manifest(manifest("9.2.0", -1), key_));
  host_.publish("old.json", test::signed_manifest(manifest("9.1.0", -10), key_));
  const UpdateSource newer = host_.source("/new.json", key_);
  const UpdateSource older = host_.source("/old.json", key_);

  EXPECT_EQ(outcome(newer), "accepted 9.2.0");
  EXPECT_EQ(outcome(older).rfind("The update information is older than", 0), 0u);
  // The same manifest again is no rollback.
  EXPECT_EQ(outcome(newer), "accepted 9.2.0");
  const auto remembered = load_accepted(newer.memory_file);
  ASSERT_TRUE(remembered);
  EXPECT_EQ(remembered->version, "9.2.0");
}

TEST_F(UpdateFetchTest, TheCheckAnswersOnItsOwnersThreadAndStopsWhenItsOwnerGoes) {
  host_.publish("good.json", test::signed_manifest(manifest("9.1.0"), key_));
  {
    UpdateCheck check(host_.source("/good.json", key_));
    int started = 0;
    std::vector<std::pair<QString, bool>> found;
    QObject::connect(&check, &UpdateCheck::started, [&] { ++started; });
    QObject::connect(&check, &UpdateCheck::found,
                     [&](const QString& version, const QString&, const QString&, bool newer) {
                       found.emplace_back(version, newer);
                     });
    check.start();
    check.start();  // a second press while the first runs asks nothing more
    EXPECT_TRUE(check.running());
    EXPECT_EQ(started, 1);
    // Nothing arrives inside start(): the answer comes through the event loop.
    EXPECT_TRUE(found.empty());
    QDeadlineTimer deadline(15000);
    while (found.empty() && !deadline.hasExpired())
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].first, QStringLiteral("9.1.0"));
    EXPECT_TRUE(found[0].second);
    EXPECT_FALSE(check.running());
    ASSERT_TRUE(check.available());
    EXPECT_EQ(check.available()->version, "9.1.0");
  }
  // Its owner gone during a request that would outlast the test: the
  // destructor stops it at once instead of waiting out the time-out.
  auto slow = std::make_unique<UpdateCheck>(host_.source("/slow", key_, 600000));
  int failed = 0;
  QObject::connect(slow.get(), &UpdateCheck::failed, [&] { ++failed; });
  slow->start();
  QCoreApplication::processEvents();
  slow.reset();
  QCoreApplication::processEvents();
  EXPECT_EQ(failed, 0);
}

}  // namespace
}  // namespace qvr::updates
