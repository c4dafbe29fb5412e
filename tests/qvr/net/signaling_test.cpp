/*
 * Tests SignalingClient against real rendezvous server processes and a scripted plain TCP peer.
 * Events records every event the client delivers and lets a test wait for the n-th of a type. The
 * checks cover registration and reclaiming an ID after a loss, certificate pinning and first-use
 * trust, trying several servers in turn, oversized frames, silent and mute servers, refused
 * connections, and signing a register nonce with a device key. Each client is started after its
 * timings and callbacks are set, and a new attempt follows every failure except a pin mismatch.
 */
#include "qvr/net/signaling.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <thread>

#include "qvr/base/encoding.h"
#include "qvr/net/registration.h"
#include "support/redis.h"
#include "support/rendezvous.h"

namespace qvr {
namespace {

using namespace std::chrono_literals;

// Every event the client delivered, with a way to wait for one.
class Events {
 public:
  // The handler runs on the client's thread. It appends under the lock, then wakes every waiter.
  SignalingClient::EventHandler handler() {
    return [this](const Json& e) {
      {
        std::lock_guard lock(mutex_);
        seen_.push_back(e);
      }
      cv_.notify_all();
    };
  }
  // The n-th event of this type (1-based), waiting for it.
  std::optional<Json> wait(const std::string& type, int n = 1,
                           std::chrono::milliseconds timeout = 20s) {
    std::unique_lock lock(mutex_);
    std::optional<Json> found;
    cv_.wait_for(lock, timeout, [&] {
      int count = 0;
      for (const auto& e : seen_)
        if (e["t"] == type && ++count == n) {
          found = e;
          return true;
        }
      return false;
    });
    return found;
  }
  // Counts what has arrived so far without waiting.
  int count(const std::string& type) {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const auto& e : seen_) n += e["t"] == type;
    return n;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Json> seen_;
};

class SignalingTest : public ::testing::Test {
 protected:
  void start_server(std::vector<std::string> extra = {}) {
    server_ = std::make_unique<test::ServerProcess>(std::move(extra));
    ASSERT_TRUE(server_->start());
  }
  std::unique_ptr<test::ServerProcess> server_;
  Events events_;
};

TEST_F(SignalingTest, RegistersAndAsksForTheGrantedIdAfterALoss) {
  // The server drops connections that stay quiet for a second.
  start_server({"--idle-seconds", "1"});
  SignalingClient client("127.0.0.1", server_->tcp_port(), events_.handler(), true, true,
                         server_->fingerprint());
  // The client is expected to stay quiet past the server's one-second idle limit, so the server
  // drops it and the reconnect path runs.
  client.set_timings(0.2, 20);
  // send fails while there is no connection yet.
  EXPECT_FALSE(client.send({{"t", "ping"}, {"ts", 1}})) << "nothing to send on before connecting";
  client.start(std::nullopt);
  auto first = events_.wait("registered");
  ASSERT_TRUE(first);
  const std::string granted = (*first)["id"];
  EXPECT_TRUE(client.connected());

  auto lost = events_.wait("_disconnected");
  ASSERT_TRUE(lost);
  EXPECT_EQ((*lost)["reason"], "connection lost");
  auto again = events_.wait("registered", 2);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["id"], granted);
  // After the loss the client reconnects and asks for the ID it was granted, and it gets that ID
  // back unchanged.
  EXPECT_EQ((*again)["reassigned"], false);

