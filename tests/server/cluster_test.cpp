// Several rendezvous server nodes sharing one directory in a real Redis: real
// server processes, real TLS with one certificate for all nodes, real UDP.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "qvr/net/signaling.h"
#include "support/redis.h"
#include "support/rendezvous.h"
#include "support/temp_dir.h"

namespace qvr {
namespace {

using namespace std::chrono_literals;
using test::RedisProcess;
using test::ServerProcess;
using test::SignalClient;
using test::TestDeviceKey;
using qvr::SignalingClient;

class Udp {
 public:
  Udp() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at);
  }
  ~Udp() { ::close(fd_); }
  void send(int port, const std::string& data) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  std::optional<std::string> receive(std::chrono::milliseconds timeout = 2s) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    char buf[2048];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n < 0 ? std::nullopt : std::optional<std::string>(std::string(buf, static_cast<size_t>(n)));
  }

 private:
  int fd_;
};

std::string token_bytes(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

class ClusterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(redis_.start());
    for (int i = 0; i < 2; ++i) add_node();
  }
  void TearDown() override {
    if (HasFailure())
      for (auto& node : nodes_)
        if (node) std::cerr << "---- node log\n" << node->log();
  }
  // One more node on the same Redis, with the certificate the others use.
  ServerProcess& add_node(std::vector<std::string> extra = {}) {
    extra.insert(extra.end(), {"--cluster", redis_.url()});
    nodes_.push_back(std::make_unique<ServerProcess>(extra, certs_.path()));
    EXPECT_TRUE(nodes_.back()->start()) << nodes_.back()->log();
    // Ready when it has reached Redis and listens on its channel.
    EXPECT_TRUE(nodes_.back()->wait_for_log("cluster messages link", 10s)) << nodes_.back()->log();
    return *nodes_.back();
  }
  std::unique_ptr<SignalClient> client(int node, const std::string& source = "127.0.0.1") {
    return std::make_unique<SignalClient>(nodes_[node]->tcp_port(), nodes_[node]->fingerprint(),
                                          source);
  }
  // Registration is answered once the node has synchronised with Redis, so
  // the first one on a fresh node may take a moment.
  std::string register_on(SignalClient& c, const Json& wanted = nullptr) {
    c.send({{"t", "register"}, {"id", wanted}});
    auto reply = c.wait_for("registered", 10s);
    return reply ? reply->value("id", "") : "";
  }

  struct Call {
    std::unique_ptr<SignalClient> caller, callee;
    std::string caller_id, callee_id, sid;
  };
  Call place_call(int caller_node, int callee_node) {
    Call c{client(caller_node), client(callee_node), "", "", ""};
    c.caller_id = register_on(*c.caller);
    c.callee_id = register_on(*c.callee);
    c.caller->send({{"t", "connect"}, {"to", c.callee_id}, {"cands", {"192.0.2.1:4000"}}});
    Json incoming = c.callee->expect("incoming");
    c.sid = incoming.value("sid", "");
    EXPECT_EQ(incoming["from"], c.caller_id);
    EXPECT_EQ(incoming["cands"], Json::array({"192.0.2.1:4000"}));
    Json calling = c.caller->expect("calling");
    EXPECT_EQ(calling["sid"], c.sid);
    EXPECT_EQ(calling["to"], c.callee_id);
    return c;
  }
  // Both parties ask nothing more: the relay of the callee's node carries a
  // datagram each way between two UDP sockets.
  struct Relayed {
    Udp caller, callee;
    int port = 0;
    std::string token;
  };
  void relay(Call& c, Relayed& r, int callee_node) {
    c.caller->send({{"t", "relay"}, {"sid", c.sid}});
    Json to_caller = c.caller->expect("relay_info");
    Json to_callee = c.callee->expect("relay_info");
    EXPECT_EQ(to_caller["token"], to_callee["token"]);
    EXPECT_EQ(to_caller["role"], 0);
    EXPECT_EQ(to_callee["role"], 1);
    // The relay of the node that holds the callee, whichever node asked.
    EXPECT_EQ(to_caller["port"], nodes_[callee_node]->udp_port());
    EXPECT_EQ(to_caller["host"], "127.0.0.1");
    r.port = to_caller.value("port", 0);
    r.token = token_bytes(to_caller.value("token", ""));
    r.caller.send(r.port, "QVRR" + r.token + std::string(1, '\0') + "hello");
    r.callee.send(r.port, "QVRR" + r.token + std::string(1, '\1') + "hi");
    EXPECT_EQ(r.caller.receive(), "QVRPhi");
  }
  static void expect_forwarded(Relayed& r, const std::string& payload) {
    r.caller.send(r.port, "QVRR" + r.token + std::string(1, '\0') + payload);
    EXPECT_EQ(r.callee.receive(), "QVRP" + payload);
  }

  RedisProcess redis_;
  test::TempDir certs_;
  std::vector<std::unique_ptr<ServerProcess>> nodes_;
};

