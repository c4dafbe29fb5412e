// Two devices in private networks behind masquerading routers, a real
// rendezvous server on the public segment between them: what punching finds
// through each kind of NAT, and the Link that runs over the path it leaves.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>

#include "qvr/base/config.h"
#include "qvr/net/natraversal.h"
#include "qvr/net/signaling.h"
#include "qvr/net/transport.h"
#include "support/natlab.h"
#include "support/rendezvous.h"

namespace qvr {
namespace {

using test::NatLab;
using test::NatMode;
using test::NetLab;

// Things arriving from other threads, taken in order of arrival.
template <class T>
class Inbox {
 public:
  void put(T item) {
    {
      std::lock_guard lock(mutex_);
      items_.push_back(std::move(item));
    }
    cv_.notify_all();
  }
  // The first item that matches, removed; nothing after the wait.
  template <class Pred>
  std::optional<T> take(Pred matches, double seconds = 15) {
    std::unique_lock lock(mutex_);
    std::optional<T> found;
    cv_.wait_for(lock, std::chrono::duration<double>(seconds), [&] {
      for (auto it = items_.begin(); it != items_.end(); ++it) {
        if (matches(*it)) {
          found = std::move(*it);
          items_.erase(it);
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<T> items_;
};

// One device in its private network: its signaling connection and the
// connector of its call, both opened inside the device's namespace.
struct Device {
  Device(const NatLab::Side& side, const NatLab& lab, const test::ServerProcess& server)
      : net(side),
        signaling(
            lab.server_address(), server.tcp_port(), [this](const Json& e) { events.put(e); }, true,
            true, server.fingerprint()) {
    NetLab::run_in(net.ns, [&] {
      signaling.start(std::nullopt);
      connector = std::make_unique<Connector>();
      candidates = connector->gather(lab.server_address(), server.udp_port(), "gather-token-16b");
    });
    auto registered = event("registered");
    if (registered) id = registered->value("id", "");
  }

  std::optional<Json> event(const std::string& type) {
    return events.take([&](const Json& e) { return e.value("t", "") == type; });
  }

  const NatLab::Side& net;
  Inbox<Json> events;
  SignalingClient signaling;
  std::unique_ptr<Connector> connector;
  std::vector<std::string> candidates;
  std::string id;
};

std::unique_ptr<Encap> direct_to(const PeerAddress& peer) {
  return std::make_unique<DirectEncap>(
      *Endpoint::parse(peer.host + ":" + std::to_string(peer.port)));
}

// A peer that knows nothing of finishing early: it probes and answers for its
// whole punch time and gives the address that answered first.
std::optional<Endpoint> punch_the_whole_time(int fd, const Endpoint& target,
                                             const std::string& token, double seconds) {
  const std::string probe = std::string(1, static_cast<char>(PUNCH)) + token;
  const std::string ack = std::string(1, static_cast<char>(PUNCH_ACK)) + token;
  auto send = [fd](const std::string& packet, const Endpoint& to) {
    const sockaddr_in sa = to.to_sockaddr();
    ::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&sa),
             sizeof sa);
  };
  std::optional<Endpoint> winner;
  const double start = monotonic_now();
  double last_round = -1;
  while (monotonic_now() - start < seconds) {
    if (monotonic_now() - last_round >= PROBE_INTERVAL) {
      send(probe, target);
      if (winner) send(ack, *winner);
      last_round = monotonic_now();
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) != 1) continue;
    char buf[2048];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 17 || std::string_view(buf + 1, 16) != token) continue;
    if (buf[0] == static_cast<char>(PUNCH))
      send(ack, Endpoint::from_sockaddr(from));
    else if (buf[0] != static_cast<char>(PUNCH_ACK))
      continue;
    if (!winner) winner = Endpoint::from_sockaddr(from);
  }
  return winner;
}

class NatLabTest : public ::testing::Test {
 protected:
  // The network, the server on its public segment, two registered devices
  // and a call from a to b that carried both candidate lists.
  void build(NatMode mode) {
    lab_ = std::make_unique<NatLab>(mode);
    server_ = std::make_unique<test::ServerProcess>(
        std::vector<std::string>{"--host", lab_->server_address()});
    bool started = false;
    NetLab::run_in(lab_->server_ns(), [&] { started = server_->start(); });
    ASSERT_TRUE(started) << server_->log();

    a_ = std::make_unique<Device>(lab_->a(), *lab_, *server_);
    b_ = std::make_unique<Device>(lab_->b(), *lab_, *server_);
    ASSERT_FALSE(a_->id.empty());
    ASSERT_FALSE(b_->id.empty());
    for (Device* d : {a_.get(), b_.get()}) {
      ASSERT_TRUE(d->connector->reflexive()) << "no address discovery through " << d->net.router;
      auto seen = parse_candidate(*d->connector->reflexive());
      ASSERT_TRUE(seen);
      EXPECT_EQ(seen->host, d->net.public_address) << "the server sees the router, not the device";
    }

    a_->signaling.send({{"t", "connect"}, {"to", b_->id}, {"cands", a_->candidates}});
    auto incoming = b_->event("incoming");
    ASSERT_TRUE(incoming);
    sid_ = incoming->value("sid", "");
    b_->signaling.send({{"t", "accept"}, {"sid", sid_}, {"cands", b_->candidates}});
    auto accepted = a_->event("accepted");
    ASSERT_TRUE(accepted);
    a_heard_ = (*accepted)["cands"].get<std::vector<std::string>>();
    b_heard_ = (*incoming)["cands"].get<std::vector<std::string>>();
  }

