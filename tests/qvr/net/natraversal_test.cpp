/*
 * Tests how peer addresses for hole punching are parsed, filtered and gathered, and punching
 * itself. Candidate strings are parsed and screened against the local interfaces before they
 * become probe targets. gather is checked against a one-shot loopback reflector that reports a
 * fixed public address. punch runs between two network namespaces joined on one private subnet,
 * and each side learns the other's candidate only at run time.
 */
#include "qvr/net/natraversal.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "support/netlab.h"

namespace qvr {
namespace {

TEST(CandidateTest, ParsingSplitsAtTheLastColon) {
  EXPECT_EQ(parse_candidate("1.2.3.4:5000"), (PeerAddress{"1.2.3.4", 5000}));
  EXPECT_EQ(parse_candidate("host.example:7"), (PeerAddress{"host.example", 7}));
  // Refused inputs: no port, an empty port, a non-numeric port, trailing garbage and the empty
  // string.
  for (const char* bad : {"1.2.3.4", "1.2.3.4:", "1.2.3.4:x", "1.2.3.4:5x", ""})
    EXPECT_FALSE(parse_candidate(bad)) << bad;
}

TEST(CandidateTest, OnlyPlausiblePeersAreProbed) {
  const std::vector<platform::Ipv4Interface> lan = {
      {"eth0", (192u << 24) | (168u << 16) | (1u << 8) | 5u, 0xFFFFFF00u}};
  struct Case {
    const char* host;
    int port;
    bool probeable;
  };
  // Private addresses are accepted only inside the local subnet. Loopback, link-local, multicast,
  // unspecified and broadcast are refused, and so are the 203.0.113.x and 100.64.x ranges. Public
  // hosts pass only with ports 1 to 65535. Host names are never probed.
  const Case cases[] = {
      {"192.168.1.20", 4000, true},   {"192.168.2.20", 4000, false}, {"10.0.0.1", 4000, false},
      {"127.0.0.1", 4000, false},     {"169.254.3.4", 4000, false},  {"224.0.0.1", 4000, false},
      {"0.0.0.0", 4000, false},       {"255.255.255.255", 9, false}, {"8.8.8.8", 1, true},
      {"8.8.8.8", 65535, true},       {"8.8.8.8", 0, false},         {"8.8.8.8", 65536, false},
      {"example.org", 4000, false},   {"203.0.113.9", 4000, false},  {"100.64.0.1", 4000, false},
      {"11.77.0.10", 4000, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_probeable(c.host, c.port, lan), c.probeable) << c.host << ":" << c.port;
}

TEST(CandidateTest, TargetsAreDistinctAndCapped) {
  Connector c;
  std::vector<std::string> remote = {"8.8.8.1:1", "8.8.8.1:1", "nonsense", "127.0.0.1:9"};
  for (int i = 2; i <= 15; ++i) remote.push_back("8.8.8." + std::to_string(i) + ":1");
  auto targets = c.acceptable_targets(remote);
  ASSERT_EQ(targets.size(), MAX_CANDIDATES);
  EXPECT_EQ(targets[0], (PeerAddress{"8.8.8.1", 1}));
  // The duplicate, the unparseable string and the loopback entry are dropped, and the order of the
  // rest is kept.
  EXPECT_EQ(targets[1], (PeerAddress{"8.8.8.2", 1}));
}

// A stand-in for the server's address discovery on loopback.
class Reflector {
 public:
  // The reflector binds an ephemeral loopback port and answers at most one request. Only a 20-byte
  // request gets a reply. The reply echoes the 16 bytes after the request's 4-byte prefix and
  // appends the address text.
  explicit Reflector(bool correct_token) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this, correct_token] {
      char buf[64];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n != 20) return;
      std::string reply = "QVR!" + std::string(buf + 4, 16) + "11.77.0.10:4242";
      // Byte 5 is the second echoed token byte, so the reply no longer carries the caller's token.
      if (!correct_token) reply[5] ^= 1;
      ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    });
  }
  // shutdown comes before join because the thread can still be blocked in recvfrom when no request
  // arrived.
  ~Reflector() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_;
  int port_;
  std::thread thread_;
};