TEST_F(ClusterTest, CallsBetweenNodesGoThroughInBothDirectionsAndEndCleanly) {
  struct Case {
    int caller_node, callee_node;
  };
  // Same node and across, either way.
  for (Case k : {Case{0, 0}, Case{0, 1}, Case{1, 0}}) {
    SCOPED_TRACE(testing::Message() << "caller on node " << k.caller_node << ", callee on node "
                                    << k.callee_node);
    Call c = place_call(k.caller_node, k.callee_node);
    c.callee->send({{"t", "accept"}, {"sid", c.sid}, {"cands", {"198.51.100.2:5000"}}});
    Json accepted = c.caller->expect("accepted");
    EXPECT_EQ(accepted["cands"], Json::array({"198.51.100.2:5000"}));
    // Extra candidates, in order, both ways.
    for (int i = 0; i < 3; ++i)
      c.caller->send({{"t", "cands"}, {"sid", c.sid}, {"cands", {"10.0.0." + std::to_string(i) + ":1"}}});
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(c.callee->expect("cands")["cands"], Json::array({"10.0.0." + std::to_string(i) + ":1"}));
    c.callee->send({{"t", "cands"}, {"sid", c.sid}, {"cands", {"10.1.1.1:2"}}});
    EXPECT_EQ(c.caller->expect("cands")["cands"], Json::array({"10.1.1.1:2"}));

    Relayed r;
    relay(c, r, k.callee_node);
    expect_forwarded(r, "payload");
    c.caller->send({{"t", "bye"}, {"sid", c.sid}});
    EXPECT_EQ(c.callee->expect("peer_gone")["sid"], c.sid);
    // The slot went with the call.
    r.caller.send(r.port, "QVRR" + r.token + std::string(1, '\0') + "late");
    EXPECT_EQ(r.callee.receive(500ms), std::nullopt);
  }
}

TEST_F(ClusterTest, CrossNodeRefusalsRejectsAndDisconnectsReachTheOtherSide) {
  // An ID nobody holds, on any node.
  auto lone = client(0);
  register_on(*lone);
  lone->send({{"t", "connect"}, {"to", "999999999"}});
  EXPECT_EQ(lone->expect("call_failed")["reason"], "device is offline");

  Call rejected = place_call(0, 1);
  rejected.callee->send({{"t", "reject"}, {"sid", rejected.sid}});
  EXPECT_EQ(rejected.caller->expect("rejected")["reason"], "declined");

  // A disconnect on either side ends the call for the other.
  Call caller_leaves = place_call(0, 1);
  caller_leaves.caller->close();
  EXPECT_EQ(caller_leaves.callee->expect("peer_gone")["sid"], caller_leaves.sid);
  Call callee_leaves = place_call(1, 0);
  callee_leaves.callee->close();
  EXPECT_EQ(callee_leaves.caller->expect("peer_gone")["sid"], callee_leaves.sid);

  // A device that moved from the node where it was last called to the
  // caller's own node is found there.
  {
    auto moving = client(1);
    std::string moving_id = register_on(*moving);
    auto caller = client(0);
    std::string caller_id = register_on(*caller);
    caller->send({{"t", "connect"}, {"to", moving_id}});
    EXPECT_TRUE(moving->wait_for("incoming"));
    moving->close();
    ASSERT_TRUE(nodes_[1]->wait_for_log("device " + moving_id + " went offline"));
    auto moved = client(0);
    EXPECT_EQ(register_on(*moved, moving_id), moving_id);
    caller->send({{"t", "connect"}, {"to", moving_id}});
    EXPECT_EQ(moved->expect("incoming")["from"], caller_id);
  }

  // A device that went offline on the other node is offline everywhere.
  auto caller = client(0), callee = client(1);
  register_on(*caller);
  std::string callee_id = register_on(*callee);
  callee->close();
  ASSERT_TRUE(nodes_[1]->wait_for_log("device " + callee_id + " went offline"));
  caller->send({{"t", "connect"}, {"to", callee_id}});
  EXPECT_EQ(caller->expect("call_failed")["reason"], "device is offline");
}

