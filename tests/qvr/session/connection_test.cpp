// The connection manager: the rules that decide on an incoming call, and
// whole calls between two quelvar-peer processes through a real server.
#include "qvr/session/connection.h"

#include <gtest/gtest.h>

#include <fstream>

#include "qvr/base/config.h"
#include "qvr/net/signaling.h"
#include "qvr/session/deviceid.h"
#include "qvr/session/twofactor.h"
#include "support/desks.h"
#include "support/peer_process.h"
#include "support/rendezvous.h"
#include "support/temp_dir.h"

namespace qvr {
namespace {

using namespace std::chrono_literals;

// Passes the 14-character minimum that the readiness rules check, so the tests below can use it as
// the unattended password.
constexpr const char* kLongPassword = "correct horse battery";  // 21 characters

// One readiness case: a label, the keys to override on top of a complete base, the expected
// readiness, and the expected refusal text.
struct ReadyCase {
  const char* name;
  Json values;
  bool ready;
  const char* reason;  // approval_reason when ready is false
};

// Each case starts from a base that is already ready and changes only the listed keys. Trimming
// decides the length: "  abcdefghijklmn  " trims to 14 characters and is ready, while "
// abcdefghijklm   " trims to 13 and is not. When both parts are missing, the two reasons are
// joined with "and".
TEST(UnattendedRulesTest, ReadinessNeedsALongPasswordAndASecondFactor) {
  const Json base = {{"allow_unattended", true},
                     {"unattended_password", kLongPassword},
                     {"require_totp_unattended", true},
                     {"totp_secret", "JBFHX9CSUMMI2IFV"}};
  const std::vector<ReadyCase> cases = {
      {"complete", {}, true, ""},
      {"off", {{"allow_unattended", false}}, false, "unattended access is off"},
      {"13 characters",
       {{"unattended_password", "abcdefghijklm"}},
       false,
       "unattended access is incomplete - missing an unattended password of at least 14 "
       "characters"},
      {"14 after trimming", {{"unattended_password", "  abcdefghijklmn  "}}, true, ""},
      {"spaces do not count",
       {{"unattended_password", "   abcdefghijklm   "}},
       false,
       "unattended access is incomplete - missing an unattended password of at least 14 "
       "characters"},
      {"no second factor",
       {{"require_totp_unattended", false}},
       false,
       "unattended access is incomplete - missing two-factor authentication"},
      {"no secret",
       {{"totp_secret", ""}},
       false,
       "unattended access is incomplete - missing two-factor authentication"},
      {"both missing",
       {{"unattended_password", ""}, {"totp_secret", ""}},
       false,
       "unattended access is incomplete - missing an unattended password of at least 14 "
       "characters and two-factor authentication"},
  };
  test::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Settings settings(dir.path() / "settings.json");
    // Every case writes every base key before its own overrides, so a value changed by an earlier
    // case on the same settings path cannot carry into the next one.
    for (const auto& [key, value] : base.items()) settings.set(key, value);
    for (const auto& [key, value] : c.values.items()) settings.set(key, value);
    EXPECT_EQ(unattended_ready(settings), c.ready);
    if (!c.ready) {
      EXPECT_EQ(approval_reason(settings, false), c.reason);
    }
  }
}

// A paired ID skips the prompt. An ID that was only remembered from an outgoing call does not. IDs
// match after spaces are removed, both in the caller and in the list. An empty list approves
// nobody, and an unusable entry or caller matches nothing.
TEST(UnattendedRulesTest, OnlyPairedOrListedCallersSkipThePrompt) {
  test::TempDir dir;
  Settings settings(dir.path() / "settings.json");
  KnownDevices known(dir.path() / "known_devices.json");
  known.pair("111222333", std::string(64, 'a'));
  // Called from here once: that machine is known, not paired.
  known.remember("555666777", std::string(64, 'b'));
  struct Case {
    const char* caller;
    Json allowed;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"111222333", Json::array(), true},                 // paired
      {"111 222 333", Json::array(), true},               // paired, typed with spaces
      {"444555666", Json::array(), false},                // empty list is no approval
      {"555666777", Json::array(), false},                // only seen as a viewer
      {"444555666", Json::array({"444 555 666"}), true},  // listed
      {"777888999", Json::array({"444555666", "bogus"}), false},
      {"?", Json::array({"444555666"}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.caller) + " " + c.allowed.dump());
    // Each case replaces the whole allowed list, so only that case's list applies.
    settings.set("allowed_ids", c.allowed);
    EXPECT_EQ(may_accept_unattended(settings, known, c.caller), c.accepted);
  }
  // At this point allowed_ids still holds the last case's list, which does not name the IDs under
  // test.
  settings.set("allow_unattended", true);
  EXPECT_EQ(approval_reason(settings, true),
            "unattended access is on, but this ID is not on the Allowed IDs list, which names "
            "the only callers that may skip this prompt");
}

