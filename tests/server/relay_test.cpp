// The UDP tables on a clock of the test's own: probe budgets, the trimming of
// the source table, relay roles and the reaper.
#include "server/relay.h"

#include <gtest/gtest.h>

#include <cstring>

namespace qvr::server {
namespace {

using namespace std::chrono_literals;

struct Recorder : DatagramSink {
  struct Sent {
    UdpEndpoint to;
    std::string data;
  };
  void send_to(const UdpEndpoint& to, const char* data, std::size_t size) override {
    sent.push_back({to, std::string(data, size)});
  }
  std::vector<Sent> sent;
};

UdpEndpoint at(const std::string& address, unsigned short port = 5000) {
  return {asio::ip::make_address(address), port};
}

UdpEndpoint nth_source(unsigned n) {
  return {asio::ip::address_v4(0x7f000000u + 0x10000u + n), 4000};
}

class UdpHandlerTest : public ::testing::Test {
 protected:
  void feed(std::string data, const UdpEndpoint& from, Clock::time_point when) {
    handler_.handle(data.data(), data.size(), from, out_, when);
  }
  // Replies to a burst of probes from one source.
  int probe_burst(const UdpEndpoint& from, int count, Clock::time_point when) {
    std::size_t before = out_.sent.size();
    for (int i = 0; i < count; ++i) feed("QVR?" + std::string(16, 't'), from, when);
    return static_cast<int>(out_.sent.size() - before);
  }
  std::string relay(const Token& token, char role, const std::string& payload) {
    return "QVRR" + std::string(reinterpret_cast<const char*>(token.data()), 16) + role + payload;
  }

  UdpHandler handler_{300.0};
  Recorder out_;
  Clock::time_point t0_ = Clock::now();
};

TEST_F(UdpHandlerTest, ProbeBudgetRefillsAtFivePerSecond) {
  auto a = at("127.0.0.9");
  EXPECT_EQ(probe_burst(a, 25, t0_), 20);
  EXPECT_EQ(probe_burst(a, 5, t0_ + 600ms), 3);
  EXPECT_EQ(probe_burst(a, 30, t0_ + 20s), 20);  // the bucket never holds more than 20
  EXPECT_EQ(out_.sent[0].data, "QVR!" + std::string(16, 't') + "127.0.0.9:5000");
  auto mapped = at("::ffff:10.1.2.3", 7);
  probe_burst(mapped, 1, t0_);
  EXPECT_EQ(out_.sent.back().data, "QVR!" + std::string(16, 't') + "10.1.2.3:7");
}

TEST_F(UdpHandlerTest, SourceTableForgetsTheOlderHalfWhenFull) {
  auto first = nth_source(0);
  EXPECT_EQ(probe_burst(first, 21, t0_), 20);
  for (unsigned n = 1; n < MAX_PROBE_SOURCES; ++n) probe_burst(nth_source(n), 1, t0_);
  EXPECT_EQ(handler_.probe_sources(), MAX_PROBE_SOURCES);
  // Still remembered: its bucket is empty.
  EXPECT_EQ(probe_burst(first, 1, t0_), 0);

  probe_burst(nth_source(MAX_PROBE_SOURCES), 1, t0_);
  EXPECT_EQ(handler_.probe_sources(), MAX_PROBE_SOURCES / 2 + 1);
  // Forgotten with the older half: it starts again with a full bucket, while
  // a newer source keeps its spent one.
  EXPECT_EQ(probe_burst(first, 20, t0_), 20);
  EXPECT_EQ(probe_burst(nth_source(MAX_PROBE_SOURCES - 1), 20, t0_), 19);
}

TEST_F(UdpHandlerTest, ShortOrUnknownDatagramsAreIgnored) {
  Token token = handler_.open_slot("sid", t0_);
  for (std::string data : {std::string(), std::string("QVR?"), "QVR?" + std::string(15, 'x'),
                           "QVRR" + std::string(16, 'x'), std::string("QVRX") + std::string(40, 'x'),
                           relay(token, '\0', "").substr(0, 20)})
    feed(data, at("127.0.0.1"), t0_);
  EXPECT_TRUE(out_.sent.empty());
}

TEST_F(UdpHandlerTest, RelayBindsEachRoleOnceAndForwardsBetweenThem) {
  Token token = handler_.open_slot("sid", t0_);
  auto caller = at("127.0.0.1", 1000), callee = at("127.0.0.2", 2000), other = at("127.0.0.3", 3000);
  feed(relay(token, '\0', ""), caller, t0_);  // 21 bytes bind, nothing to forward yet
  EXPECT_TRUE(out_.sent.empty());
  feed(relay(token, '\1', "abc"), callee, t0_);
  ASSERT_EQ(out_.sent.size(), 1u);
  EXPECT_EQ(out_.sent[0].to, caller);
  EXPECT_EQ(out_.sent[0].data, "QVRPabc");
  feed(relay(token, '\0', ""), caller, t0_);
  EXPECT_EQ(out_.sent.back().to, callee);
  EXPECT_EQ(out_.sent.back().data, "QVRP");

  // Another address for a bound role, a role beyond 1, and an unknown token.
  feed(relay(token, '\1', "x"), other, t0_);
  feed(relay(token, '\1', "x"), at("127.0.0.2", 2001), t0_);
  feed(relay(token, '\2', "x"), other, t0_);
  Token unknown{};
  feed(relay(unknown, '\0', "x"), caller, t0_);
  EXPECT_EQ(out_.sent.size(), 2u);
}

TEST_F(UdpHandlerTest, ReaperClosesOnlyIdleSlots) {
  Token busy = handler_.open_slot("busy", t0_);
  handler_.open_slot("idle", t0_);
  feed(relay(busy, '\0', "x"), at("127.0.0.1"), t0_ + 200s);
  EXPECT_TRUE(handler_.reap(t0_ + 300s).empty());
  EXPECT_EQ(handler_.reap(t0_ + 301s), std::vector<std::string>{"idle"});
  EXPECT_EQ(handler_.slot_count(), 1u);
  // A refused datagram does not keep a slot alive.
  feed(relay(busy, '\0', "x"), at("127.0.0.7"), t0_ + 450s);
  EXPECT_EQ(handler_.reap(t0_ + 501s), std::vector<std::string>{"busy"});
  handler_.close_slot(busy);  // already gone: nothing happens
}

}  // namespace
}  // namespace qvr::server