  // An ID asked for explicitly wins over the granted one at the next connection.
  client.want_id("481203977");
  auto third = events_.wait("registered", 3);
  ASSERT_TRUE(third);
  EXPECT_EQ((*third)["id"], "481203977");
  client.stop();
}

TEST_F(SignalingTest, AWrongPinHaltsBeforeAnyByteIsSent) {
  start_server();
  // A pin of 64 'a' cannot match the server's fingerprint.
  SignalingClient client("127.0.0.1", server_->tcp_port(), events_.handler(), true, true,
                         std::string(64, 'a'));
  client.set_timings(0.1, 20);
  client.start(std::nullopt);
  ASSERT_TRUE(events_.wait("_tls_error"));
  EXPECT_FALSE(events_.wait("_connected", 1, 500ms));
  // A pin mismatch halts the client: it makes no retry, and the server never logs a registration.
  EXPECT_EQ(events_.count("_tls_error"), 1) << "no further attempts";
  EXPECT_EQ(server_->log().find("registered"), std::string::npos);
}

TEST_F(SignalingTest, FirstUseTrustLearnsThePin) {
  start_server();
  // No pin is given, so the client learns one from the first server it meets.
  SignalingClient client("127.0.0.1", server_->tcp_port(), events_.handler(), true, false, "");
  std::string learned;
  std::mutex m;
  client.set_on_pin_learned([&](const std::string& host, const std::string& fp) {
    std::lock_guard lock(m);
    EXPECT_EQ(host, "127.0.0.1");
    learned = fp;
  });
  client.start(std::nullopt);
  ASSERT_TRUE(events_.wait("registered"));
  std::lock_guard lock(m);
  // The learned pin is the server's fingerprint and becomes the client's own.
  EXPECT_EQ(learned, server_->fingerprint());
  EXPECT_EQ(client.fingerprint(), server_->fingerprint());
}

TEST(ServerHostsTest, ACommaListNamesEachServerOnce) {
  struct Case {
    const char* setting;
    std::vector<std::string> hosts;
  };
  for (const Case& c : std::vector<Case>{
           {"rv.example", {"rv.example"}},
           {"a.example,b.example", {"a.example", "b.example"}},
           {" a.example , b.example ,", {"a.example", "b.example"}},
           {",,", {}},
           {"", {}},
       })
    EXPECT_EQ(server_hosts(c.setting), c.hosts) << c.setting;
}

// Servers of one deployment on one port at several loopback addresses, each
// with a certificate of its own: the client tries them in order, moves on
// when one fails, and trusts each with its own pin.
TEST_F(SignalingTest, SeveralServersAreTriedInOrderEachWithItsOwnPin) {
  // One free port is shared by both servers, which listen on different loopback addresses.
  const std::string port = std::to_string(test::free_tcp_port());
  std::vector<std::unique_ptr<test::ServerProcess>> servers;
  for (const char* host : {"127.0.0.2", "127.0.0.3"}) {
    servers.push_back(
        std::make_unique<test::ServerProcess>(std::vector<std::string>{"--host", host, "--tcp", port}));
    ASSERT_TRUE(servers.back()->start()) << servers.back()->log();
  }
  ASSERT_NE(servers[0]->fingerprint(), servers[1]->fingerprint());
  // Nobody listens on the first.
  SignalingClient client("127.0.0.4, 127.0.0.2,127.0.0.3", std::stoi(port), events_.handler(),
                         true, false, "");
  client.set_timings(0.2, 20);
  std::mutex m;
  std::vector<std::pair<std::string, std::string>> learned;
  client.set_on_pin_learned([&](const std::string& host, const std::string& fp) {
    std::lock_guard lock(m);
    learned.emplace_back(host, fp);
  });
  client.start(std::nullopt);
  auto first = events_.wait("registered");
  ASSERT_TRUE(first);
  EXPECT_EQ(events_.count("_disconnected"), 1) << "one failed attempt before the second server";
  EXPECT_TRUE(servers[0]->wait_for_log("online from"));

  // Stopping the first server makes the client move on to the next host in the list.
  servers[0]->stop();
  auto second = events_.wait("registered", 2);
  ASSERT_TRUE(second);
  EXPECT_TRUE(servers[1]->wait_for_log("online from"));
  std::lock_guard lock(m);
  ASSERT_EQ(learned.size(), 2u);
  // Each host's pin is learned separately and in connection order.
  EXPECT_EQ(learned[0], std::make_pair(std::string("127.0.0.2"), servers[0]->fingerprint()));
  EXPECT_EQ(learned[1], std::make_pair(std::string("127.0.0.3"), servers[1]->fingerprint()));
}

// A plain TCP peer of our own that writes whatever the test tells it to.
class FakeServer {
 public:
  // The fake server listens on an ephemeral loopback port and serves one connection at a time. It
  // sends the reply once, then reads until the client hangs up, appending everything it receives.
  explicit FakeServer(std::string reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(fd_, 8);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        // accept fails once the destructor shuts the socket down, which ends the thread.
        if (c < 0) return;
        ++accepted_;
        ::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
        // Stay until the client hangs up, as a server would.
        char sink[256];
        ssize_t n;
        while ((n = ::recv(c, sink, sizeof sink, 0)) > 0) {
          std::lock_guard lock(mutex_);
          received_.append(sink, static_cast<size_t>(n));
          arrived_.notify_all();
        }
        ::close(c);
      }
    });
  }
  ~FakeServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  // The counter is polled every 10 ms for up to 20 seconds.
  bool wait_accepted(int n) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (accepted_ < n && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    return accepted_ >= n;
  }

  // The first frame a client sent, waiting for it.
  std::optional<Json> first_frame(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    auto whole = [&] {
      if (received_.size() < 4) return false;
      const auto* b = reinterpret_cast<const unsigned char*>(received_.data());
      return received_.size() >=
             4 + ((size_t{b[0]} << 24) | (size_t{b[1]} << 16) | (size_t{b[2]} << 8) | b[3]);
    };
    if (!arrived_.wait_for(lock, timeout, whole)) return std::nullopt;
    const auto* b = reinterpret_cast<const unsigned char*>(received_.data());
    size_t length = (size_t{b[0]} << 24) | (size_t{b[1]} << 16) | (size_t{b[2]} << 8) | b[3];
    return parse_json(std::string_view(received_).substr(4, length));
  }

 private:
  std::atomic<int> accepted_{0};
  std::string reply_;
  int fd_, port_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::string received_;
};