// A rendezvous server and a folder per desk.
class CallTest : public ::testing::Test {
 protected:
  // Every call test gets its own server process. A failed start aborts the test before its body
  // runs.
  void SetUp() override {
    server_ = std::make_unique<test::ServerProcess>();
    ASSERT_TRUE(server_->start());
  }

  // A settings file for a desk with a known ID and session password.
  std::string desk(const std::string& name, const std::string& id, Json extra = Json::object()) {
    // Each desk gets its own folder under the test's temporary directory, named by the name
    // argument. The session password is "Pw" followed by the ID, which is the password callers
    // pass below.
    auto folder = dir_.path() / name;
    std::filesystem::create_directories(folder);
    Json settings = {{"my_id", id}, {"session_password", "Pw" + id}};
    // Extra keys are applied after the defaults, so they can override my_id or session_password as
    // well.
    for (const auto& [key, value] : extra.items()) settings[key] = value;
    std::ofstream(folder / "settings.json") << settings.dump();
    return (folder / "settings.json").string();
  }

  std::unique_ptr<test::PeerProcess> peer(const std::string& settings,
                                          std::vector<std::string> more = {}) {
    // Every peer is pointed at the local server through both of its ports. The extra arguments
    // (--accept, --call and so on) are appended after them.
    std::vector<std::string> args = {"--settings", settings,
                                     "--server",   "127.0.0.1",
                                     "--tcp",      std::to_string(server_->tcp_port()),
                                     "--udp",      std::to_string(server_->udp_port())};
    args.insert(args.end(), more.begin(), more.end());
    // Each desk keeps its own machine-wide state (device key, ID), so no
    // other test that runs meanwhile can change the key a desk presents.
    const auto home = std::filesystem::path(settings).parent_path().string();
    // HOME and the config and program-data locations are all placed inside the desk's folder.
    // Reusing a settings path therefore reuses the same device state as well.
    auto process = std::make_unique<test::PeerProcess>(
        args, std::vector<std::pair<std::string, std::string>>{
                  {"HOME", home},
                  {"XDG_CONFIG_HOME", home + "/config"},
                  {"ProgramData", home + "/programdata"}});
    return process;
  }

  static bool registered(test::PeerProcess& p) { return p.wait_for("registered", 15s).has_value(); }
  static std::string failure(test::PeerProcess& caller) {
    // Waits for an outgoing_state event whose first element is "failed" and returns its second
    // element. If none arrives within 30 seconds, it returns readable text so the assertion
    // message shows what went wrong.
    auto args =
        caller.wait_for("outgoing_state", 30s, [](const Json& a) { return a[0] == "failed"; });
    return args ? (*args)[1].get<std::string>() : "(no failure reported)";
  }

  test::TempDir dir_;
  // Members are destroyed in reverse order, so the server process goes before the temporary
  // folders are removed.
  std::unique_ptr<test::ServerProcess> server_;
};

