// Links over real loopback sockets, directly, through an impairment relay,
// and through a relay encapsulation.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <chrono>
#include <condition_variable>
#include <random>
#include <thread>

#include "qvr/base/threads.h"
#include "qvr/net/transport.h"
#include "support/impairment_relay.h"

namespace qvr {
namespace {

using namespace std::chrono_literals;
using test::ImpairmentRelay;

// Everything one Link reports, waitable.
struct Recorder {
  // Guards every vector below. The callbacks fill them while the test reads them, and each add
  // notifies cv so a pending wait() re-checks its predicate.
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<StateEvent> states;
  std::vector<std::string> messages;
  // Indexed by channel as the callbacks fill it: 0 media, 1 camera, 2 audio. Each entry pairs the
  // frame id with its data.
  std::vector<std::pair<std::uint32_t, std::string>> frames[3];

  // With with_messages false, on_message stays unset, so the Link is built without a message
  // listener. The held-message tests below rely on that for side b.
  LinkCallbacks callbacks(bool with_messages = true) {
    LinkCallbacks c;
    if (with_messages) c.on_message = [this](const std::string& m) { add_message(m); };
    c.on_media = [this](std::uint32_t id, const std::string& d) { add_frame(0, id, d); };
    c.on_camera = [this](std::uint32_t id, const std::string& d) { add_frame(1, id, d); };
    c.on_audio = [this](std::uint32_t id, const std::string& d) { add_frame(2, id, d); };
    c.on_state = [this](const std::string& s, const std::string& d) {
      std::lock_guard lock(mutex);
      states.push_back({s, d});
      cv.notify_all();
    };
    return c;
  }
  void add_message(const std::string& m) {
    std::lock_guard lock(mutex);
    messages.push_back(m);
    cv.notify_all();
  }
  void add_frame(int channel, std::uint32_t id, const std::string& d) {
    std::lock_guard lock(mutex);
    frames[channel].emplace_back(id, d);
    cv.notify_all();
  }
  template <class Pred>
  bool wait(Pred pred, double seconds = 20) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, std::chrono::duration<double>(seconds), pred);
  }
  // True once any recorded event has this name, not only the latest one, so an earlier state still
  // counts after later ones follow it.
  bool wait_state(const std::string& state, double seconds = 20) {
    return wait(
        [&] {
          for (const auto& s : states) {
            if (s.state == state) return true;
          }
          return false;
        },
        seconds);
  }
  // Returns a copy of the first event with this name, taken under the lock, or nullopt when none
  // has been recorded yet.
  std::optional<StateEvent> state(const std::string& name) {
    std::lock_guard lock(mutex);
    for (const auto& s : states) {
      if (s.state == name) return s;
    }
    return std::nullopt;
  }
  std::size_t message_count() {
    std::lock_guard lock(mutex);
    return messages.size();
  }
};

// Two Links on loopback, optionally through an impairment relay.
struct LinkPair {
  // Members initialise in declaration order, so both sockets are bound before addr_a and addr_b
  // ask them for their endpoints.
  UdpSocket sock_a = UdpSocket::bind();
  UdpSocket sock_b = UdpSocket::bind();
  Endpoint addr_a = sock_a.local_endpoint();
  Endpoint addr_b = sock_b.local_endpoint();
  // Stays null for a direct pair; make() then points each Link straight at the other socket.
  std::unique_ptr<ImpairmentRelay> relay;
  Recorder rec_a, rec_b;
  std::unique_ptr<Link> a, b;

