// The rendezvous server as its clients meet it: a real process, real TLS and
// real UDP on loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <thread>

#include "qvr/base/atomicfile.h"
#include "qvr/base/encoding.h"
#include "qvr/base/threads.h"
#include "support/process.h"
#include "support/rendezvous.h"

namespace qvr {
namespace {

using namespace std::chrono_literals;
using test::ServerProcess;
using test::SignalClient;
using test::TestDeviceKey;

class RendezvousTest : public ::testing::Test {
 protected:
  // extra holds additional command-line flags. Tests that need them call start again after SetUp,
  // which replaces server_ with a new process object. An ASSERT inside this void helper returns
  // only from start, not from the test, so a failed start still lets the test body run.
  void start(std::vector<std::string> extra = {}) {
    server_ = std::make_unique<ServerProcess>(std::move(extra));
    ASSERT_TRUE(server_->start()) << server_->log();
  }
  void SetUp() override { start(); }
  void TearDown() override {
    // The server log is printed only when the test has failed, so passing runs stay quiet.
    if (HasFailure() && server_) std::cerr << server_->log();
  }
  // source is the loopback address the client connects from. Varying it across 127.x.y.z lets
  // tests reach the server from many addresses and exercise the per-address limits.
  std::unique_ptr<SignalClient> client(const std::string& source = "127.0.0.1") {
    return std::make_unique<SignalClient>(server_->tcp_port(), server_->fingerprint(), source);
  }
  // A registered pair and a call placed from the first to the second.
  struct CallSetup {
    // Both clients stay connected for as long as the CallSetup lives; the test keeps talking
    // through them after place_call returns.
    std::unique_ptr<SignalClient> caller, callee;
    std::string caller_id, callee_id, sid;
  };
  // Registers two fresh clients and has the first send connect with the given candidates. Then
  // checks both sides: the callee's incoming must name the caller, and the caller's calling must
  // echo the same sid and the callee's ID. The sid is read from incoming and is empty if that
  // field is absent.
  CallSetup place_call(const Json& cands = Json::array({"192.0.2.1:4000"})) {
    CallSetup s{client(), client(), "", "", ""};
    s.caller_id = s.caller->register_id();
    s.callee_id = s.callee->register_id();
    s.caller->send({{"t", "connect"}, {"to", s.callee_id}, {"cands", cands}});
    Json incoming = s.callee->expect("incoming");
    s.sid = incoming.value("sid", "");
    EXPECT_EQ(incoming["from"], s.caller_id);
    Json calling = s.caller->expect("calling");
    EXPECT_EQ(calling["sid"], s.sid);
    EXPECT_EQ(calling["to"], s.callee_id);
    return s;
  }