TEST_F(SignalingTest, AnOversizedFrameEndsTheConnectionAndItIsTriedAgain) {
  const std::string good = to_wire_json({{"t", "pong"}, {"ts", 1}});
  // A valid pong frame is followed by a length header the client must refuse, so the pong arrives
  // before the disconnect.
  std::string reply = test::frame_of(good) + std::string("\x00\x10\x00\x01", 4);  // 1,048,577
  FakeServer fake(reply);
  SignalingClient client("127.0.0.1", fake.port(), events_.handler(), false);
  client.set_timings(0.1, 20);
  client.start(std::nullopt);
  ASSERT_TRUE(events_.wait("pong"));
  ASSERT_TRUE(events_.wait("_disconnected"));
  // A second _connected shows the client tried again after the oversized frame.
  EXPECT_TRUE(events_.wait("_connected", 2)) << "a new attempt follows";
}

TEST_F(SignalingTest, AServerThatFallsSilentIsNoticed) {
  FakeServer silent("");  // accepts, reads, never answers a ping
  SignalingClient client("127.0.0.1", silent.port(), events_.handler(), false);
  // Both timings are short, so the unanswered keepalive is noticed well within the 30-second wait.
  client.set_timings(0.1, 0.1);
  client.start(std::nullopt);
  ASSERT_TRUE(events_.wait("_connected"));
  auto lost = events_.wait("_disconnected", 1, 30s);
  ASSERT_TRUE(lost);
  EXPECT_EQ((*lost)["reason"], "connection lost");
}

TEST_F(SignalingTest, AHandshakeThatNeverAnswersEndsAndStoppingDoesNotWaitForIt) {
  FakeServer mute("");  // takes the connection, never says a word of TLS
  {
    Events first;
    auto client = std::make_unique<SignalingClient>("127.0.0.1", mute.port(), first.handler(),
                                                    true, false, "");
    client->start(std::nullopt);
    ASSERT_TRUE(mute.wait_accepted(1));
    // What quitting and "Save and reconnect" do: stop, and join the thread.
    auto gone = std::async(std::launch::async, [&] { client.reset(); });
    // Destroying the client must finish within 5 seconds even though its TLS handshake is still
    // waiting.
    EXPECT_EQ(gone.wait_for(5s), std::future_status::ready);
  }
  // Left alone, the client gives up on it and tries again.
  SignalingClient client("127.0.0.1", mute.port(), events_.handler(), true, false, "");
  client.set_timings(0.1, 20);
  client.start(std::nullopt);
  auto lost = events_.wait("_disconnected", 1, 30s);
  ASSERT_TRUE(lost);
  // The loss reason names the handshake timeout.
  EXPECT_NE((*lost)["reason"].get<std::string>().find("timed out"), std::string::npos) << *lost;
  // Three accepts are the first client's one connection plus the second client's first attempt and
  // its retry.
  EXPECT_TRUE(mute.wait_accepted(3)) << "a new attempt follows";
}