  // The relay is placed between addr_a and addr_b with the given impairment options; the Links are
  // only built later, in make().
  explicit LinkPair(bool impaired = false, ImpairmentRelay::Options options = {}) {
    if (impaired) relay = std::make_unique<ImpairmentRelay>(addr_a, addr_b, options);
  }
  // Moves both sockets into the Links, so it can run only once per pair. a is built with true and
  // plays initiator; b, built with false, is the responder.
  void make(std::string pw_a = "pw", std::string pw_b = "pw", LinkTimings timings = {},
            bool b_messages = true) {
    const Endpoint peer_of_a = relay ? relay->facing_a() : addr_b;
    const Endpoint peer_of_b = relay ? relay->facing_b() : addr_a;
    a = std::make_unique<Link>(std::move(sock_a), std::make_unique<DirectEncap>(peer_of_a), true,
                               pw_a, rec_a.callbacks(), timings);
    b = std::make_unique<Link>(std::move(sock_b), std::make_unique<DirectEncap>(peer_of_b), false,
                               pw_b, rec_b.callbacks(b_messages), timings);
  }
  // The responder starts first, so a's first handshake datagram finds b's Link already running.
  void start() {
    b->start();
    a->start();
  }
  bool connect() {
    start();
    // Each side gets up to 10 seconds, and b's wait starts only after a's returns.
    return a->wait_established(10) && b->wait_established(10);
  }
};