// The viewer is started twice on the same settings, and so on the same device state. The first
// call reports the peer as first_seen and the second as trusted, on both sides.
TEST_F(CallTest, ACallIsAuthorizedAndTheSecondOneTrustsTheRememberedKey) {
  auto host_settings = desk("host", "500600700");
  auto host = peer(host_settings, {"--accept"});
  ASSERT_TRUE(registered(*host)) << host->stderr_text();
  auto viewer_settings = desk("viewer", "800900100");

  for (const char* expected : {"first_seen", "trusted"}) {
    SCOPED_TRACE(expected);
    // The callee ID is typed with spaces, and the password matches the host desk's "Pw"+ID session
    // password.
    auto viewer = peer(viewer_settings, {"--call", "500 600 700", "--password", "Pw500600700"});
    auto started = viewer->wait_for("session_started", 30s);
    ASSERT_TRUE(started) << viewer->stderr_text();
    EXPECT_EQ(*started, Json::array({"viewer", "500600700"}));
    auto identity = viewer->wait_for("peer_identity", 10s);
    ASSERT_TRUE(identity);
    EXPECT_EQ((*identity)[0], expected);
    EXPECT_TRUE(viewer->wait_for("authorized", 10s));

    EXPECT_EQ(host->wait_for("session_started", 10s), Json::array({"host", "800900100"}));
    auto host_identity = host->wait_for("peer_identity", 10s);
    ASSERT_TRUE(host_identity);
    EXPECT_EQ((*host_identity)[0], expected);
    EXPECT_TRUE(host->wait_for("authorized", 10s));

    // Ending the caller ends both sessions, with the caller's reason.
    EXPECT_EQ(viewer->close_stdin_and_wait(), 0);
    EXPECT_EQ(host->wait_for("disconnected", 10s), Json::array({"application closing"}));
  }
}

// Every refusal reaches the caller as one "failed" outgoing_state carrying its reason, and the
// caller exits with status 1. "123456789" has no desk running, and "12345" is too short to be an
// ID.
TEST_F(CallTest, CallsThatFailSayWhyInOnePlace) {
  auto host = peer(desk("host", "500600700", {{"restrict_incoming", false}}), {"--refuse"});
  auto strict =
      peer(desk("strict", "300400500",
                {{"restrict_incoming", true}, {"allowed_ids", Json::array({"111222333"})}}),
           {"--accept"});
  auto accepting = peer(desk("accepting", "222333444"), {"--accept"});
  // All three hosts must be registered before any call, or a live host could be reported as
  // offline.
  ASSERT_TRUE(registered(*host) && registered(*strict) && registered(*accepting));
  struct Case {
    const char* name;
    const char* callee;
    const char* password;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"declined", "500600700", "Pw500600700", "declined by the remote user"},
      {"not on the list", "300400500", "Pw300400500", "not permitted by this machine"},
      {"offline", "123456789", "x", "device is offline"},
      {"invalid", "12345", "x", "invalid id"},
      {"wrong password", "222333444", "not-the-password", "wrong password"},
  };
  auto viewer_settings = desk("viewer", "800900100");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto viewer = peer(viewer_settings, {"--call", c.callee, "--password", c.password});
    EXPECT_EQ(failure(*viewer), c.reason) << viewer->stderr_text();
    EXPECT_EQ(viewer->wait_exit(5s), 1);
    // A wrong password never tries the relay.
    EXPECT_FALSE(
        viewer->wait_for("outgoing_state", 0ms, [](const Json& a) { return a[0] == "relaying"; }));
  }
  // The strict host refuses the caller before anyone is asked. The accepting host reports the
  // wrong password as a failed host session.
  EXPECT_TRUE(strict->wait_for("incoming_refused", 5s));
  EXPECT_FALSE(strict->seen("incoming_request"));
  EXPECT_EQ(accepting->wait_for("session_failed", 10s), Json::array({"host", "wrong password"}));
}