TEST_F(ClusterTest, AnIdIsHeldOnceAcrossNodesAndABoundIdOnlyByItsKey) {
  auto first = client(0);
  std::string id = register_on(*first);
  auto second = client(1);
  second->send({{"t", "register"}, {"id", id}});
  Json reply = second->expect("registered");
  EXPECT_NE(reply["id"], id);
  EXPECT_EQ(reply["reassigned"], true);

  // A device that proved its key on one node...
  TestDeviceKey key, other_key;
  auto owner = client(0);
  std::string bound = owner->register_id(nullptr, key);
  owner->close();
  ASSERT_TRUE(nodes_[0]->wait_for_log("device " + bound + " went offline"));
  // ...keeps its ID on every other: neither a bare claim nor another key takes it.
  auto stranger = client(1);
  stranger->send({{"t", "register"}, {"id", bound}});
  EXPECT_NE(stranger->expect("registered")["id"], bound);
  auto impostor = client(1);
  EXPECT_NE(impostor->register_id(bound, other_key), bound);
  auto back = client(1);
  EXPECT_EQ(back->register_id(bound, key), bound);
}

TEST_F(ClusterTest, TwentyConnectionsPerAddressAcrossTheNodes) {
  std::vector<std::unique_ptr<SignalClient>> open;
  for (int i = 0; i < 20; ++i) {
    open.push_back(client(i % 2, "127.0.0.9"));
    ASSERT_FALSE(register_on(*open.back()).empty());
  }
  // Closed during or right after its handshake, on either node.
  auto refused = [&](int node) {
    try {
      return client(node, "127.0.0.9")->closed_by_server(5s);
    } catch (const std::exception&) {
      return true;
    }
  };
  for (int node = 0; node < 2; ++node) EXPECT_TRUE(refused(node)) << "node " << node;
  EXPECT_TRUE(nodes_[1]->wait_for_log("already 20 connections from that address"));
  // One closes: the next one is taken again.
  open.front()->close();
  ASSERT_TRUE(nodes_[0]->wait_for_log("went offline"));
  bool admitted = false;
  for (int tries = 0; tries < 50 && !admitted; ++tries) {
    try {
      auto again = client(1, "127.0.0.9");
      admitted = !register_on(*again).empty();
    } catch (const std::exception&) {
    }
    if (!admitted) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(admitted) << "the freed place was never given again";
}

TEST_F(ClusterTest, KilledNodesClientsMoveAndRelayedSessionsElsewhereContinue) {
  add_node();
  // A relayed session between nodes 1 and 2 that must outlive node 0...
  Call survivor = place_call(1, 2);
  Relayed kept;
  relay(survivor, kept, 2);
  // ...and a relayed call whose caller is on node 0, relayed by node 1.
  Call broken = place_call(0, 1);
  Relayed orphan;
  relay(broken, orphan, 1);
  auto moving = client(0);
  std::string moving_id = register_on(*moving);

  ::kill(nodes_[0]->pid(), SIGKILL);
  nodes_[0]->wait_exit();
  EXPECT_TRUE(broken.callee->wait_for("peer_gone", 10s));
  expect_forwarded(kept, "still here");
  // The signaling of its peers is gone, the relay slot is not.
  expect_forwarded(orphan, "and here");

  // The dead node's client reconnects elsewhere and gets its ID at once.
  auto moved = client(2);
  moved->send({{"t", "register"}, {"id", moving_id}});
  Json reply = moved->expect("registered");
  EXPECT_EQ(reply["id"], moving_id);
  EXPECT_EQ(reply["reassigned"], false);
  auto caller = client(1);
  std::string caller_id = register_on(*caller);
  caller->send({{"t", "connect"}, {"to", moving_id}});
  EXPECT_EQ(moved->expect("incoming")["from"], caller_id);
  EXPECT_EQ(caller->expect("calling")["to"], moving_id);
}

// The real client with both nodes in its server_host: when its node dies it
// moves to the other, gets its ID back at once and can be called there.
TEST_F(ClusterTest, TheClientMovesToAnotherNodeAndKeepsItsId) {
  const std::string port = std::to_string(test::free_tcp_port());
  int first = static_cast<int>(nodes_.size());
  add_node({"--host", "127.0.0.2", "--tcp", port});
  add_node({"--host", "127.0.0.3", "--tcp", port});
  std::mutex m;
  std::condition_variable changed;
  std::vector<Json> events;
  SignalingClient client("127.0.0.2,127.0.0.3", std::stoi(port),
                         [&](const Json& e) {
                           std::lock_guard lock(m);
                           events.push_back(e);
                           changed.notify_all();
                         },
                         true, true, nodes_[first]->fingerprint());
  client.set_timings(0.2, 20);
  auto wait_for = [&](const std::string& type, int n) {
    std::unique_lock lock(m);
    std::optional<Json> found;
    changed.wait_for(lock, 20s, [&] {
      int seen = 0;
      for (const auto& e : events)
        if (e["t"] == type && ++seen == n) found = e;
      return found.has_value();
    });
    return found;
  };
  client.start(std::nullopt);
  auto registered = wait_for("registered", 1);
  ASSERT_TRUE(registered);
  const std::string id = registered->value("id", "");

  // Called once there, so node 0 remembers where the device was.
  auto caller = this->client(0);
  register_on(*caller);
  caller->send({{"t", "connect"}, {"to", id}});
  EXPECT_TRUE(wait_for("incoming", 1));
  EXPECT_TRUE(caller->wait_for("calling"));

  ::kill(nodes_[first]->pid(), SIGKILL);
  auto again = wait_for("registered", 2);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["id"], id);
  EXPECT_EQ((*again)["reassigned"], false);
  caller->send({{"t", "connect"}, {"to", id}});
  EXPECT_TRUE(wait_for("incoming", 2));
  EXPECT_TRUE(caller->wait_for("calling"));
  client.stop();
}