// For conditions nobody signals: polls until true or the deadline.
template <class Pred>
bool eventually(Pred pred, double seconds = 20) {
  // pred is evaluated once more after the final sleep before false is returned, so a condition met
  // during that sleep still counts.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The first byte is the record type as these tests read it; an empty datagram yields "" and
// matches no type.
std::string record_type_of(std::string_view d) { return d.empty() ? "" : std::string(1, d[0]); }

TEST(LinkHandshakeTest, SamePasswordConnectsDirectWithEqualBindings) {
  LinkPair p;
  p.make();
  // Before the handshake the binding is empty; after it, both sides hold the same 32 bytes.
  EXPECT_TRUE(p.a->channel_binding().empty());
  ASSERT_TRUE(p.connect());
  ASSERT_TRUE(p.rec_a.wait_state("connected"));
  ASSERT_TRUE(p.rec_b.wait_state("connected"));
  EXPECT_EQ(p.rec_a.state("connected")->detail, "direct");
  EXPECT_EQ(p.rec_b.state("connected")->detail, "direct");
  EXPECT_EQ(p.a->channel_binding().size(), 32u);
  EXPECT_EQ(p.a->channel_binding(), p.b->channel_binding());
  EXPECT_FALSE(p.a->error());

  p.a->close("bye now");
  ASSERT_TRUE(p.rec_a.wait_state("closed"));
  EXPECT_EQ(p.rec_a.state("closed")->detail, "bye now");
  // Once closed, sends are refused: send_message returns false and send_media returns -1.
  EXPECT_FALSE(p.a->send_message("late"));
  EXPECT_EQ(p.a->send_media("late"), -1);
}

TEST(LinkHandshakeTest, ConnectsThroughARelayEncapsulation) {
  test::TestRelayServer server;
  UdpSocket sa = UdpSocket::bind(), sb = UdpSocket::bind();
  const std::string token = "0123456789abcdef";
  // Both ends use the same token and differ only in slot, 0 for a and 1 for b.
  auto encap_a = std::make_unique<RelayEncap>(server.endpoint(), token, 0);
  auto encap_b = std::make_unique<RelayEncap>(server.endpoint(), token, 1);
  // Both bind their slot first, the way the connection manager does.
  for (int i = 0; i < 3; ++i) {
    // Only the bare header is sent from each socket, three rounds 50 ms apart, before any Link
    // owns the sockets.
    sa.send_to(server.endpoint(), encap_a->header());
    sb.send_to(server.endpoint(), encap_b->header());
    std::this_thread::sleep_for(50ms);
  }
  Recorder ra, rb;
  Link a(std::move(sa), std::move(encap_a), true, "pw", ra.callbacks());
  Link b(std::move(sb), std::move(encap_b), false, "pw", rb.callbacks());
  b.start();
  a.start();
  ASSERT_TRUE(a.wait_established(10));
  ASSERT_TRUE(ra.wait_state("connected"));
  ASSERT_TRUE(rb.wait_state("connected"));
  EXPECT_EQ(ra.state("connected")->detail, "relay");
  EXPECT_EQ(rb.state("connected")->detail, "relay");
  // The encapsulation itself reports relaying, matching the "relay" detail of the connected event.
  EXPECT_TRUE(a.encap().relayed());
  ASSERT_TRUE(a.send_message("through the relay"));
  ASSERT_TRUE(rb.wait([&] { return rb.messages.size() == 1; }));
  EXPECT_EQ(rb.messages[0], "through the relay");
}

TEST(LinkHandshakeTest, WrongPasswordFailsOnBothSidesWithTheSameReason) {
  LinkPair p;
  p.make("right", "wrong");
  p.start();
  EXPECT_FALSE(p.a->wait_established(10));
  for (Recorder* r : {&p.rec_a, &p.rec_b}) {
    ASSERT_TRUE(r->wait_state("closed"));
    ASSERT_TRUE(r->state("auth_failed"));
    EXPECT_EQ(r->state("auth_failed")->detail, "wrong password");
    EXPECT_EQ(r->state("closed")->detail, "wrong password");
    std::lock_guard lock(r->mutex);
    // front() being auth_failed means it was the very first state reported, so no "connected" came
    // before it.
    EXPECT_EQ(r->states.front().state, "auth_failed") << "auth_failed comes before closed";
  }
  EXPECT_EQ(p.a->error(), "wrong password");
  EXPECT_EQ(p.b->error(), "wrong password");
}

TEST(LinkHandshakeTest, EachHandshakePacketLostOnceIsMadeGood) {
  struct Case {
    int direction;
    char type;
    const char* name;
  };
  // Direction 0 is traffic from a to b and 1 from b to a, which matches HELLO and AUTH coming from
  // the initiator.
  for (const Case& c : {Case{0, 0x01, "HELLO"}, Case{1, 0x02, "HELLO_ACK"}, Case{0, 0x03, "AUTH"},
                        Case{1, 0x05, "AUTH_OK"}}) {
    SCOPED_TRACE(c.name);
    LinkPair p(true);
    auto dropped = std::make_shared<std::atomic<int>>(0);
    p.relay->set_filter([c, dropped](int direction, std::string_view d) {
      // The counter is bumped only for matching datagrams, because && stops early otherwise. So
      // only the first match is dropped, and every retransmission of it passes.
      return direction == c.direction && record_type_of(d) == std::string(1, c.type) &&
             dropped->fetch_add(1) == 0;
    });
    p.make();
    ASSERT_TRUE(p.connect());
    // At least one matching datagram was seen, proving the lost one was sent again rather than
    // never sent.
    EXPECT_EQ(dropped->load() >= 1, true);
    ASSERT_TRUE(p.a->send_message("after"));
    ASSERT_TRUE(p.rec_b.wait([&] { return p.rec_b.messages.size() == 1; }));
  }
}

TEST(LinkHandshakeTest, ResponderRelatchesOnlyAfterTheFirstInitiatorFellSilent) {
  UdpSocket initiator_sock = UdpSocket::bind();
  UdpSocket responder_sock = UdpSocket::bind();
  const Endpoint i_addr = initiator_sock.local_endpoint();
  const Endpoint r_addr = responder_sock.local_endpoint();
  Recorder rr, ri;
  Link responder(std::move(responder_sock), std::make_unique<DirectEncap>(i_addr), false, "pw",
                 rr.callbacks());
  responder.start();
  // A first initiator says HELLO once and vanishes.
  auto [ghost, ghost_msg] = spake2_start("pw", true);
  // A HELLO built by hand: the type byte, the SPAKE2 message, 16 bytes of 'n', then a fresh public
  // key.
  std::string hello = std::string(1, '\x01') + ghost_msg + std::string(16, 'n');
  hello += KeyPair().public_key();
  initiator_sock.send_to(r_addr, hello);
  // Its HELLO_ACK is the ghost's business, not the second initiator's.
  char sink[256];
  // Reads the responder's reply off the socket so the second Link never receives it. MSG_DONTWAIT
  // makes recv return at once instead of blocking while nothing has arrived.
  ASSERT_TRUE(
      eventually([&] { return ::recv(initiator_sock.fd(), sink, sizeof sink, MSG_DONTWAIT) > 0; }));
  // A second one from the same address keeps at it and wins after the grace.
  Link second(std::move(initiator_sock), std::make_unique<DirectEncap>(r_addr), true, "pw",
              ri.callbacks());
  second.start();
  ASSERT_TRUE(second.wait_established(10));
  ASSERT_TRUE(responder.wait_established(10));
  // Equal bindings show the responder finished its handshake with the second initiator, not with
  // state left from the ghost's HELLO.
  EXPECT_EQ(second.channel_binding(), responder.channel_binding());
}

TEST(LinkHandshakeTest, TimeOutsCloseTheLink) {
  LinkTimings quick;
  quick.handshake_timeout = 0.5;
  {
    // Nobody answers; a stranger's datagrams neither help nor keep it alive.
    UdpSocket sock = UdpSocket::bind();
    UdpSocket stranger = UdpSocket::bind();
    const Endpoint me = sock.local_endpoint();
    Recorder r;
    // Aimed at an address where no Link answers. As the responder, it only waits for a HELLO from
    // that address.
    Link lonely(std::move(sock), std::make_unique<DirectEncap>(*Endpoint::parse("127.0.0.1:9")),
                false, "pw", r.callbacks(), quick);
    lonely.start();
    auto [s, msg] = spake2_start("pw", true);
    for (int i = 0; i < 5; ++i) {
      // These HELLO-shaped datagrams come from another address, and the Link must still close on
      // its own handshake time-out.
      stranger.send_to(me, std::string(1, '\x01') + msg + std::string(48, 'x'));
    }
    ASSERT_TRUE(r.wait_state("closed"));
    EXPECT_EQ(r.state("closed")->detail, "handshake timed out");
    EXPECT_EQ(lonely.error(), "handshake timed out");
    EXPECT_FALSE(lonely.wait_established(1));
  }
  {
    LinkTimings t;
    t.peer_timeout = 0.6;
    t.keepalive_interval = 0.1;
    LinkPair p(true);
    p.make("pw", "pw", t);
    ASSERT_TRUE(p.connect());
    // After the connection is up, the relay drops everything both ways, so each side stops hearing
    // the other.
    p.relay->set_filter([](int, std::string_view) { return true; });
    // Datagrams from anywhere but the peer do not count as hearing from it.
    UdpSocket stranger = UdpSocket::bind();
    std::atomic<bool> stop{false};
    std::thread noise = start_thread("qvr-test-noise", [&] {
      while (!stop) {
        stranger.send_to(p.addr_b, std::string(1, '\x10') + std::string(40, 'n'));
        std::this_thread::sleep_for(20ms);
      }
    });
    const bool closed = p.rec_b.wait_state("closed");
    // The thread is stopped and joined before the asserts. An ASSERT failure returns from the
    // test, and the thread must not outlive stranger and p, which it uses by reference.
    stop = true;
    join_thread(noise);
    ASSERT_TRUE(closed);
    ASSERT_TRUE(p.rec_a.wait_state("closed"));
    EXPECT_EQ(p.rec_a.state("closed")->detail, "peer timed out");
    EXPECT_EQ(p.rec_b.state("closed")->detail, "peer timed out");
  }
}

TEST(LinkHandshakeTest, EmptyAuthFailClosesAsRejectedByPeer) {
  LinkPair p(true);
  p.relay->set_filter([](int, std::string_view) { return true; });  // the peers never meet
  p.make();
  p.start();
  // A lone AUTH_FAIL byte with an empty reason, injected toward a while nothing else gets through.
  // a reports that as "rejected by peer".
  p.relay->inject(1, std::string(1, '\x04'));
  ASSERT_TRUE(p.rec_a.wait_state("closed"));
  EXPECT_EQ(p.rec_a.state("auth_failed")->detail, "rejected by peer");
  EXPECT_EQ(p.rec_a.state("closed")->detail, "rejected by peer");
}

// A wrong password is a guess only where the proof was checked; the same
// words in a peer's AUTH_FAIL cost the sender nothing and prove nothing.
TEST(LinkHandshakeTest, OnlyTheSideThatCheckedTheProofFoundAMismatch) {
  struct Case {
    const char* name;
    bool injected;  // else the two sides use different passwords
    bool a_mismatch, b_mismatch;
  };
  const Case cases[] = {
      {"different passwords", false, false, true},
      {"an AUTH_FAIL that says so", true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LinkPair p(true);
    // When injecting, the relay drops all real traffic, so the forged AUTH_FAIL is the only
    // failure b can see.
    if (c.injected) p.relay->set_filter([](int, std::string_view) { return true; });
    p.make("right", c.injected ? "right" : "wrong");
    p.start();
    if (c.injected) p.relay->inject(0, std::string("\x04wrong password"));
    ASSERT_TRUE(p.rec_b.wait_state("closed"));
    EXPECT_EQ(p.b->error(), "wrong password");
    // In the injected case a never hears anything and stays open, so only b is waited on.
    if (!c.injected) {
      ASSERT_TRUE(p.rec_a.wait_state("closed"));
      EXPECT_EQ(p.a->error(), "wrong password");
    }
    // With different passwords only b, the responder, reports a mismatch; a closes with the same
    // reason without one.
    EXPECT_EQ(p.a->password_mismatch(), c.a_mismatch);
    EXPECT_EQ(p.b->password_mismatch(), c.b_mismatch);
  }
}

TEST(LinkChannelTest, OrderedDeliveryUnderLossReorderingAndDuplication) {
  ImpairmentRelay::Options bad;
  bad.seed = 42;
  bad.drop = 0.10;
  bad.duplicate = 0.05;
  bad.reorder = 0.10;
  // Seed 42 makes the impairment repeat: 10% dropped, 5% duplicated, 10% reordered, 2 ms delay.
  bad.delay = 0.002;
  LinkPair p(true, bad);
  p.make();
  ASSERT_TRUE(p.connect());
  std::mt19937 rng(7);
  std::vector<std::string> sent_ab, sent_ba;
  for (int i = 0; i < 120; ++i) {
    // The first draw picks the branch, so about one in three messages gets up to 20000 bytes and
    // the rest up to 1500.
    const std::size_t size = rng() % 3 == 0 ? rng() % 20000 : rng() % 1500;
    std::string m(size, '\0');
    for (auto& ch : m) ch = static_cast<char>(rng());
    // The index prefix makes every message distinct, so a duplicate or a reordering shows up in
    // the vector comparison.
    m.insert(0, std::to_string(i) + ":");
    sent_ab.push_back(m);
    ASSERT_TRUE(p.a->send_message(m));
    if (i % 3 == 0) {
      sent_ba.push_back("reply " + std::to_string(i));
      ASSERT_TRUE(p.b->send_message(sent_ba.back()));
    }
  }
  ASSERT_TRUE(p.rec_b.wait([&] { return p.rec_b.messages.size() >= sent_ab.size(); }, 60));
  ASSERT_TRUE(p.rec_a.wait([&] { return p.rec_a.messages.size() >= sent_ba.size(); }, 60));
  std::this_thread::sleep_for(200ms);  // nothing extra may follow
  // Exact equality after the pause shows no message was lost, repeated or delivered out of order
  // on either side.
  EXPECT_EQ(p.rec_b.messages, sent_ab);
  EXPECT_EQ(p.rec_a.messages, sent_ba);
  EXPECT_GT(p.a->retransmissions(), 0u);
  // backlog reaching zero means every message sent by a was finally acknowledged.
  ASSERT_TRUE(eventually([&] { return p.a->backlog() == 0; }, 30));
}

TEST(LinkChannelTest, NoMoreThanTheWindowIsAdmittedWithoutAcknowledgements) {
  LinkPair p(true);
  p.make();
  ASSERT_TRUE(p.connect());
  // The receiver takes everything but its ACKs never arrive: 256
  // single-fragment messages are admitted, the rest wait in the queue.
  p.relay->set_filter([](int direction, std::string_view) { return direction == 1; });
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(p.a->send_message("w" + std::to_string(i)));
  ASSERT_TRUE(p.rec_b.wait([&] { return p.rec_b.messages.size() == MAX_INFLIGHT_FRAGS; }));
  std::this_thread::sleep_for(400ms);  // retransmissions come and go
  EXPECT_EQ(p.rec_b.message_count(), MAX_INFLIGHT_FRAGS);
  // All 300 still count as backlog, because none was acknowledged, including those b already
  // delivered.
  EXPECT_EQ(p.a->backlog(), 300u);
  // An empty filter lets everything through again, so the acknowledgements resume and the queued
  // messages follow.
  p.relay->set_filter({});
  ASSERT_TRUE(p.rec_b.wait([&] { return p.rec_b.messages.size() == 300; }));
  EXPECT_EQ(p.rec_b.messages.back(), "w299");
  ASSERT_TRUE(eventually([&] { return p.a->backlog() == 0; }));
}

// A peer that answers pings but acknowledges nothing: what it makes us queue
// is bounded, and the Link closes once nothing was acknowledged for its time-out.
TEST(LinkChannelTest, APeerThatNeverAcknowledgesCannotMakeUsQueueForGood) {
  LinkTimings t;
  t.peer_timeout = 1.5;
  t.keepalive_interval = 0.1;
  LinkPair p(true);
  p.make("pw", "pw", t);
  ASSERT_TRUE(p.connect());
  // An ACK travels alone in the smallest record; pings and pongs are larger.
  constexpr std::size_t ack_datagram = 1 + RECORD_OVERHEAD + ACK_FRAME_LEN;
  p.relay->set_filter(
      [](int direction, std::string_view d) { return direction == 1 && d.size() == ack_datagram; });
  const std::string mib(1024 * 1024, 'q');
  std::size_t accepted = 0;
  while (accepted < 80 && p.a->send_message(mib)) ++accepted;
  EXPECT_EQ(accepted, MAX_QUEUED_BYTES / mib.size());
  ASSERT_TRUE(p.rec_a.wait_state("closed"));
  // Pongs keep arriving, so this close comes from unacknowledged data, not from a silent peer.
  EXPECT_EQ(p.rec_a.state("closed")->detail, "the peer stopped acknowledging");
}

TEST(LinkChannelTest, UnreliableFramesArriveWholeOnTheirOwnChannel) {
  LinkPair p;
  p.make();
  ASSERT_TRUE(p.connect());
  const std::string big(300 * 1024, 'v');  // paced: 256 fragments
  // The return value is the frame id; ids count per channel, so camera and audio also start at 0.
  EXPECT_EQ(p.a->send_media(big), 0);
  EXPECT_EQ(p.a->send_media("small"), 1);
  // An empty camera frame is still sent, and it arrives with empty data.
  EXPECT_EQ(p.a->send_camera(""), 0);
  EXPECT_EQ(p.a->send_audio("pcm"), 0);
  ASSERT_TRUE(p.rec_b.wait([&] {
    return p.rec_b.frames[0].size() == 2 && p.rec_b.frames[1].size() == 1 &&
           p.rec_b.frames[2].size() == 1;
  }));
  EXPECT_EQ(p.rec_b.frames[0][0], std::make_pair(0u, big));
  EXPECT_EQ(p.rec_b.frames[0][1].second, "small");
  EXPECT_EQ(p.rec_b.frames[1][0].second, "");
  EXPECT_EQ(p.rec_b.frames[2][0].second, "pcm");
}

TEST(LinkChannelTest, OversizedSendsAreRefusedAtTheSender) {
  LinkPair p;
  p.make();
  ASSERT_TRUE(p.connect());
  const std::string too_big(MAX_RELIABLE_MESSAGE + 1, 'x');
  EXPECT_FALSE(p.a->send_message(too_big));
  EXPECT_EQ(p.a->send_media(too_big), -1);
  // A zero backlog shows the refused message was never queued.
  EXPECT_EQ(p.a->backlog(), 0u);
  // The largest message the receiver takes goes through.
  const std::string largest(MAX_RELIABLE_MESSAGE, 'y');
  ASSERT_TRUE(p.a->send_message(largest));
  // Up to 30 seconds are allowed, since the largest message spans many fragments.
  ASSERT_TRUE(p.rec_b.wait([&] { return p.rec_b.messages.size() == 1; }, 30));
  EXPECT_EQ(p.rec_b.messages[0], largest);
}

TEST(LinkChannelTest, HeldMessagesAreHandedOverInOrderOnActivation) {
  Recorder session;  // outlives the Link that calls it
  LinkPair p;
  p.make("pw", "pw", {}, /*b_messages=*/false);
  ASSERT_TRUE(p.connect());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(p.a->send_message("held " + std::to_string(i)));
  // Acknowledged means held at the receiver.
  ASSERT_TRUE(eventually([&] { return p.a->backlog() == 0; }));
  // With false, message delivery stays off. The empty result shows b had no state transitions
  // without a listener, because make() gave it a state callback.
  auto events = p.b->attach_callbacks(session.callbacks(), false);
  EXPECT_TRUE(events.empty()) << "b had a state callback from the start";
  EXPECT_EQ(session.message_count(), 0u);
  p.b->activate_message_callback();
  // Read without waiting: activate_message_callback has handed all three held messages over, in
  // order, by the time it returns.
  EXPECT_EQ(session.messages, (std::vector<std::string>{"held 0", "held 1", "held 2"}));
  ASSERT_TRUE(p.a->send_message("live"));
  ASSERT_TRUE(session.wait([&] { return session.messages.size() == 4; }));
  EXPECT_EQ(session.messages.back(), "live");
}

TEST(LinkChannelTest, ActivationWhileMessagesStreamInKeepsOrderAndOneCallbackAtATime) {
  // Declared before p, so they outlive the Links that call into them.
  std::mutex mutex;
  std::vector<int> seen;
  std::atomic<int> inside{0}, most_inside{0};
  LinkCallbacks session;
  session.on_message = [&](const std::string& m) {
    const int now_inside = ++inside;
    most_inside = std::max(most_inside.load(), now_inside);
    // The pause widens the window in which a second callback could overlap this one and be caught
    // by most_inside.
    std::this_thread::sleep_for(std::chrono::microseconds(500));  // a slow session
    {
      std::lock_guard lock(mutex);
      seen.push_back(std::stoi(m));
    }
    --inside;
  };
  LinkPair p;
  p.make("pw", "pw", {}, false);
  ASSERT_TRUE(p.connect());
  constexpr int HELD = 40, TOTAL = 240;
  for (int i = 0; i < HELD; ++i) ASSERT_TRUE(p.a->send_message(std::to_string(i)));
  ASSERT_TRUE(eventually([&] { return p.a->backlog() == 0; }));
  // Live messages keep coming while the held ones are handed over.
  std::thread sender = start_thread("qvr-test-send", [&] {
    for (int i = HELD; i < TOTAL; ++i) {
      p.a->send_message(std::to_string(i));
      std::this_thread::sleep_for(std::chrono::microseconds(1500));
    }
  });
  // With true, delivery starts at once while the sender thread is still streaming messages 40 to
  // 239.
  p.b->attach_callbacks(session, true);
  join_thread(sender);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return seen.size() == TOTAL;
  }));
  std::vector<int> expected(TOTAL);
  for (int i = 0; i < TOTAL; ++i) expected[i] = i;
  std::lock_guard lock(mutex);
  EXPECT_EQ(seen, expected);
  // A peak of 1 shows no two message callbacks ever ran at the same time, across held and live
  // deliveries.
  EXPECT_EQ(most_inside.load(), 1);
  EXPECT_FALSE(p.b->closed());
}