// Neither host gets --accept or --refuse, so a call is started only if the unattended rule admits
// it.
TEST_F(CallTest, UnattendedAcceptanceIsOnlyForPairedOrListedCallers) {
  const Json unattended = {{"allow_unattended", true},
                           {"unattended_password", kLongPassword},
                           {"require_totp_unattended", true},
                           {"totp_secret", "JBFHX9CSUMMI2IFV"}};
  Json listed = unattended;
  listed["allowed_ids"] = Json::array({"800 900 100"});
  // No answer flag: only the rule may accept.
  auto open_host = peer(desk("open", "500600700", unattended));
  auto listed_host = peer(desk("listed", "300400500", listed));
  ASSERT_TRUE(registered(*open_host) && registered(*listed_host));
  auto viewer_settings = desk("viewer", "800900100");

  // An unpaired caller is put to the person even with an empty list.
  auto caller = peer(viewer_settings, {"--call", "500600700", "--password", kLongPassword});
  // The open host has no allowed IDs, so the caller is put to the person and no session starts.
  ASSERT_TRUE(open_host->wait_for("incoming_request", 20s));
  EXPECT_FALSE(open_host->seen("session_started"));
  // The caller giving up withdraws the question.
  caller->close_stdin_and_wait();
  // Closing the waiting caller makes the host withdraw the pending request.
  EXPECT_TRUE(open_host->wait_for("incoming_withdrawn", 10s));

  // A listed caller gets in without a prompt, with the unattended password.
  caller = peer(viewer_settings, {"--call", "300400500", "--password", kLongPassword});
  // The listed host starts a session without ever raising a request. kLongPassword works here as
  // the unattended password.
  EXPECT_EQ(listed_host->wait_for("session_started", 30s), Json::array({"host", "800900100"}))
      << listed_host->stderr_text();
  EXPECT_FALSE(listed_host->seen("incoming_request"));
  EXPECT_TRUE(caller->wait_for("session_started", 10s));
  caller->close_stdin_and_wait();

  // The session password does not open an unattended call.
  caller = peer(viewer_settings, {"--call", "300400500", "--password", "Pw300400500"});
  // The listed host's session password "Pw300400500" is refused for an unattended call.
  EXPECT_EQ(failure(*caller), "wrong password");
}