  // Both devices punch at once, each inside its own network.
  std::pair<std::optional<PeerAddress>, std::optional<PeerAddress>> punch_both(double timeout) {
    auto side = [&](Device& d, const std::vector<std::string>& heard) {
      std::optional<PeerAddress> won;
      NetLab::run_in(d.net.ns, [&] {
        won = d.connector->punch(heard, token_, timeout);
        d.connector->drain();
      });
      return won;
    };
    auto fa = std::async(std::launch::async, side, std::ref(*a_), std::cref(a_heard_));
    auto fb = std::async(std::launch::async, side, std::ref(*b_), std::cref(b_heard_));
    return {fa.get(), fb.get()};
  }

  // Links on the connectors' sockets: a initiates and starts first; b starts
  // once its encapsulation is ready. Both finish the handshake and a message
  // goes each way.
  void expect_link_works(std::unique_ptr<Encap> encap_a,
                         const std::function<std::unique_ptr<Encap>()>& encap_b) {
    Inbox<std::string> heard_a, heard_b;
    LinkCallbacks ca, cb;
    ca.on_message = [&](const std::string& m) { heard_a.put(m); };
    cb.on_message = [&](const std::string& m) { heard_b.put(m); };
    Link a(UdpSocket(a_->connector->release_socket()), std::move(encap_a), true, "pw", ca);
    a.start();
    auto encap = encap_b();
    ASSERT_TRUE(encap);
    Link b(UdpSocket(b_->connector->release_socket()), std::move(encap), false, "pw", cb);
    b.start();
    ASSERT_TRUE(a.wait_established(10)) << a.error().value_or("");
    ASSERT_TRUE(b.wait_established(10)) << b.error().value_or("");
    EXPECT_EQ(a.channel_binding(), b.channel_binding());
    ASSERT_TRUE(a.send_message("from a"));
    ASSERT_TRUE(b.send_message("from b"));
    auto any = [](const std::string&) { return true; };
    EXPECT_EQ(heard_b.take(any), "from a");
    EXPECT_EQ(heard_a.take(any), "from b");
  }

  void TearDown() override {
    if (HasFailure() && server_) std::cerr << server_->log();
  }