TEST(LinkChannelTest, AFullStartupQueueClosesInsteadOfLosingMessages) {
  LinkPair p;
  p.make("pw", "pw", {}, false);
  ASSERT_TRUE(p.connect());
  // The loop runs MAX_PRE_CALLBACK_MESSAGES + 1 times, one more than the startup queue takes while
  // b has no message listener.
  for (std::size_t i = 0; i <= MAX_PRE_CALLBACK_MESSAGES; ++i) {
    ASSERT_TRUE(p.a->send_message("m" + std::to_string(i)));
  }
  ASSERT_TRUE(p.rec_b.wait_state("closed"));
  EXPECT_EQ(p.rec_b.state("closed")->detail, REASON_PRE_SESSION_OVERFLOW);
}

TEST(LinkChannelTest, TransitionsWithoutAListenerAreGivenToTheAttachingSession) {
  Recorder session, late;  // outlive the Links that call them
  UdpSocket sa = UdpSocket::bind(), sb = UdpSocket::bind();
  const Endpoint ea = sa.local_endpoint(), eb = sb.local_endpoint();
  // Built without callbacks, so their transitions are kept for whoever attaches later.
  Link a(std::move(sa), std::make_unique<DirectEncap>(eb), true, "pw");
  Link b(std::move(sb), std::make_unique<DirectEncap>(ea), false, "pw");
  b.start();
  a.start();
  ASSERT_TRUE(a.wait_established(10));
  ASSERT_TRUE(b.wait_established(10));
  auto events = a.attach_callbacks(session.callbacks(), true);
  EXPECT_EQ(events, (std::vector<StateEvent>{{"connected", "direct"}}));
  // A second attach gets nothing, because the kept transitions were handed out once.
  EXPECT_TRUE(a.attach_callbacks(session.callbacks(), true).empty()) << "given once";

  b.close("gone before anyone listened");
  EXPECT_EQ(b.attach_callbacks(late.callbacks(), false),
            (std::vector<StateEvent>{{"connected", "direct"},
                                     {"closed", "gone before anyone listened"}}));
}