  std::unique_ptr<ServerProcess> server_;
};

TEST_F(RendezvousTest, RegistrationKeepsValidFreeIdsAndReassignsTheRest) {
  // Only a nine-digit string without a leading zero is kept. A leading zero, eight digits, ten
  // digits, a number instead of a string, a letter, an array and null all get a fresh ID.
  struct Case {
    Json wanted;
    bool keeps;
  } cases[] = {
      {"481203977", true}, {nullptr, false},     {"012345678", false}, {"12345678", false},
      {"1234567890", false}, {481203978, false}, {"48120397a", false}, {Json::array(), false},
  };
  for (const auto& c : cases) {
    auto a = client();
    a->send({{"t", "register"}, {"id", c.wanted}});
    Json reply = a->expect("registered");
    std::string id = reply.value("id", "");
    // reassigned must be the exact opposite of keeps. udp_port must equal the server's UDP port,
    // so the registered client learns where to send its probes.
    EXPECT_EQ(reply["reassigned"], !c.keeps) << c.wanted;
    EXPECT_EQ(reply["udp_port"], server_->udp_port());
    if (c.keeps) {
      EXPECT_EQ(id, c.wanted);
    }
    // Whatever ID comes back, kept or fresh, must have the same form: nine digits, the first not
    // zero.
    ASSERT_EQ(id.size(), 9u);
    EXPECT_NE(id[0], '0');
    EXPECT_EQ(id.find_first_not_of("0123456789"), std::string::npos);
  }
}

TEST_F(RendezvousTest, HeldIdIsReassignedAndReleasedOnlyByItsHolder) {
  auto first = client();
  auto second = client();
  // register_id with an argument returns the ID the server granted, so equality means the request
  // was honoured.
  ASSERT_EQ(first->register_id("111111111"), "111111111");
  second->send({{"t", "register"}, {"id", "111111111"}});
  Json reply = second->expect("registered");
  EXPECT_NE(reply["id"], "111111111");
  EXPECT_EQ(reply["reassigned"], true);

  // Asking again for its own ID keeps it; moving to another frees the first.
  first->send({{"t", "register"}, {"id", "111111111"}});
  EXPECT_EQ(first->expect("registered")["reassigned"], false);
  // Moving the first client to 222222222 releases 111111111, which is why the second client's
  // retry below gets it without reassignment.
  EXPECT_EQ(first->register_id("222222222"), "222222222");
  second->send({{"t", "register"}, {"id", "111111111"}});
  reply = second->expect("registered");
  EXPECT_EQ(reply["id"], "111111111");
  EXPECT_EQ(reply["reassigned"], false);
  EXPECT_TRUE(server_->wait_for_log("device 111111111 online from 127.0.0.1:"));
}

TEST_F(RendezvousTest, SilentHolderLosesItsIdToANewConnection) {
  // Restarts with a 0.5 s silence threshold. The old holder sends nothing after registering, so
  // after the 700 ms sleep below it counts as silent.
  start({"--stale-seconds", "0.5"});
  auto old_holder = client();
  auto newcomer = client();
  ASSERT_EQ(old_holder->register_id("333333333"), "333333333");
  newcomer->send({{"t", "register"}, {"id", "333333333"}});
  // Within the silence the holder counts as alive: a fresh ID for the newcomer.
  EXPECT_EQ(newcomer->expect("registered")["reassigned"], true);

  std::this_thread::sleep_for(700ms);
  newcomer->send({{"t", "register"}, {"id", "333333333"}});
  Json reply = newcomer->expect("registered");
  EXPECT_EQ(reply["id"], "333333333");
  EXPECT_EQ(reply["reassigned"], false);
  // Handing the ID over also closes the old holder's connection.
  EXPECT_TRUE(old_holder->closed_by_server());
  EXPECT_TRUE(server_->wait_for_log("device 333333333: previous connection from 127.0.0.1:"));
  EXPECT_TRUE(server_->wait_for_log("- handing the ID to the new connection"));
  // The evicted connection's end does not take the ID offline.
  auto caller = client();
  std::string caller_id = caller->register_id();
  caller->send({{"t", "connect"}, {"to", "333333333"}});
  caller->expect("calling");
  EXPECT_EQ(newcomer->expect("incoming")["from"], caller_id);
}

TEST_F(RendezvousTest, EveryCallFailureReason) {
  auto unregistered = client();
  // A connection that has not registered cannot place calls. 481203977 is never registered in this
  // test.
  unregistered->send({{"t", "connect"}, {"to", "481203977"}});
  EXPECT_EQ(unregistered->expect("call_failed")["reason"], "not registered");

  auto a = client();
  std::string own = a->register_id();
  struct Case {
    Json to;
    const char* reason;
  } cases[] = {
      {"12345", "invalid id"},        {nullptr, "invalid id"},   {123456789, "invalid id"},
      {own, "cannot connect to yourself"}, {own == "999999999" ? "999999998" : "999999999", "device is offline"},
  };
  for (const auto& c : cases) {
    a->send({{"t", "connect"}, {"to", c.to}, {"cands", Json::array()}});
    EXPECT_EQ(a->expect("call_failed")["reason"], c.reason) << c.to;
  }

  // A device may be party to eight calls, as caller or callee.
  auto b = client();
  std::string b_id = b->register_id();
  // Eight calls from a to b are all placed; the ninth is refused on a's count.
  for (int i = 0; i < 8; ++i) {
    a->send({{"t", "connect"}, {"to", b_id}});
    a->expect("calling");
    b->expect("incoming");
  }
  a->send({{"t", "connect"}, {"to", b_id}});
  EXPECT_EQ(a->expect("call_failed")["reason"], "too many sessions from this device");
  // The share is the caller's: a device with eight calls can still be called.
  auto c = client();
  c->register_id();
  c->send({{"t", "connect"}, {"to", b_id}});
  c->expect("calling");
}

TEST_F(RendezvousTest, ServerIsBusyAtFiveHundredCalls) {
  // 125 devices, each party to eight calls: 500 calls in all. Spread over
  // several source addresses because one address may hold only 20.
  std::vector<std::unique_ptr<SignalClient>> devices;
  std::vector<std::string> ids;
  for (int i = 0; i < 126; ++i) {
    devices.push_back(client("127.0.1." + std::to_string(1 + i / 20)));
    ids.push_back(devices.back()->register_id());
  }
  int placed = 0;
  // Each of the first 125 devices calls the next four in a ring, (i + k) % 125. That makes every
  // device caller in four calls and callee in four, and 125 × 4 = 500 calls in all. Device 124,
  // for example, calls devices 0, 1, 2 and 3.
  for (int i = 0; i < 125 && placed < 500; ++i)
    for (int k = 1; k <= 4 && placed < 500; ++k) {
      devices[i]->send({{"t", "connect"}, {"to", ids[(i + k) % 125]}});
      // The ASSERT stops at the first call left unanswered, with i and k naming it.
      ASSERT_TRUE(devices[i]->wait_for("calling")) << i << " " << k;
      ++placed;
    }
  // Device 125 has placed no calls, so its refusal can only come from the server-wide total of
  // 500. Its reply is awaited for up to 10 s.
  devices[125]->send({{"t", "connect"}, {"to", ids[0]}});
  EXPECT_EQ(devices[125]->expect("call_failed", 10s)["reason"], "the server is busy");
}

TEST_F(RendezvousTest, CallIsAcceptedAndCarriesCandidatesRelayAndBye) {
  // The caller offers two candidates. The callee's accept carries its own list, which must reach
  // the caller unchanged.
  CallSetup s = place_call(Json::array({"192.0.2.1:4000", "10.0.0.2:4000"}));
  s.callee->send({{"t", "accept"}, {"sid", s.sid}, {"cands", {"198.51.100.7:5000"}}});
  Json accepted = s.caller->expect("accepted");
  EXPECT_EQ(accepted["sid"], s.sid);
  EXPECT_EQ(accepted["cands"], Json::array({"198.51.100.7:5000"}));

  s.caller->send({{"t", "cands"}, {"sid", s.sid}, {"cands", {"203.0.113.9:7"}}});
  EXPECT_EQ(s.callee->expect("cands")["cands"], Json::array({"203.0.113.9:7"}));
  // A cands value that is not an array reaches the other party as an empty array.
  s.callee->send({{"t", "cands"}, {"sid", s.sid}, {"cands", "not a list"}});
  EXPECT_EQ(s.caller->expect("cands")["cands"], Json::array());

  // Outsiders cannot touch the call: their messages change nothing.
  auto outsider = client();
  outsider->register_id();
  // The outsider sends each of the five session messages for a sid it is not part of. The two log
  // lines checked next show that its cands and bye were seen and refused.
  for (const char* t : {"accept", "reject", "cands", "relay", "bye"})
    outsider->send({{"t", t}, {"sid", s.sid}, {"cands", Json::array()}});
  EXPECT_TRUE(server_->wait_for_log("sent candidates for a session it is not part of"));
  EXPECT_TRUE(server_->wait_for_log("tried to end a session it is not part of"));
  // The caller may not accept its own call either.
  s.caller->send({{"t", "accept"}, {"sid", s.sid}});

  // Either party may ask for the relay, and both receive relay_info with the same token: role 0
  // goes to the caller and role 1 to the callee. The token is 32 hex characters, which token_bytes
  // turns into 16 bytes.
  s.callee->send({{"t", "relay"}, {"sid", s.sid}});
  Json to_caller = s.caller->expect("relay_info");
  Json to_callee = s.callee->expect("relay_info");
  EXPECT_EQ(to_caller["role"], 0);
  EXPECT_EQ(to_callee["role"], 1);
  EXPECT_EQ(to_caller["token"], to_callee["token"]);
  EXPECT_EQ(to_caller["token"].get<std::string>().size(), 32u);
  EXPECT_EQ(to_caller["host"], "127.0.0.1");
  EXPECT_EQ(to_caller["port"], server_->udp_port());
  // A second relay request for the same call mints nothing new; both parties get the first token
  // again.
  s.caller->send({{"t", "relay"}, {"sid", s.sid}});
  EXPECT_EQ(s.caller->expect("relay_info")["token"], to_caller["token"]);
  EXPECT_EQ(s.callee->expect("relay_info")["token"], to_caller["token"]);

  s.caller->send({{"t", "bye"}, {"sid", s.sid}});
  EXPECT_EQ(s.callee->expect("peer_gone")["sid"], s.sid);
  // The call is gone: a second bye and a late relay request draw nothing.
  s.callee->send({{"t", "bye"}, {"sid", s.sid}});
  s.callee->send({{"t", "relay"}, {"sid", s.sid}});
  s.caller->send({{"t", "ping"}, {"ts", 1}});
  EXPECT_EQ(s.caller->expect("pong")["ts"], 1);
  EXPECT_FALSE(s.callee->receive(200ms));
}

TEST_F(RendezvousTest, RejectForgetsTheCall) {
  struct Case {
    Json reason;
    const char* shown;
  } cases[] = {{"busy right now", "busy right now"}, {nullptr, "declined"}, {"", "declined"}, {7, "declined"}};
  for (const auto& c : cases) {
    CallSetup s = place_call();
    s.callee->send({{"t", "reject"}, {"sid", s.sid}, {"reason", c.reason}});
    Json rejected = s.caller->expect("rejected");
    EXPECT_EQ(rejected["sid"], s.sid);
    EXPECT_EQ(rejected["reason"], c.shown);
    // An accept after the reject reaches nobody, because the session was removed.
    s.callee->send({{"t", "accept"}, {"sid", s.sid}});
    EXPECT_FALSE(s.caller->receive(100ms));
  }
}

TEST_F(RendezvousTest, UnansweredCallsExpireAtTheNextConnect) {
  // Pending calls expire after 0.3 s, and the 400 ms sleep ages the first call past that. Expiry
  // is checked at the caller's next connect, the log reports one removed session, and a late
  // accept of the first sid draws nothing.
  start({"--pending-seconds", "0.3"});
  CallSetup s = place_call();
  std::this_thread::sleep_for(400ms);
  s.caller->send({{"t", "connect"}, {"to", s.callee_id}});
  s.caller->expect("calling");
  s.callee->expect("incoming");
  EXPECT_TRUE(server_->wait_for_log("expired 1 unanswered session(s)"));
  s.callee->send({{"t", "accept"}, {"sid", s.sid}});
  EXPECT_FALSE(s.caller->receive(200ms));
}

TEST_F(RendezvousTest, DisconnectEndsEveryCallOfTheConnection) {
  CallSetup s = place_call();
  auto third = client();
  std::string third_id = third->register_id();
  // The caller also calls third, so closing the caller must end two sessions. Each peer receives
  // peer_gone with its own sid.
  s.caller->send({{"t", "connect"}, {"to", third_id}});
  std::string second_sid = third->expect("incoming").value("sid", "");
  s.caller->expect("calling");
  s.caller->close();
  EXPECT_EQ(s.callee->expect("peer_gone")["sid"], s.sid);
  EXPECT_EQ(third->expect("peer_gone")["sid"], second_sid);
  EXPECT_TRUE(server_->wait_for_log("device " + s.caller_id + " went offline"));
}

TEST_F(RendezvousTest, UnknownOrMalformedMessagesAreAnsweredOrSkipped) {
  auto a = client();
  // A ping with 3000 extra members and ts "wide". Its case is a skip, so the next pong must carry
  // the marker's ts rather than "wide".
  std::string wide_ping = R"({"t":"ping","ts":"wide")";
  for (int i = 0; i < 3000; ++i) wide_ping += ",\"m" + std::to_string(i) + "\":0";
  wide_ping += "}";
  std::string many_cands = "\"192.0.2.1:1\"";
  for (int i = 2; i <= 100; ++i) many_cands += ",\"192.0.2.1:" + std::to_string(i) + "\"";
  // A reason starting with "!" names the type of the expected reply rather than an error text. An
  // empty reason expects no reply at all. Arrays, invalid JSON, invalid UTF-8 in a string,
  // 100-deep nesting and a non-string sid are all skipped silently.
  struct Case {
    std::string body;
    std::string reason;  // empty: skipped without a reply
  } cases[] = {
      {R"({"t":"hello"})", "unknown message 'hello'"},
      {R"({"x":1})", "unknown message 'None'"},
      {R"({"t":5})", "unknown message '5'"},
      {R"({"t":"\u00e9"})", "unknown message '\u00e9'"},
      {R"(["t","ping"])", ""},
      {"not json", ""},
      {"{\"t\":\"ping\",\"ts\":\"\xff\"}", ""},
      {std::string(100, '[') + std::string(100, ']'), ""},
      {R"({"t":"connect","to":{"a":1}})", "!call_failed"},
      {R"({"t":"accept","sid":["x"]})", ""},
      {R"({"t":"register","id":{"id":"123456789"}})", "!registered"},
      // Thousands of members are not parsed at all; a long candidate list is.
      {wide_ping, ""},
      {R"({"t":"connect","to":"481203977","cands":[)" + many_cands + "]}", "!call_failed"},
  };
  for (const auto& c : cases) {
    // frame_of wraps the body untouched, so malformed text reaches the server byte for byte.
    ASSERT_TRUE(a->send_raw(test::frame_of(c.body)));
    // A ping with ts "mark" follows each case. Its pong proves the server read past the case and
    // kept the connection open; for skipped cases it is the very next message.
    a->send({{"t", "ping"}, {"ts", "mark"}});
    if (c.reason.starts_with("!")) {
      EXPECT_EQ(a->receive().value_or(Json::object()).value("t", ""), c.reason.substr(1)) << c.body;
    } else if (!c.reason.empty()) {
      Json error = a->expect("error");
      EXPECT_EQ(error["reason"], parse_json("\"" + c.reason + "\"").value_or(""));
    }
    EXPECT_EQ(a->expect("pong")["ts"], "mark") << c.body;
  }
}

TEST_F(RendezvousTest, SixtyFirstMessageAtOnceClosesTheConnection) {
  auto a = client();
  std::string burst;
  // Sixty-one pings in a single write. The server answers 60 of them and closes. Sixty in one
  // write from another connection are all answered, and that connection is still open 300 ms
  // later.
  for (int i = 0; i < 61; ++i) burst += test::frame_of(to_wire_json({{"t", "ping"}, {"ts", i}}));
  ASSERT_TRUE(a->send_raw(burst));
  int answered = 0;
  EXPECT_TRUE(a->closed_by_server(5s, &answered));
  EXPECT_EQ(answered, 60);
  EXPECT_TRUE(server_->wait_for_log("rate limit exceeded by 127.0.0.1:"));

  auto b = client();
  burst.clear();
  for (int i = 0; i < 60; ++i) burst += test::frame_of(to_wire_json({{"t", "ping"}, {"ts", i}}));
  ASSERT_TRUE(b->send_raw(burst));
  for (int i = 0; i < 60; ++i) b->expect("pong");
  EXPECT_FALSE(b->closed_by_server(300ms));
}

TEST_F(RendezvousTest, ClientThatStopsReadingIsClosedNotBuffered) {
  // Each 64 KB ping draws a 64 KB pong; a client that reads none of them
  // would otherwise make the server hold megabytes for it. Paced within the
  // message budget; 7 MB is more than the kernel's socket buffers absorb.
  auto greedy = std::make_unique<SignalClient>(server_->tcp_port(), server_->fingerprint(),
                                               "127.0.0.1", 4096);
  std::string big(65000, 'x');
  // wait_for_log with 0 ms only checks the log so far, so the loop ends once the server has given
  // up on this client. A failed send ends it too.
  for (int i = 0; i < 110 && !server_->wait_for_log("it does not read", 0ms); ++i) {
    if (!greedy->send({{"t", "ping"}, {"ts", big}})) break;
    if (i >= 50) std::this_thread::sleep_for(60ms);
  }
  EXPECT_TRUE(server_->wait_for_log(": it does not read what it is sent", 10s));
  // Others are served as before.
  auto other = client();
  EXPECT_FALSE(other->register_id().empty());
}

TEST_F(RendezvousTest, FrameLengthLimits) {
  struct Case {
    uint32_t length;
    bool closes;
  } cases[] = {{0, true}, {65537, true}, {0xFFFFFFFF, true}, {65536, false}};
  for (const auto& c : cases) {
    auto a = client();
    // Four bytes, most significant first: 65536 becomes 00 01 00 00.
    std::string head{static_cast<char>(c.length >> 24), static_cast<char>(c.length >> 16),
                     static_cast<char>(c.length >> 8), static_cast<char>(c.length)};
    if (c.closes) {
      ASSERT_TRUE(a->send_raw(head));
      EXPECT_TRUE(a->closed_by_server()) << c.length;
    } else {
      std::string body = R"({"t":"ping","ts":"big"})";
      // Pads the JSON with spaces to exactly the declared length; trailing whitespace keeps it
      // valid JSON.
      body.resize(c.length, ' ');
      ASSERT_TRUE(a->send_raw(head + body));
      EXPECT_EQ(a->expect("pong")["ts"], "big");
    }
  }
}

TEST_F(RendezvousTest, IdleAndHalfOpenConnectionsAreClosed) {
  // Half-second limits for staying silent after connecting and for finishing the TLS handshake.
  start({"--idle-seconds", "0.5", "--handshake-seconds", "0.5"});
  auto quiet = client();
  EXPECT_TRUE(quiet->closed_by_server());
  EXPECT_TRUE(server_->wait_for_log("closing idle connection from 127.0.0.1:"));

  // Half a frame is no better than none.
  auto stalled = client();
  // The header declares 0x20 = 32 body bytes but only five follow. The explicit size 9 keeps the
  // leading zero bytes, which would otherwise end the literal.
  ASSERT_TRUE(stalled->send_raw(std::string("\0\0\0\x20{\"t\":", 9)));
  EXPECT_TRUE(stalled->closed_by_server());

  // A connection that never starts its TLS handshake.
  SignalClient raw(server_->tcp_port(), std::nullopt);
  // The raw connection sends nothing, so it runs into the handshake limit, and the log names its
  // source.
  EXPECT_TRUE(raw.closed_by_server());
  EXPECT_TRUE(server_->wait_for_log("TLS handshake from 127.0.0.1:"));
}

TEST_F(RendezvousTest, TwentyConnectionsPerSourceAddress) {
  std::vector<std::unique_ptr<SignalClient>> held;
  for (int i = 0; i < 20; ++i) held.push_back(client("127.0.2.1"));
  held.back()->register_id();
  EXPECT_THROW(client("127.0.2.1"), std::exception);  // closed before the handshake ends
  EXPECT_TRUE(server_->wait_for_log("refusing 127.0.2.1:"));
  EXPECT_TRUE(server_->wait_for_log("already 20 connections from that address"));
  // A different source address is not affected by the full share of 127.0.2.1.
  auto other = client("127.0.2.2");
  other->register_id();
  // A closed connection frees its place.
  held.front()->close();
  bool admitted = false;
  for (int attempt = 0; attempt < 50 && !admitted; ++attempt) {
    try {
      auto again = client("127.0.2.1");
      again->register_id();
      admitted = true;
    } catch (const std::exception&) {
      std::this_thread::sleep_for(20ms);
    }
  }
  EXPECT_TRUE(admitted);
}

TEST_F(RendezvousTest, RefusalsAreLoggedOncePerIntervalNotPerConnection) {
  std::vector<std::unique_ptr<SignalClient>> held;
  for (int i = 0; i < 20; ++i) held.push_back(client("127.0.5.1"));
  // Ten refusals in a row. The summary must report nine of them folded together, and the 20 s wait
  // covers the summary's 10 s interval.
  for (int i = 0; i < 10; ++i) EXPECT_THROW(client("127.0.5.1"), std::exception);
  EXPECT_TRUE(
      server_->wait_for_log("also turned away in the last 10s: 9 from an address at its "
                            "connection limit",
                            20s));
  std::string log = server_->log();
  // find and rfind agree only when the phrase appears at most once, so the detailed refusal line
  // was written a single time.
  EXPECT_EQ(log.find("already 20 connections"), log.rfind("already 20 connections"));
}

TEST_F(RendezvousTest, BoundIdIsRefusedAlikeToEveryClaimWithoutItsKey) {
  // No silence protects a holder here: without the binding, any connection
  // would take the ID at once.
  start({"--stale-seconds", "0"});
  const std::string id = "481203977";
  TestDeviceKey owner_key, other_key;
  auto owner = client();
  // Registering with owner_key binds the ID to that key, as the log line confirms.
  ASSERT_EQ(owner->register_id(id, owner_key), id);
  EXPECT_TRUE(server_->wait_for_log("device 481203977 bound to device key"));

  auto bystander = client();
  // A nonce issued to a different connection, used to show that a proof made with it is refused on
  // another connection.
  const std::string foreign_nonce = bystander->nonce();
  auto unsigned_claim = [&] { return Json{{"t", "register"}, {"id", id}}; };
  auto with = [&](Json message, const std::string& pubkey, const std::string& sig) {
    message["pubkey"] = pubkey;
    message["sig"] = sig;
    return message;
  };
  const std::string owner_pub = base64_encode(owner_key.public_key());
  // Each claim builds its message from the nonce of the connection that sends it. The claims are:
  // no key at all; a proper proof by another key; the owner's proof over a foreign nonce; the
  // owner's proof for 111111111 with id rewritten; a signature over the nonce alone; the key with
  // an empty signature; and a signature that is an array.
  struct Claim {
    const char* what;
    std::function<Json(const std::string& nonce)> message;
  } claims[] = {
      {"no key", [&](const std::string&) { return unsigned_claim(); }},
      {"another key",
       [&](const std::string& n) { return test::signed_register(id, other_key, n); }},
      {"a proof from another connection",
       [&](const std::string&) { return test::signed_register(id, owner_key, foreign_nonce); }},
      {"a proof for another ID",
       [&](const std::string& n) {
         Json m = test::signed_register("111111111", owner_key, n);
         m["id"] = id;
         return m;
       }},
      {"the bare nonce signed",
       [&](const std::string& n) {
         return with(unsigned_claim(), owner_pub, base64_encode(owner_key.sign(n)));
       }},
      {"the key alone", [&](const std::string&) { return with(unsigned_claim(), owner_pub, ""); }},
      {"a signature of the wrong type",
       [&](const std::string&) {
         Json m = with(unsigned_claim(), owner_pub, "");
         m["sig"] = Json::array({1, 2});
         return m;
       }},
  };
  // Each claim is sent on a fresh connection, and every reply must be registered with some other
  // nine-digit ID. The replies are kept so the online and offline answers can be compared.
  auto claim_all = [&] {
    std::vector<Json> replies;
    for (const auto& c : claims) {
      auto claimant = client();
      claimant->send(c.message(claimant->nonce()));
      Json reply = claimant->expect("registered");
      EXPECT_NE(reply["id"], id) << c.what;
      EXPECT_EQ(reply.value("id", "").size(), 9u);
      replies.push_back(reply);
    }
    return replies;
  };
  std::vector<Json> while_online = claim_all();
  // The owner kept its ID through every claim.
  auto caller = client();
  caller->register_id();
  // The call still reaching owner shows that none of the claims displaced it.
  caller->send({{"t", "connect"}, {"to", id}});
  caller->expect("calling");
  owner->expect("incoming");

  // With the owner gone, the same claims run again. A bound ID stays refused even while nobody
  // holds it.
  owner->close();
  ASSERT_TRUE(server_->wait_for_log("device 481203977 went offline"));
  std::vector<Json> while_offline = claim_all();
  // Nothing in the answer tells the two apart but the fresh ID itself.
  for (std::size_t i = 0; i < while_online.size(); ++i) {
    // Everything except the freshly drawn id must match, so a reply does not reveal whether the
    // bound holder is online.
    while_online[i].erase("id");
    while_offline[i].erase("id");
    EXPECT_EQ(while_online[i], while_offline[i]) << claims[i].what;
    EXPECT_EQ(while_online[i]["reassigned"], true) << claims[i].what;
  }
  // An ID without a binding behaves as before, for a client without a key too.
  auto keyless = client();
  EXPECT_EQ(keyless->register_id("481203978"), "481203978");
}

TEST(RendezvousBindingTest, KeyTakesItsIdBackAfterAnySilenceAndAcrossARestart) {
  test::TempDir dir;
  TestDeviceKey key;
  std::string id;
  {
    // The inner block destroys this server before the second one starts on the same certificate
    // directory.
    ServerProcess server({"--stale-seconds", "0"}, dir / "certs");
    ASSERT_TRUE(server.start()) << server.log();
    // A device without an ID is given one, and it is bound to the device at once.
    SignalClient first(server.tcp_port(), server.fingerprint());
    // nullptr requests no particular ID. The ID the server assigns is bound to key immediately.
    id = first.register_id(nullptr, key);
    ASSERT_TRUE(server.wait_for_log("device " + id + " bound to device key"));
    // The same key on a new connection takes over the silent holder.
    SignalClient second(server.tcp_port(), server.fingerprint());
    // The same key proves itself with the second connection's own nonce. With stale 0 it takes the
    // ID back at once, and first is closed.
    second.send(test::signed_register(id, key, second.nonce()));
    Json reply = second.expect("registered");
    EXPECT_EQ(reply["id"], id);
    EXPECT_EQ(reply["reassigned"], false);
    EXPECT_TRUE(first.closed_by_server());
    EXPECT_EQ(server.stop(), 0);
  }
  // The restarted server has no --stale-seconds. The binding it reads back from the certificate
  // directory still refuses a stranger and admits the key holder.
  ServerProcess server({}, dir / "certs");
  ASSERT_TRUE(server.start()) << server.log();
  EXPECT_TRUE(server.wait_for_log("1 device ID(s) bound to device keys"));
  SignalClient stranger(server.tcp_port(), server.fingerprint());
  EXPECT_NE(stranger.register_id(id), id);
  SignalClient owner(server.tcp_port(), server.fingerprint());
  EXPECT_EQ(owner.register_id(id, key), id);
}

TEST(RendezvousBindingTest, BoundIdFileIsReadDefensivelyAtStart) {
  test::TempDir dir;
  TestDeviceKey key;
  // Four lines: a comment, one valid binding, one with an unusable key and one of non-UTF-8 bytes.
  // The log counts two skipped, so the comment line is not counted among them.
  write_text(dir / "certs" / "qvr-bound-ids.txt", "# hand-edited\n481203977 " +
                                                      base64_encode(key.public_key()) +
                                                      "\n481203978 not-a-key\n\xff\xfe garbage\n");
  ServerProcess server({}, dir / "certs");
  ASSERT_TRUE(server.start()) << server.log();
  EXPECT_TRUE(server.wait_for_log("skipped 2 unusable line(s)"));
  SignalClient stranger(server.tcp_port(), server.fingerprint());
  EXPECT_NE(stranger.register_id("481203977"), "481203977");
  // The same stranger connection registers a second time, now for 481203978, whose line was
  // skipped, and keeps it.
  EXPECT_EQ(stranger.register_id("481203978"), "481203978");
  EXPECT_EQ(server.stop(), 0);

  // A file that is there but cannot be read would leave every ID unbound,
  // and the first write would make that final: the server stops instead.
  std::filesystem::remove(dir / "certs" / "qvr-bound-ids.txt");
  // A directory now sits where the bindings file is expected.
  std::filesystem::create_directory(dir / "certs" / "qvr-bound-ids.txt");
  auto result = test::run_process(
      test::quelvar_binary(), {"--run-server", "--host", "127.0.0.1", "--tcp", "0", "--udp", "0",
                               "--cert-dir", (dir / "certs").string()});
  // Exit code 1 with the message, and no "signaling on tcp" line, so the server stopped before
  // announcing signaling.
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_NE(result.err.find("is not a readable file"), std::string::npos) << result.err;
  EXPECT_EQ(result.err.find("signaling on tcp"), std::string::npos);
}

// Hostile connections of several kinds, each kind on a thread of its own,
// pressing at the server until the object goes.
class Hostiles {
 public:
  // Four threads start at construction and share stop_ and frames_. Both are atomic because the
  // destructor writes stop_ and the test thread reads frames() while the threads run. The
  // destructor sets stop_ and joins every thread, so the pressure lasts exactly as long as the
  // object.
  Hostiles(int port, std::string pin, std::vector<std::string> honest_ids)
      : port_(port), pin_(std::move(pin)), honest_ids_(std::move(honest_ids)) {
    threads_.push_back(start_thread("qvr-test-slow", [this] { slow_tls(); }));
    threads_.push_back(start_thread("qvr-test-huge", [this] { oversized(); }));
    threads_.push_back(start_thread("qvr-test-wide", [this] { many_members(); }));
    threads_.push_back(start_thread("qvr-test-storm", [this] { register_storm(); }));
  }
  ~Hostiles() {
    stop_ = true;
    for (auto& t : threads_) join_thread(t);
  }
  long frames() const { return frames_; }