TEST_F(SignalingTest, AServerThatIsDownIsRetried) {
  int port;
  {
    // The listener closes at the end of the block, so its port refuses connections afterwards.
    FakeServer gone("");
    port = gone.port();
  }
  SignalingClient client("127.0.0.1", port, events_.handler(), false);
  client.set_timings(0.05, 20);
  client.start(std::nullopt);
  auto second = events_.wait("_disconnected", 2);
  ASSERT_TRUE(second);
  EXPECT_NE((*second)["reason"].get<std::string>().find("refused"), std::string::npos);
  // Two refused attempts and no connection show the client keeps retrying a server that is down.
  EXPECT_EQ(events_.count("_connected"), 0);
}

RegisterSigner signer_of(const test::TestDeviceKey& key) {
  // The signer captures the key by reference, so the key must outlive the client that uses it.
  return [&key](std::string_view message) {
    return RegisterProof{key.public_key(), key.sign(message)};
  };
}

TEST_F(SignalingTest, RegisterSignsOnlyANonceTheServerSentInTheRightForm) {
  test::TestDeviceKey key;
  const std::string nonce = make_register_nonce();
  auto challenge = [](const Json& value) {
    return test::frame_of(to_wire_json({{"t", "challenge"}, {"nonce", value}}));
  };
  struct Case {
    std::string greeting;
    bool proves;
  } cases[] = {
      {challenge(nonce), true},
      // A server that sends none: the client registers as before, a little later.
      {"", false},
      // A server must not choose what the key signs.
      {challenge("quelvar wants this signed, 32 c"), false},
      {challenge(Json::array({nonce})), false},
  };
  for (const auto& c : cases) {
    FakeServer fake(c.greeting);
    Events events;
    SignalingClient client("127.0.0.1", fake.port(), events.handler(), false);
    client.set_register_signer(signer_of(key));
    client.start("481203977");
    // The register message is the first frame the client sends on this connection.
    auto sent = fake.first_frame(10s);
    ASSERT_TRUE(sent) << c.greeting;
    EXPECT_EQ((*sent)["t"], "register");
    EXPECT_EQ((*sent)["id"], "481203977");
    EXPECT_EQ(sent->contains("pubkey"), c.proves) << to_wire_json(*sent);
    EXPECT_EQ(sent->contains("sig"), c.proves) << to_wire_json(*sent);
    if (c.proves) {
      EXPECT_EQ((*sent)["pubkey"], base64_encode(key.public_key()));
      auto sig = base64_decode(sent->value("sig", ""));
      ASSERT_TRUE(sig);
      // The signature covers register_proof_message over the nonce and the requested ID, not the
      // raw nonce.
      EXPECT_TRUE(
          verify_ed25519(key.public_key(), *sig, register_proof_message(nonce, "481203977")));
    }
    // The challenge is handled inside the client and never reaches the event handler.
    EXPECT_EQ(events.count("challenge"), 0) << "the nonce is the client's own business";
    client.stop();
  }
}

TEST_F(SignalingTest, TheDeviceKeyKeepsItsIdWhileTheDeviceIsAway) {
  start_server();
  test::TestDeviceKey key;
  SignalingClient client("127.0.0.1", server_->tcp_port(), events_.handler(), true, true,
                         server_->fingerprint());
  client.set_register_signer(signer_of(key));
  client.start(std::nullopt);
  auto first = events_.wait("registered");
  ASSERT_TRUE(first);
  const std::string id = (*first)["id"];
  ASSERT_TRUE(server_->wait_for_log("device " + id + " bound to device key"));
  client.stop();
  ASSERT_TRUE(server_->wait_for_log("device " + id + " went offline"));

  test::SignalClient stranger(server_->tcp_port(), server_->fingerprint());
  // While the key holds the ID, a client without that key asking for the same ID gets another one.
  EXPECT_NE(stranger.register_id(id), id);
  // Reclaiming on a live connection proves the key as well.
  client.start("111111111");
  ASSERT_TRUE(events_.wait("registered", 2));
  // The client first registers under another ID, then reclaims the bound ID on the live
  // connection, which proves the key again.
  ASSERT_TRUE(client.register_now(id));
  auto back = events_.wait("registered", 3);
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)["id"], id);
  EXPECT_EQ((*back)["reassigned"], false);
  client.stop();
}

}  // namespace
}  // namespace qvr