TEST_F(ClusterTest, NodesStateTheirConnectionsAgainAfterRedisRestarts) {
  TestDeviceKey key;
  auto a = client(0), b = client(1);
  std::string a_id = a->register_id(nullptr, key);
  std::string b_id = register_on(*b);
  auto e = client(1);
  std::string e_id = register_on(*e);
  redis_.stop();
  ASSERT_TRUE(nodes_[0]->wait_for_log("link to " + redis_.url() + " is down"));
  ASSERT_TRUE(nodes_[1]->wait_for_log("link to " + redis_.url() + " is down"));
  // Meanwhile: a registration waits for the directory; a call between two
  // devices on one node still goes through; one across nodes cannot.
  auto c = client(1);
  c->send({{"t", "register"}, {"id", nullptr}});
  e->send({{"t", "connect"}, {"to", b_id}});
  EXPECT_EQ(b->expect("incoming")["from"], e_id);
  EXPECT_EQ(e->expect("calling")["to"], b_id);
  a->send({{"t", "connect"}, {"to", b_id}});
  EXPECT_EQ(a->expect("call_failed")["reason"], "the server is busy");
  EXPECT_EQ(c->receive(300ms), std::nullopt);
  ASSERT_TRUE(redis_.start());
  ASSERT_TRUE(nodes_[0]->wait_for_log("is back", 15s));
  ASSERT_TRUE(nodes_[1]->wait_for_log("is back", 15s));
  EXPECT_TRUE(c->wait_for("registered", 10s));

  // The IDs are held again, by their nodes...
  auto thief = client(1);
  thief->send({{"t", "register"}, {"id", a_id}});
  EXPECT_EQ(thief->expect("registered", 10s)["reassigned"], true);
  // ...the binding is stated again by the device that proved it...
  std::string bound_again;
  for (int tries = 0; tries < 50 && bound_again.empty(); ++tries) {
    bound_again = redis_.cli("GET qvr:key:" + a_id);
    if (bound_again.size() < 10) {
      bound_again.clear();
      std::this_thread::sleep_for(100ms);
    }
  }
  EXPECT_FALSE(bound_again.empty());
  // ...and calls across nodes work again.
  a->send({{"t", "connect"}, {"to", b_id}});
  Json incoming = b->expect("incoming", 10s);
  EXPECT_EQ(incoming["from"], a_id);
  EXPECT_EQ(a->expect("calling")["to"], b_id);
}

}  // namespace
}  // namespace qvr