// Unattended access end to end, the one-time code included: a listed
// caller with the unattended password and a right code gets in without
// anyone here; the same code opens no second call; wrong codes end a call
// after three; a caller neither listed nor paired is put to the person.
TEST_F(CallTest, AnUnattendedCallerNeedsTheRightCodeAndACodeOpensOneCall) {
  // A fresh secret is generated per run, and the right code is computed from it the same way the
  // host checks it.
  const std::string secret = twofactor::generate_secret();
  const Json settings = {{"allow_unattended", true},
                         {"unattended_password", kLongPassword},
                         {"require_totp_unattended", true},
                         {"totp_secret", secret},
                         {"allowed_ids", Json::array({"800900100", "800900200", "800900300"})}};
  auto host = peer(desk("host", "300400500", settings));
  ASSERT_TRUE(registered(*host)) << host->stderr_text();
  const std::string right = twofactor::current_code(secret);
  // Starts from "000000" and adds 111111 until the code fails to verify. For example, if "000000"
  // happens to be valid, "111111" is tried next.
  std::string wrong = "000000";
  while (twofactor::verify(secret, wrong)) wrong = std::to_string(std::stoi(wrong) + 111111);

  struct Case {
    const char* what;
    const char* caller;
    std::string code;
    bool admitted;
  };
  // Each case uses a different listed caller, so the second case is rejected only because the code
  // was already used.
  const Case cases[] = {
      {"right code", "800900100", right, true},
      {"the same code again", "800900200", right, false},
      {"wrong code", "800900300", wrong, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each caller gets a desk folder named by its own ID and supplies its code up front. Every
    // caller, listed or not, must first be asked for a code.
    auto caller = peer(desk(c.caller, c.caller),
                       {"--call", "300400500", "--password", kLongPassword, "--totp-code", c.code});
    ASSERT_TRUE(caller->wait_for("totp_required", 30s)) << caller->stderr_text();
    if (c.admitted) {
      EXPECT_EQ(caller->wait_for("totp_result", 10s), Json::array({true, ""}));
      EXPECT_TRUE(caller->wait_for("authorized", 10s));
      EXPECT_TRUE(host->wait_for("authorized", 10s));
      EXPECT_EQ(caller->close_stdin_and_wait(), 0);
      EXPECT_TRUE(host->wait_for("disconnected", 10s));
      continue;
    }
    // A refused code yields three results: two "not correct" and then "too many", after which both
    // sides disconnect with the same reason.
    for (const char* message :
         {"that code is not correct", "that code is not correct", "too many incorrect codes"})
      EXPECT_EQ(caller->wait_for("totp_result", 10s), Json::array({false, message}));
    EXPECT_EQ(caller->wait_for("disconnected", 10s),
              Json::array({"too many incorrect two-factor codes"}));
    // Being refused this way still ends the caller with status 0, unlike the failures in the
    // earlier test, which end with 1.
    EXPECT_EQ(caller->wait_exit(10s), 0);
    EXPECT_FALSE(caller->seen("authorized"));
    EXPECT_EQ(host->wait_for("disconnected", 10s),
              Json::array({"too many incorrect two-factor codes"}));
  }
  // None of the listed callers, admitted or refused, was ever put to the person.
  EXPECT_FALSE(host->seen("incoming_request")) << "no call was put to the person";

  // Even with the right code, a caller who is neither listed nor paired reaches the person as a
  // request.
  auto stranger = peer(desk("stranger", "800900400"),
                       {"--call", "300400500", "--password", kLongPassword, "--totp-code", right});
  EXPECT_TRUE(host->wait_for("incoming_request", 20s));
  stranger->close_stdin_and_wait();
}

// With punch set to 0, each call is expected to take the relay. The second round shows that
// hanging up released the relay session at the server, so a new call can relay again.
TEST_F(CallTest, WithoutADirectPathBothSidesMeetAtTheRelay) {
  CallTimings no_direct_path;
  no_direct_path.punch = 0;
  test::DeskPair desks(*server_, dir_.path(), no_direct_path);
  for (int round = 0; round < 2; ++round) {
    auto result = desks.call();
    ASSERT_TRUE(result.authorized) << result.failure;
    EXPECT_EQ(result.path, "relay");
    // The call ends at the server too, so calls do not pile up there.
    ASSERT_TRUE(desks.hang_up());
  }
  EXPECT_TRUE(server_->wait_for_log("relay session"));
}

TEST_F(CallTest, AHostLeavesItsDirectPathWhenTheCallerMovesToTheRelay) {
  CallTimings timings;
  // relay_handshake is set to 1, and the first call is still expected to go direct.
  timings.relay_handshake = 1;
  test::DeskPair desks(*server_, dir_.path(), timings);
  auto result = desks.call();
  ASSERT_TRUE(result.authorized) << result.failure;
  ASSERT_EQ(result.path, "direct");
  // What a caller whose direct handshake timed out asks for: both ends must
  // end up on the same path.
  desks.viewer().signaling().send({{"t", "relay"}, {"sid", desks.last_sid()}});
  // The host must end its direct session with "falling back to relay" within 10 seconds; on
  // failure every ended reason is printed.
  ASSERT_TRUE(test::pump_until(
      [&] {
        return std::find(desks.ended().begin(), desks.ended().end(), "falling back to relay") !=
               desks.ended().end();
      },
      10s))
      << ::testing::PrintToString(desks.ended());
}

TEST_F(CallTest, AServerWithAnotherCertificateIsReportedWithTheSettingToCheck) {
  // The pinned fingerprint does not match the test server, so the desk reports server_state as
  // false, names the setting to check, and never registers.
  auto desk_process =
      peer(desk("pinned", "500600700", {{"server_fingerprint", std::string(64, 'a')}}));
  auto state = desk_process->wait_for("server_state", 15s);
  ASSERT_TRUE(state) << desk_process->stderr_text();
  EXPECT_EQ((*state)[0], false);
  EXPECT_NE((*state)[1].get<std::string>().find("Server fingerprint"), std::string::npos)
      << (*state)[1];
  EXPECT_FALSE(desk_process->seen("registered"));
}

// The stale client registers the ID first, so the desk gets id_state "held" instead of
// registering. Once the stale connection is closed, a later round restores the ID and the desk
// registers under it.
TEST_F(CallTest, AHeldIdIsWonBack) {
  // A stale registration of the desk's ID: the server hands the desk a
  // temporary ID until the old connection goes.
  auto stale = std::make_unique<test::SignalClient>(server_->tcp_port(), server_->fingerprint());
  ASSERT_TRUE(stale->send({{"t", "register"}, {"id", "500600700"}}));
  ASSERT_TRUE(stale->wait_for("registered"));
  auto settings = desk("host", "500600700");
  auto host = peer(settings);
  auto held = host->wait_for("id_state", 15s);
  ASSERT_TRUE(held) << host->stderr_text();
  EXPECT_EQ((*held)[0], "held");
  EXPECT_FALSE(host->seen("registered"));

  stale.reset();
  // The next reclaim round, at most one interval later, wins it back.
  auto ok = host->wait_for("id_state", 40s);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, Json::array({"ok", "this computer's ID 500 600 700 is active again"}));
  EXPECT_EQ(host->wait_for("registered", 5s), Json::array({"500600700", false}));
}

}  // namespace
}  // namespace qvr