 private:
  // Returns false once stop_ is set, which ends every loop written as while (pause()).
  bool pause() {
    std::this_thread::sleep_for(100ms);  // pacing the attack, not waiting for the server
    return !stop_;
  }
  // A refused or failed connection yields null instead of an exception, so one refusal does not
  // end a thread.
  std::unique_ptr<SignalClient> open(const std::string& source) {
    try {
      return std::make_unique<SignalClient>(port_, pin_, source);
    } catch (const std::exception&) {
      return nullptr;  // refused: the next round tries again
    }
  }

  // Connections that start a TLS handshake and never finish it, from more
  // addresses than the server lets wait unregistered.
  void slow_tls() {
    std::vector<int> fds(15 * 20, -1);
    while (!stop_) {
      for (std::size_t i = 0; i < fds.size() && !stop_; ++i) {
        // A held slot is reopened only once poll reports data or an error on it, as happens when
        // the server closes it. A silent socket is left in place.
        if (fds[i] >= 0) {
          pollfd p{fds[i], POLLIN, 0};
          if (::poll(&p, 1, 0) == 0) continue;  // still held open by the server
          ::close(std::exchange(fds[i], -1));
        }
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in from{}, to{};
        from.sin_family = to.sin_family = AF_INET;
        ::inet_pton(AF_INET, ("127.0.7." + std::to_string(1 + i / 20)).c_str(), &from.sin_addr);
        ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        to.sin_port = htons(static_cast<uint16_t>(port_));
        // A failed bind or connect releases the descriptor and leaves the slot empty for the next
        // round.
        if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
            ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
          ::close(fd);
          continue;
        }
        ::send(fd, "\x16\x03\x01", 3, MSG_NOSIGNAL);  // the first bytes of a ClientHello
        fds[i] = fd;
      }
      pause();
    }
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }

