// Who the server lets in, on a clock of the test's own: connections per
// address, the connect budget of a source, the cap on connections that have
// not registered, and how refusals are counted for the log.
#include "server/admission.h"

#include <gtest/gtest.h>

#include <vector>

namespace qvr::server {
namespace {

using namespace std::chrono_literals;

asio::ip::address ip(const std::string& text) { return asio::ip::make_address(text); }

class AdmissionTest : public ::testing::Test {
 protected:
  // Admits from the address and gives the ticket, or the refusal.
  std::optional<Refusal> try_admit(Admission& admission, const std::string& address,
                                   Clock::time_point when, std::uint64_t* ticket = nullptr) {
    Admission::Verdict v = admission.admit(ip(address), when);
    if (ticket) *ticket = v.ticket;
    return v.refused;
  }
  Clock::time_point t0_ = Clock::now();
};

TEST_F(AdmissionTest, TwentyOpenFromAnAddressAndAFreedPlaceIsTakenAgain) {
  Admission admission;
  std::vector<std::uint64_t> tickets(20);
  for (auto& ticket : tickets) {
    ASSERT_FALSE(try_admit(admission, "192.0.2.1", t0_, &ticket));
    admission.registered(ticket);
  }
  EXPECT_EQ(try_admit(admission, "192.0.2.1", t0_ + 10s), Refusal::address_full);
  EXPECT_FALSE(try_admit(admission, "192.0.2.2", t0_));
  admission.ended(tickets[3], ip("192.0.2.1"));
  EXPECT_EQ(admission.open_from(ip("192.0.2.1")), 19);
  EXPECT_FALSE(try_admit(admission, "192.0.2.1", t0_ + 10s));
}

TEST_F(AdmissionTest, NewConnectionsOfASourceAreBudgeted) {
  // Each is gone again at once: only the rate holds them back.
  auto churn = [&](Admission& admission, const std::string& address, int count,
                   Clock::time_point when) {
    int admitted = 0;
    for (int i = 0; i < count; ++i) {
      std::uint64_t ticket = 0;
      if (try_admit(admission, address, when, &ticket)) continue;
      admission.ended(ticket, ip(address));
      ++admitted;
    }
    return admitted;
  };
  Admission admission;
  EXPECT_EQ(churn(admission, "192.0.2.1", 25, t0_), 20);
  EXPECT_EQ(try_admit(admission, "192.0.2.1", t0_), Refusal::too_fast);
  EXPECT_EQ(churn(admission, "192.0.2.1", 5, t0_ + 400ms), 2);  // five a second
  EXPECT_EQ(churn(admission, "192.0.2.1", 40, t0_ + 60s), 20);  // the bucket holds no more than 20

  struct Case {
    const char* first;
    const char* second;
    bool shared;
  } cases[] = {
      {"2001:db8:1:2::1", "2001:db8:1:2:ffff::9", true},  // one /64, one subscriber
      {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
      {"::ffff:198.51.100.7", "198.51.100.7", true},
      {"198.51.100.8", "198.51.100.9", false},
  };
  for (const auto& c : cases) {
    Admission fresh;
    EXPECT_EQ(churn(fresh, c.first, 20, t0_), 20) << c.first;
    EXPECT_EQ(churn(fresh, c.second, 1, t0_), c.shared ? 0 : 1) << c.first << " " << c.second;
  }
}

TEST_F(AdmissionTest, UnregisteredConnectionsAreCappedAndTheOldestMakesRoom) {
  Admission admission({.unregistered = 3, .grace = 2.0});
  std::uint64_t a = 0, b = 0, c = 0, d = 0, e = 0;
  ASSERT_FALSE(try_admit(admission, "192.0.2.1", t0_, &a));
  ASSERT_FALSE(try_admit(admission, "192.0.2.2", t0_ + 100ms, &b));
  ASSERT_FALSE(try_admit(admission, "192.0.2.3", t0_ + 200ms, &c));
  // All three are young: the newcomer waits its turn instead.
  EXPECT_EQ(try_admit(admission, "192.0.2.4", t0_ + 1s), Refusal::unregistered_full);
  // A registered one leaves the cap.
  admission.registered(a);
  ASSERT_FALSE(try_admit(admission, "192.0.2.4", t0_ + 1s, &d));
  EXPECT_EQ(admission.unregistered(), 3u);
  // Once the oldest has waited past the grace, it is the one to go.
  Admission::Verdict v = admission.admit(ip("192.0.2.5"), t0_ + 2100ms);
  ASSERT_FALSE(v.refused);
  EXPECT_EQ(v.evict, b);
  e = v.ticket;
  EXPECT_EQ(admission.unregistered(), 3u);
  // Its end comes later and changes only the count of its address.
  admission.ended(b, ip("192.0.2.2"));
  EXPECT_EQ(admission.unregistered(), 3u);
  EXPECT_EQ(admission.open_from(ip("192.0.2.2")), 0);
  v = admission.admit(ip("192.0.2.6"), t0_ + 2200ms);
  EXPECT_EQ(v.evict, c);
  EXPECT_NE(e, d);
}

TEST(PacerTest, BeyondTheBurstEachWaitsItsTurnAtTheRate) {
  Clock::time_point t0 = Clock::now();
  Pacer pacer(1000, 3000, t0);  // a thousand a second, three thousand at once
  struct Step {
    double amount;
    Clock::duration after;
    Clock::duration wait;
  } steps[] = {
      {2000, 0s, 0s},   {1000, 0s, 0s},
      {500, 0s, 500ms}, {500, 0s, 1000ms},  // the waits add up, in order
      {500, 1s, 500ms},                     // a second repaid a thousand
      {2500, 10s, 0s},  {500, 10s, 0s},     // never more than the burst is saved
      {1, 10s, 1ms},
  };
  for (const auto& s : steps)
    EXPECT_EQ(std::chrono::round<std::chrono::milliseconds>(pacer.reserve(s.amount, t0 + s.after)),
              s.wait)
        << s.amount << " at " << std::chrono::duration<double>(s.after).count();
}

TEST(RefusalLogTest, FirstOfEachKindIsShownTheRestCountedUntilTheSummary) {
  RefusalLog log;
  EXPECT_TRUE(log.note(Refusal::address_full));
  EXPECT_FALSE(log.note(Refusal::address_full));
  EXPECT_FALSE(log.note(Refusal::address_full));
  EXPECT_TRUE(log.note(Refusal::evicted));
  EXPECT_FALSE(log.note(Refusal::evicted));
  EXPECT_EQ(log.summary(),
            "2 from an address at its connection limit, 1 closed unregistered "
            "to make room");
  // A new interval: the next one is shown again; nothing counted, no summary.
  EXPECT_FALSE(log.summary());
  EXPECT_TRUE(log.note(Refusal::address_full));
  EXPECT_TRUE(log.note(Refusal::too_fast));
  EXPECT_FALSE(log.summary());
}

}  // namespace
}  // namespace qvr::server
