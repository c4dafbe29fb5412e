// The measuring tool as a person runs it: two processes, direct or through a
// relay, with the right and the wrong password.
#include <gtest/gtest.h>

#include <thread>

#include "qvr/base/threads.h"
#include "qvr/net/transport.h"
#include "support/impairment_relay.h"
#include "support/process.h"

namespace qvr {
namespace {

using test::ProcessResult;

// Takes the port the system assigned to a freshly bound UDP socket.
std::uint16_t free_port() { return UdpSocket::bind().local_endpoint().port; }

struct Ends {
  ProcessResult initiator, responder;
};

// The responder runs on its own thread and writes its result by reference; the join comes before
// the return, so ends is complete when read.
Ends run_pair(std::vector<std::string> init_args, std::vector<std::string> resp_args) {
  Ends ends;
  std::thread responder = start_thread(
      "qvr-test-resp", [&] { ends.responder = test::run_process(QVR_LINK_BINARY, resp_args); });
  // Gives the responder a head start so it is listening before the initiator begins.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ends.initiator = test::run_process(QVR_LINK_BINARY, init_args);
  join_thread(responder);
  return ends;
}

TEST(QuelvarLinkTest, EchoesALoadDirectly) {
  // The two ports are cross-wired: each process binds one and names the other as its peer.
  const std::string pi = std::to_string(free_port()), pr = std::to_string(free_port());
  auto ends =
      run_pair({"--port", pi, "--peer", "127.0.0.1:" + pr, "--password", "pw", "--initiator",
                "--messages", "20", "--size", "5000", "--frames", "5", "--frame-size", "50000"},
               {"--port", pr, "--peer", "127.0.0.1:" + pi, "--password", "pw", "--responder",
                "--seconds", "20"});
  EXPECT_EQ(ends.initiator.exit_code, 0) << ends.initiator.out << ends.initiator.err;
  EXPECT_EQ(ends.responder.exit_code, 0) << ends.responder.out << ends.responder.err;
  EXPECT_TRUE(ends.initiator.out.starts_with("connected direct\n")) << ends.initiator.out;
  EXPECT_NE(ends.initiator.out.find("messages: 20 of 20 echoed (0 damaged)"), std::string::npos)
      << ends.initiator.out;
  EXPECT_NE(ends.initiator.out.find("closed: done\n"), std::string::npos);
  EXPECT_EQ(ends.responder.out, "connected direct\nclosed: done\n");
}

TEST(QuelvarLinkTest, RunsThroughARelay) {
  test::TestRelayServer relay;
  const std::string r = relay.endpoint().to_string();
  // Both ends present the same token with opposite roles, 0 and 1.
  const std::string token = "00112233445566778899aabbccddeeff";
  const std::string pi = std::to_string(free_port()), pr = std::to_string(free_port());
  auto ends = run_pair({"--port", pi, "--relay", r, "--token", token, "--role", "0", "--password",
                        "pw", "--initiator", "--messages", "3"},
                       {"--port", pr, "--relay", r, "--token", token, "--role", "1", "--password",
                        "pw", "--responder", "--seconds", "20"});
  EXPECT_EQ(ends.initiator.exit_code, 0) << ends.initiator.out << ends.initiator.err;
  EXPECT_TRUE(ends.initiator.out.starts_with("connected relay\n")) << ends.initiator.out;
  EXPECT_EQ(ends.responder.out, "connected relay\nclosed: done\n");
}

TEST(QuelvarLinkTest, WrongPasswordExitsWithOne) {
  const std::string pi = std::to_string(free_port()), pr = std::to_string(free_port());
  auto ends =
      run_pair({"--port", pi, "--peer", "127.0.0.1:" + pr, "--password", "one", "--initiator"},
               {"--port", pr, "--peer", "127.0.0.1:" + pi, "--password", "two", "--responder"});
  // A password mismatch must end both sides with 1 and the same two lines, whichever side detects
  // it.
  for (const auto& end : {ends.initiator, ends.responder}) {
    EXPECT_EQ(end.exit_code, 1) << end.out << end.err;
    EXPECT_EQ(end.out, "auth_failed: wrong password\nclosed: wrong password\n");
  }
  // A command line with only a port, no peer, relay or role, must exit with 2, unlike the 1 of a
  // failed authentication.
  EXPECT_EQ(test::run_process(QVR_LINK_BINARY, {"--port", "1"}).exit_code, 2);
}

}  // namespace
}  // namespace qvr