  // Lengths the server never reads, again and again.
  void oversized() {
    // The three headers, each followed by 1000 '{' bytes, carry the lengths FrameLengthLimits
    // shows the server closing on before any body is read.
    const std::string heads[] = {std::string("\x00\x01\x00\x01", 4),
                                 std::string("\xff\xff\xff\xff", 4),
                                 std::string("\x00\x00\x00\x00", 4)};
    for (int round = 0; pause(); ++round) {
      auto c = open("127.0.8." + std::to_string(1 + round % 3));
      if (c) c->send_raw(heads[round % 3] + std::string(1000, '{'));
    }
  }

  // Frames as large as the server reads, each one object of thousands of
  // members, at the steady rate a connection is allowed; registered first, so
  // they are not the ones closed to make room.
  void many_members() {
    // Members are appended until the body passes 65000 bytes. Spaces then pad it to 65535, and the
    // closing brace makes 65536, the largest length FrameLengthLimits accepts.
    std::string body = R"({"t":"ping","ts":1)";
    for (int i = 0; body.size() < 65000; ++i) body += ",\"m" + std::to_string(i) + "\":0";
    body.resize(65535, ' ');
    body += '}';
    const std::string frame = test::frame_of(body);
    std::vector<std::unique_ptr<SignalClient>> conns(40);
    while (pause()) {
      for (std::size_t i = 0; i < conns.size() && !stop_; ++i) {
        // A slot is opened, and registers with a null ID, on its first use or after it was
        // dropped.
        if (!conns[i] && (conns[i] = open("127.0.9." + std::to_string(1 + i / 20))))
          conns[i]->send({{"t", "register"}, {"id", nullptr}});
        if (!conns[i]) continue;
        // Two frames per 100 ms round: twenty a second, the allowed rate.
        if (!conns[i]->send_raw(frame + frame))
          conns[i].reset();
        else
          frames_ += 2;
        // Replies are drained without waiting so the pongs get read.
        // ClientThatStopsReadingIsClosedNotBuffered shows the server closing a connection that
        // stops reading.
        while (conns[i] && conns[i]->receive(0ms)) {
        }
      }
    }
  }