TEST(LinkChannelTest, RoundTripTimeIsMeasured) {
  LinkTimings t;
  // Frequent keepalives give the round-trip measurement an early sample.
  t.keepalive_interval = 0.05;
  LinkPair p;
  p.make("pw", "pw", t);
  ASSERT_TRUE(p.connect());
  // A positive rtt() is taken as the sign that a measurement was made.
  ASSERT_TRUE(eventually([&] { return p.a->rtt() > 0; }, 10));
  EXPECT_LT(p.a->rtt(), 5.0);
}

TEST(LinkHostileInputTest, GarbageNeverHurtsAnEstablishedLink) {
  LinkPair p(true);
  p.make();
  ASSERT_TRUE(p.connect());
  UdpSocket stranger = UdpSocket::bind();
  std::mt19937 rng(3);
  std::vector<std::string> garbage = {
      "",
      std::string(1, '\x10'),
      std::string("\x10") + std::string(23, '\0'),
      std::string("\x10") + std::string(2000, '\xff'),
      std::string("\x04") + "forged failure",  // AUTH_FAIL after establishment
      std::string("\x01") + std::string(81, 'h'),
      std::string("\x02") + std::string(81, 'h'),
      std::string("\x03") + std::string(32, 'a'),
      std::string("\x05") + std::string(32, 'a'),
      std::string("\x20") + std::string(16, 'p'),
      std::string(65000, '\x10'),
  };
  for (int i = 0; i < 200; ++i) {
    std::string g(rng() % 1500, '\0');
    for (auto& c : g) c = static_cast<char>(rng());
    garbage.push_back(g);
  }
  for (const auto& g : garbage) {
    // Through the relay, the garbage arrives from the peer's own address, in both directions, and
    // the stranger also sends it straight to b.
    p.relay->inject(0, g);  // from the peer's own address
    p.relay->inject(1, g);
    stranger.send_to(p.addr_b, g);
  }
  ASSERT_TRUE(p.a->send_message("still fine"));
  ASSERT_TRUE(p.b->send_message("here too"));
  // Exactly one message on each side shows the garbage produced no delivered message.
  ASSERT_TRUE(p.rec_b.wait([&] { return p.rec_b.messages.size() == 1; }));
  ASSERT_TRUE(p.rec_a.wait([&] { return p.rec_a.messages.size() == 1; }));
  EXPECT_FALSE(p.a->closed());
  EXPECT_FALSE(p.b->closed());
}

}  // namespace
}  // namespace qvr