  std::unique_ptr<NatLab> lab_;
  std::unique_ptr<test::ServerProcess> server_;
  std::unique_ptr<Device> a_, b_;
  std::string sid_;
  std::vector<std::string> a_heard_, b_heard_;
  const std::string token_ = "nat-lab-session!";
};

TEST_F(NatLabTest, EndpointIndependentMappingGivesADirectPath) {
  ASSERT_NO_FATAL_FAILURE(build(NatMode::endpoint_independent));
  auto [a_won, b_won] = punch_both(PUNCH_TIMEOUT);
  ASSERT_TRUE(a_won);
  ASSERT_TRUE(b_won);
  // Each side reaches the other through the other's router, at the port the
  // server observed: the private candidates lead nowhere.
  EXPECT_EQ(*a_won, parse_candidate(*b_->connector->reflexive()));
  EXPECT_EQ(*b_won, parse_candidate(*a_->connector->reflexive()));
  EXPECT_EQ(a_won->host, lab_->b().public_address);
  EXPECT_EQ(b_won->host, lab_->a().public_address);

  expect_link_works(direct_to(*a_won), [&] { return direct_to(*b_won); });
}

TEST_F(NatLabTest, SymmetricMappingLeavesOnlyTheRelay) {
  ASSERT_NO_FATAL_FAILURE(build(NatMode::symmetric));
  auto [a_won, b_won] = punch_both(3.0);
  EXPECT_FALSE(a_won) << a_won->host << ":" << a_won->port;
  EXPECT_FALSE(b_won) << b_won->host << ":" << b_won->port;

  a_->signaling.send({{"t", "relay"}, {"sid", sid_}});
  std::unique_ptr<Encap> encaps[2];
  for (Device* d : {a_.get(), b_.get()}) {
    auto info = d->event("relay_info");
    ASSERT_TRUE(info);
    auto relay =
        Endpoint::parse(info->value("host", "") + ":" + std::to_string(info->value("port", 0)));
    ASSERT_TRUE(relay);
    const std::string hex = info->value("token", "");
    std::string token;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
      token += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    const int role = info->value("role", -1);
    ASSERT_EQ(role, d == a_.get() ? 0 : 1);
    encaps[role] = std::make_unique<RelayEncap>(*relay, token, static_cast<std::uint8_t>(role));
  }
  // The responder's Link stays silent until it hears a HELLO, so each side
  // binds its role with the bare header first, as the connection manager
  // does; the relay sees each device at the address its router chose.
  for (int role : {0, 1}) {
    const auto& header = static_cast<const RelayEncap&>(*encaps[role]).header();
    const sockaddr_in to = encaps[role]->addr().to_sockaddr();
    ::sendto((role == 0 ? a_ : b_)->connector->sock(), header.data(), header.size(), 0,
             reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
  EXPECT_TRUE(server_->wait_for_log("role 0 bound to " + lab_->a().public_address + ":"));
  EXPECT_TRUE(server_->wait_for_log("role 1 bound to " + lab_->b().public_address + ":"));
  expect_link_works(std::move(encaps[0]), [&] { return std::move(encaps[1]); });
}

TEST_F(NatLabTest, APeerThatProbesItsWholePunchTimeStillGetsItsLink) {
  ASSERT_NO_FATAL_FAILURE(build(NatMode::endpoint_independent));
  const auto a_public = Endpoint::parse(*a_->connector->reflexive());
  ASSERT_TRUE(a_public);
  auto old_peer = std::async(std::launch::async, [&] {
    auto won = punch_the_whole_time(b_->connector->sock(), *a_public, token_, PUNCH_TIMEOUT);
    b_->connector->drain();
    return won;
  });
  std::optional<PeerAddress> a_won;
  NetLab::run_in(a_->net.ns, [&] {
    a_won = a_->connector->punch(a_heard_, token_, PUNCH_TIMEOUT);
    a_->connector->drain();
  });
  ASSERT_TRUE(a_won);
  ASSERT_EQ(old_peer.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << "this side must have stopped while the peer still probes";
  // Our Link starts at once and meets the peer's probes and, seconds later,
  // the peer's Link.
  expect_link_works(direct_to(*a_won), [&]() -> std::unique_ptr<Encap> {
    auto b_won = old_peer.get();
    if (!b_won) return nullptr;
    EXPECT_EQ(b_won->to_string(), *a_->connector->reflexive());
    return std::make_unique<DirectEncap>(*b_won);
  });
}

}  // namespace
}  // namespace qvr