  // Registrations by the dozen: fresh IDs, the honest devices' IDs with no
  // key and with a borrowed public key, and bursts past the message budget.
  void register_storm() {
    std::vector<std::unique_ptr<SignalClient>> conns(40);
    for (int round = 0; pause(); ++round) {
      for (std::size_t i = 0; i < conns.size() && !stop_; ++i) {
        if (!conns[i]) conns[i] = open("127.0.10." + std::to_string(1 + i / 20));
        if (!conns[i]) continue;
        // The target ID rotates over the honest IDs as round and slot advance.
        const std::string& victim = honest_ids_[(round + i) % honest_ids_.size()];
        std::string burst;
        // One slot in ten per round sends 61 messages, one past the 60 a single burst may hold.
        // For example, round 3 and slot 7 give (3 + 7) % 10 = 0. All other slots send two.
        int count = (round + i) % 10 == 0 ? 61 : 2;
        for (int k = 0; k < count; ++k) {
          // Odd k claims the victim's ID and even k asks for none. Every third message, k = 2, 5,
          // 8 and so on, also carries a made-up 32-byte key and 64-byte signature.
          Json m = {{"t", "register"}, {"id", k % 2 ? Json(victim) : Json()}};
          if (k % 3 == 2) {
            m["pubkey"] = base64_encode(std::string(32, 'k'));
            m["sig"] = base64_encode(std::string(64, 's'));
          }
          burst += test::frame_of(to_wire_json(m));
        }
        // One that went past the budget is closed by the server, and the
        // next round notices.
        if (!conns[i]->send_raw(burst)) conns[i].reset();
        while (conns[i] && conns[i]->receive(0ms)) {
        }
      }
    }
  }