TEST(GatherTest, TheServerObservedAddressJoinsTheLocalOnes) {
  const std::string token(16, 'k');
  {
    Reflector server(true);
    Connector c;
    auto candidates = c.gather("127.0.0.1", server.port(), token);
    ASSERT_TRUE(c.reflexive());
    EXPECT_EQ(*c.reflexive(), "11.77.0.10:4242");
    // The server-observed address is appended after the local candidates.
    EXPECT_EQ(candidates.back(), "11.77.0.10:4242");
  }
  {
    Reflector server(false);
    Connector c;
    auto candidates = c.gather("127.0.0.1", server.port(), token);
    EXPECT_FALSE(c.reflexive()) << "a reply with another token does not count";
    // With the mismatched reply ignored, the list equals what a server that cannot be resolved
    // yields: the local candidates only.
    EXPECT_EQ(candidates, c.gather("no-such-host.invalid", 7811, token));
  }
}

// Two machines on one private LAN, each in its own network namespace.
class PunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    a_ = lab_.add_host("a");
    b_ = lab_.add_host("b");
    lab_.link(a_, "10.77.0.1/24", b_, "10.77.0.2/24");
  }
  // Runs both sides at once; each announces the given candidates.
  std::pair<std::optional<PeerAddress>, std::optional<PeerAddress>> punch_both(
      const std::string& token_a, const std::string& token_b,
      std::optional<std::string> b_announces = std::nullopt, double timeout = 6.0) {
    // The promises pass each side's announced candidate across threads. theirs.get() blocks until
    // the other side has gathered.
    std::promise<std::string> cand_a, cand_b;
    auto side = [&](const std::string& ns, std::promise<std::string>& mine,
                    std::future<std::string> theirs, const std::string& token,
                    std::optional<std::string> announce) {
      std::optional<PeerAddress> won;
      test::NetLab::run_in(ns, [&] {
        Connector c;
        // With no server to ask, gather yields local candidates only, and at(0) throws if there
        // are none.
        auto local = c.gather("", 0, token);
        mine.set_value(announce ? *announce : local.at(0));
        won = c.punch({theirs.get()}, token, timeout);
        c.drain();
      });
      return won;
    };
    auto fa = std::async(std::launch::async, side, a_, std::ref(cand_a), cand_b.get_future(),
                         token_a, std::nullopt);
    auto fb = std::async(std::launch::async, side, b_, std::ref(cand_b), cand_a.get_future(),
                         token_b, b_announces);
    return {fa.get(), fb.get()};
  }

  test::NetLab lab_;
  std::string a_, b_;
};

TEST_F(PunchTest, BothSidesFindEachOther) {
  const std::string token(16, 't');
  auto [a_won, b_won] = punch_both(token, token);
  ASSERT_TRUE(a_won);
  ASSERT_TRUE(b_won);
  EXPECT_EQ(a_won->host, "10.77.0.2");
  EXPECT_EQ(b_won->host, "10.77.0.1");
}

TEST_F(PunchTest, APeerWinsFromAnAddressItNeverAnnounced) {
  const std::string token(16, 't');
  // b announces an address it does not have. a still wins with b's real address, because the
  // address that answered is what counts.
  auto [a_won, b_won] = punch_both(token, token, "10.77.0.99:4000");
  ASSERT_TRUE(a_won);
  EXPECT_EQ(a_won->host, "10.77.0.2");
}

TEST_F(PunchTest, PacketsOfAnotherCallAreIgnored) {
  // With tokens that differ, every probe is ignored; the one-second timeout keeps the failure
  // quick.
  auto [a_won, b_won] = punch_both(std::string(16, 't'), std::string(16, 'u'), std::nullopt, 1.0);
  EXPECT_FALSE(a_won);
  EXPECT_FALSE(b_won);
}

}  // namespace
}  // namespace qvr