  int port_;
  std::string pin_;
  std::vector<std::string> honest_ids_;
  std::atomic<bool> stop_{false};
  std::atomic<long> frames_{0};
  std::vector<std::thread> threads_;
};

// Scans /proc/<pid>/status for the VmRSS line, whose value is in kB. Returns 0 if the line is
// missing or the file cannot be opened.
long rss_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

TEST_F(RendezvousTest, HonestCallsGoThroughWhileHostileConnectionsPress) {
  // Eight pairs: sixteen devices with IDs 700000001 to 700000016, each with its own key.
  constexpr int PAIRS = 8;
  struct Device {
    std::string id;
    TestDeviceKey key;
    std::unique_ptr<SignalClient> conn;
  };
  std::vector<Device> devices(2 * PAIRS);
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < devices.size(); ++i) {
    devices[i].id = std::to_string(700000001 + i);
    ids.push_back(devices[i].id);
  }
  // Like the real client: a connection that is turned away is tried again.
  auto come_online = [&](Device& d) {
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      try {
        d.conn = client();
        d.conn->send(test::signed_register(d.id, d.key, d.conn->nonce()));
        if (auto reply = d.conn->wait_for("registered", 20s)) return reply->value("id", "");
      } catch (const std::exception&) {
      }
      std::this_thread::sleep_for(200ms);
    }
    return std::string();
  };
  // Each device has been here before and its ID is bound to its key; now
  // they are all away, and the storm goes for their IDs.
  for (auto& d : devices) {
    // The ASSERT confirms that each requested ID was granted and bound before the storm starts.
    ASSERT_EQ(come_online(d), d.id);
    d.conn.reset();
  }
  // Baseline memory is read before the hostile threads start. The final check allows at most 200 ×
  // 1024 kB of growth.
  const long rss_before = rss_kb(server_->pid());
  Hostiles hostiles(server_->tcp_port(), server_->fingerprint(), ids);
  // Under way once the waiting room is full, its oldest make room for
  // newcomers, the storm has run into the message budget and the wide frames
  // are flowing.
  ASSERT_TRUE(server_->wait_for_log("connections have not registered yet", 30s));
  ASSERT_TRUE(server_->wait_for_log("it has not registered, and", 30s));
  ASSERT_TRUE(server_->wait_for_log("rate limit exceeded by 127.0.10.", 30s));
  auto deadline = std::chrono::steady_clock::now() + 30s;
  // Waits up to 30 s for at least 400 wide frames of 65536 bytes, about 26 MB, to have gone out.
  while (hostiles.frames() < 400 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  ASSERT_GE(hostiles.frames(), 400);

  // All sixteen devices come back with signed claims while the storm is still running.
  for (auto& d : devices) ASSERT_EQ(come_online(d), d.id);

  // Three rounds of eight calls. Each goes through connect, incoming, accept, accepted, bye and
  // peer_gone, with 30 s allowed per step.
  for (int round = 0; round < 3; ++round)
    for (int p = 0; p < PAIRS; ++p) {
      Device& caller = devices[2 * p];
      Device& callee = devices[2 * p + 1];
      caller.conn->send({{"t", "connect"}, {"to", callee.id}, {"cands", {"192.0.2.1:4000"}}});
      auto incoming = callee.conn->wait_for("incoming", 30s);
      ASSERT_TRUE(incoming) << "round " << round << " pair " << p;
      std::string sid = incoming->value("sid", "");
      callee.conn->send({{"t", "accept"}, {"sid", sid}, {"cands", {"198.51.100.7:5000"}}});
      auto accepted = caller.conn->wait_for("accepted", 30s);
      ASSERT_TRUE(accepted) << "round " << round << " pair " << p;
      EXPECT_EQ((*accepted)["cands"], Json::array({"198.51.100.7:5000"}));
      caller.conn->send({{"t", "bye"}, {"sid", sid}});
      ASSERT_TRUE(callee.conn->wait_for("peer_gone", 30s));
    }
  // The storm's claims took no honest ID meanwhile.
  for (auto& d : devices) {
    // Re-registering with the key on the same connection must report reassigned false, showing
    // that no storm claim took the ID.
    d.conn->send(test::signed_register(d.id, d.key, d.conn->nonce()));
    auto reply = d.conn->wait_for("registered", 30s);
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["reassigned"], false) << d.id;
  }
  // What the hostile connections cost stays bounded.
  EXPECT_LT(rss_kb(server_->pid()) - rss_before, 200 * 1024);
}

// UDP from a chosen loopback source.
class Udp {
 public:
  // Binding to port 0 lets the kernel choose the port, and getsockname reads it back. Tests use it
  // to match the source port in replies and log lines.
  explicit Udp(const std::string& source = "127.0.0.1") {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &at.sin_addr);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at);
    socklen_t len = sizeof at;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &len);
    port_ = ntohs(at.sin_port);
  }
  ~Udp() { ::close(fd_); }
  void send(int port, const std::string& data) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  // Returns nullopt on a timeout, a poll error or a recv error.
  std::optional<std::string> receive(std::chrono::milliseconds timeout = 2s) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    // 70000 bytes exceeds the largest IPv4 UDP payload, so a received datagram is never cut short.
    char buf[70000];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n < 0 ? std::nullopt : std::optional<std::string>(std::string(buf, static_cast<size_t>(n)));
  }
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

// Turns hex text into bytes two digits at a time, so "0a1b" becomes bytes 0x0a and 0x1b. With an
// odd length, the i + 1 < size test drops the last digit.
std::string token_bytes(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

TEST_F(RendezvousTest, AddressDiscoveryAnswersWithinTheProbeBudget) {
  Udp u;
  std::string token = "0123456789abcdef";
  u.send(server_->udp_port(), "QVR?" + token.substr(0, 15));  // 19 bytes
  EXPECT_FALSE(u.receive(200ms));
  // Bytes past the 16-byte token are accepted and left out of the reply, which echoes the token
  // and then the sender's address and port.
  u.send(server_->udp_port(), "QVR?" + token + "extra");
  EXPECT_EQ(u.receive(), "QVR!" + token + "127.0.0.1:" + std::to_string(u.port()));

  // Twenty-one probes from one address draw twenty replies. Counting stops after 300 ms without a
  // datagram.
  Udp burst("127.0.3.1");
  for (int i = 0; i < 21; ++i) burst.send(server_->udp_port(), "QVR?" + token);
  int replies = 0;
  while (burst.receive(300ms)) ++replies;
  EXPECT_EQ(replies, 20);
  // Another address has its own budget.
  Udp other("127.0.3.2");
  other.send(server_->udp_port(), "QVR?" + token);
  EXPECT_TRUE(other.receive());
}

TEST_F(RendezvousTest, RelayBindsRolesAndForwardsBetweenThem) {
  CallSetup s = place_call();
  s.caller->send({{"t", "relay"}, {"sid", s.sid}});
  // relay_info carries the token as hex; on the wire it goes as raw bytes after "QVRR".
  std::string token = token_bytes(s.caller->expect("relay_info").value("token", ""));
  s.callee->expect("relay_info");
  EXPECT_TRUE(server_->wait_for_log("relay session "));

  Udp caller, callee, intruder("127.0.4.1");
  int port = server_->udp_port();
  caller.send(port, "QVRR" + token + std::string(1, '\0'));  // exactly 21 bytes: binds role 0
  EXPECT_TRUE(server_->wait_for_log("role 0 bound to 127.0.0.1:" + std::to_string(caller.port())));
  // The callee's "hello" reaches the caller's bound address. The four-byte tag, the 16-byte token
  // and the role byte are replaced there by the four bytes QVRP.
  callee.send(port, "QVRR" + token + std::string(1, '\1') + "hello");
  EXPECT_EQ(caller.receive(), "QVRPhello");
  // An empty payload from role 0 still forwards a bare QVRP to role 1, whose address was learned
  // from its first datagram.
  caller.send(port, "QVRR" + token + std::string(1, '\0'));
  EXPECT_EQ(callee.receive(), "QVRP");
  std::string big(1234, 'x');
  // A 1234-byte payload arrives unchanged behind QVRP.
  caller.send(port, "QVRR" + token + std::string(1, '\0') + big);
  EXPECT_EQ(callee.receive(), "QVRP" + big);

  // Wrong token, role 2, and a second address for a bound role go nowhere.
  for (int i = 0; i < 7; ++i) intruder.send(port, "QVRR" + token + std::string(1, '\1') + "evil");
  intruder.send(port, "QVRR" + token + std::string(1, '\2') + "evil");
  intruder.send(port, "QVRR" + std::string(16, 'z') + std::string(1, '\0') + "evil");
  EXPECT_FALSE(caller.receive(300ms));
  EXPECT_FALSE(intruder.receive(10ms));
  // Seven datagrams claim role 1 from the intruder's address while role 1 is bound to the
  // callee's. The test pins the count of refusal lines at five and expects the intruder's address
  // and port to appear in one of them.
  std::string log = server_->log();
  size_t refusals = 0;
  // at moves one past each hit so the search continues beyond it; every match is counted once.
  for (size_t at = 0; (at = log.find("refusing relay role 1 for session", at)) != std::string::npos; ++at)
    ++refusals;
  EXPECT_EQ(refusals, 5u);
  EXPECT_NE(log.find("from 127.0.4.1:" + std::to_string(intruder.port()) +
                     ": that slot belongs to another address"),
            std::string::npos);

  // "bye" closes the slot.
  s.caller->send({{"t", "bye"}, {"sid", s.sid}});
  s.callee->expect("peer_gone");
  // The log reports the slot closed, and a datagram sent afterwards with its token is not
  // forwarded.
  EXPECT_TRUE(server_->wait_for_log(" closed"));
  callee.send(port, "QVRR" + token + std::string(1, '\1') + "late");
  EXPECT_FALSE(caller.receive(300ms));
}

TEST_F(RendezvousTest, ReaperClosesIdleSlotsAndForgetsTheirCalls) {
  // Relay slots idle for 0.3 s are closed, and the reaper runs every 0.1 s.
  start({"--relay-idle-seconds", "0.3", "--reaper-seconds", "0.1"});
  // Eight relayed calls fill the caller's share; once the reaper has closed
  // their idle slots the calls are gone and a ninth can be placed.
  auto caller = client();
  auto callee = client();
  caller->register_id();
  std::string callee_id = callee->register_id();
  std::string token;
  // Each of the eight calls gets a relay slot; token ends up holding the last call's token.
  for (int i = 0; i < 8; ++i) {
    caller->send({{"t", "connect"}, {"to", callee_id}});
    std::string sid = caller->expect("calling").value("sid", "");
    callee->expect("incoming");
    caller->send({{"t", "relay"}, {"sid", sid}});
    token = token_bytes(caller->expect("relay_info").value("token", ""));
    callee->expect("relay_info");
  }
  caller->send({{"t", "connect"}, {"to", callee_id}});
  EXPECT_EQ(caller->expect("call_failed")["reason"], "too many sessions from this device");

  // Traffic keeps a slot alive past the idle time.
  Udp a, b;
  // a binds role 0 of the last slot. b then sends as role 1 every 100 ms for 600 ms, twice the
  // idle limit, and every message reaches a, so that slot stays open while the other seven go
  // idle.
  a.send(server_->udp_port(), "QVRR" + token + std::string(1, '\0'));
  for (int i = 0; i < 6; ++i) {
    std::this_thread::sleep_for(100ms);
    b.send(server_->udp_port(), "QVRR" + token + std::string(1, '\1') + "keep");
    EXPECT_EQ(a.receive(), "QVRPkeep");
  }
  EXPECT_TRUE(server_->wait_for_log(" closed"));
  // Once idle slots close, the caller is party to fewer than eight calls. Up to 50 tries, 50 ms
  // apart, wait for a connect answered with calling; value_or turns a missing reply into an empty
  // object.
  bool placed = false;
  for (int attempt = 0; attempt < 50 && !placed; ++attempt) {
    std::this_thread::sleep_for(50ms);
    caller->send({{"t", "connect"}, {"to", callee_id}});
    placed = caller->receive().value_or(Json::object()).value("t", "") == "calling";
  }
  EXPECT_TRUE(placed);
}

TEST_F(RendezvousTest, InterruptShutsDownCleanly) {
  auto a = client();
  a->register_id();
  // SIGTERM must give exit code 0 and a "shutting down" line, and the registered client's
  // connection must be closed.
  EXPECT_EQ(server_->stop(SIGTERM), 0);
  EXPECT_NE(server_->log().find("shutting down"), std::string::npos);
  EXPECT_TRUE(a->closed_by_server());
  // A fresh server checks SIGINT the same way.
  start();
  EXPECT_EQ(server_->stop(SIGINT), 0);
}

TEST(RendezvousCertificateTest, FingerprintSurvivesRestartsAndChangesWithANewKey) {
  test::TempDir dir;
  // Each run starts a server on the same certificate directory, checks pinning and first-use
  // learning, and returns the fingerprint it served.
  auto run = [&] {
    ServerProcess server({}, dir / "certs");
    EXPECT_TRUE(server.start()) << server.log();
    EXPECT_EQ(server.fingerprint().size(), 64u);
    EXPECT_NE(server.log().find("clients must set server_fingerprint to this value"), std::string::npos);
    // The pin holds before anything is sent, and first-use trust learns it.
    SignalClient pinned(server.tcp_port(), server.fingerprint());
    EXPECT_FALSE(pinned.register_id().empty());
    std::string learned;
    // A plain TCP connection is handed to wrap_and_verify with an empty pin. The callback receives
    // the fingerprint seen during the handshake, which must equal the server's.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(server.tcp_port()));
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    wrap_and_verify(fd, "127.0.0.1", "", false, [&](const std::string& fp) { learned = fp; });
    EXPECT_EQ(learned, server.fingerprint());
    EXPECT_EQ(server.stop(), 0);
    return server.fingerprint();
  };
  std::string first = run();
  // With the key unchanged on disk the fingerprint stays the same across restarts. Deleting the
  // key makes the next run produce a different one.
  EXPECT_EQ(run(), first);
  std::filesystem::remove(dir / "certs" / "qvr-signaling.key");
  std::string second = run();
  EXPECT_NE(second, first);

  ServerProcess server({}, dir / "certs");
  ASSERT_TRUE(server.start());
  // A client pinned to the old fingerprint throws PinMismatch.
  EXPECT_THROW(SignalClient(server.tcp_port(), first), PinMismatch);
  // The refused client never spoke: nothing but the connect reached the log.
  SignalClient probe(server.tcp_port(), second);
  probe.register_id();
  // Only probe got as far as registering, so "online from" occurs at most once.
  EXPECT_EQ(server.log().find("online from"), server.log().rfind("online from"));
}

TEST(RendezvousCertificateTest, OperatorSuppliedPairIsServedAsIs) {
  test::TempDir dir;
  CertificatePair pair = ensure_certificate(dir / "own.crt", dir / "own.key", "rv.example.org");
  ServerProcess server({"--cert", pair.cert_path.string(), "--key", pair.key_path.string()},
                       dir / "unused");
  ASSERT_TRUE(server.start()) << server.log();
  EXPECT_EQ(server.fingerprint(), pair.fingerprint);
  // With --cert and --key given, the certificate directory passed to the process is never created.
  EXPECT_FALSE(std::filesystem::exists(dir / "unused"));
  SignalClient pinned(server.tcp_port(), pair.fingerprint);
  EXPECT_FALSE(pinned.register_id().empty());

  // A certificate path that does not exist makes the server exit with 1.
  auto missing = test::run_process(test::quelvar_binary(),
                                   {"--run-server", "--host", "127.0.0.1", "--tcp", "0", "--udp", "0",
                                    "--cert", (dir / "absent.crt").string(), "--key", pair.key_path.string()});
  EXPECT_EQ(missing.exit_code, 1) << missing.err;
}

TEST(RendezvousCertificateTest, KeyReadableByOthersStopsTheServer) {
  test::TempDir dir;
  ensure_certificate(dir / "certs" / "qvr-signaling.crt", dir / "certs" / "qvr-signaling.key");
  ::chmod((dir / "certs" / "qvr-signaling.key").c_str(), 0644);
  auto result = test::run_process(test::quelvar_binary(),
                                  {"--run-server", "--host", "127.0.0.1", "--tcp", "0", "--udp", "0",
                                   "--cert-dir", (dir / "certs").string()});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_NE(result.err.find("can be read by other users"), std::string::npos) << result.err;
  EXPECT_EQ(result.err.find("signaling on tcp"), std::string::npos);
}

TEST(RendezvousCommandLineTest, HelpErrorsAndBusyPorts) {
  auto help = test::run_process(test::quelvar_binary(), {"--run-server", "--help"});
  EXPECT_EQ(help.exit_code, 0);
  for (const char* text : {"Quelvar rendezvous server", "run signaling WITHOUT TLS (testing only)",
                           "silent seconds (default 45.0)", "--cert-dir CERT_DIR"})
    EXPECT_NE(help.out.find(text), std::string::npos) << text;
  // A non-numeric port, a negative duration and an unknown flag each exit with 2 and print the
  // usage line.
  for (std::vector<std::string> bad : {std::vector<std::string>{"--run-server", "--tcp", "x"},
                                       {"--run-server", "--stale-seconds", "-1"},
                                       {"--run-server", "--bogus"}}) {
    auto result = test::run_process(test::quelvar_binary(), bad);
    EXPECT_EQ(result.exit_code, 2) << bad.back();
    EXPECT_NE(result.err.find("usage: quelvar --run-server"), std::string::npos);
  }

  // With --no-tls the log warns, and a client with no pin registers over plaintext.
  ServerProcess first({"--no-tls"});
  ASSERT_TRUE(first.start());
  EXPECT_NE(first.log().find("signaling TLS is DISABLED (--no-tls)"), std::string::npos);
  SignalClient plain(first.tcp_port(), std::nullopt);
  EXPECT_FALSE(plain.register_id().empty());
  for (auto which : {"--tcp", "--udp"}) {
    // which is a const char*, so it is compared through std::string. Each run asks for a port the
    // first server still holds and must exit with 1.
    std::string port = std::to_string(which == std::string("--tcp") ? first.tcp_port() : first.udp_port());
    test::TempDir dir;
    auto result = test::run_process(test::quelvar_binary(),
                                    {"--run-server", "--host", "127.0.0.1", "--tcp", "0", "--udp", "0",
                                     which, port, "--cert-dir", dir.path().string()});
    EXPECT_EQ(result.exit_code, 1) << which << result.err;
  }
}

}  // namespace
}  // namespace qvr
