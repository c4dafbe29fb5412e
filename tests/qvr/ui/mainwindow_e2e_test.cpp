// Two real clients with their windows on a private X server, a real
// rendezvous server between them: one calls the other by the ID its window
// shows, the person there accepts, and each side shows the session.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "qvr/config.h"
#include "support/peer_process.h"
#include "support/process.h"
#include "support/rendezvous.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"

namespace qvr {
namespace {

using namespace std::chrono_literals;

struct Desk {
  std::filesystem::path settings;
  std::filesystem::path appdata;
};

Desk make_desk(const test::ServerProcess& server, const std::filesystem::path& dir, const char* id,
               const char* password) {
  Desk desk{dir / "settings.json", dir / "appdata"};
  std::filesystem::create_directories(desk.appdata);
  Settings settings(desk.settings);
  settings.update({{"my_id", id},
                   {"session_password", password},
                   {"server_host", "127.0.0.1"},
                   {"server_tcp", server.tcp_port()},
                   {"server_udp", server.udp_port()},
                   {"server_fingerprint", server.fingerprint()}});
  settings.save();
  return desk;
}

std::unique_ptr<test::PeerProcess> start_client(const Desk& desk, const std::string& display) {
  return std::make_unique<test::PeerProcess>(
      test::quelvar_binary(), std::vector<std::string>{"--settings", desk.settings.string()},
      std::vector<std::pair<std::string, std::string>>{{"QVR_TEST_HOOKS", "1"},
                                                       {"QT_QPA_PLATFORM", "xcb"},
                                                       {"DISPLAY", display},
                                                       {"APPDATA", desk.appdata.string()},
                                                       {"ProgramData", desk.appdata.string()}});
}

bool contains(const Json& args, const char* key, const std::string& text) {
  return args.is_array() && !args.empty() &&
         args[0].value(key, std::string()).find(text) != std::string::npos;
}

TEST(MainWindowEndToEndTest, ACallPlacedFromOneWindowIsAcceptedInTheOther) {
  test::Xvfb xvfb;
  test::ServerProcess server;
  ASSERT_TRUE(server.start());
  test::TempDir dir;
  const Desk host_desk = make_desk(server, dir / "host", "500600700", "HostPassw0rd");
  const Desk viewer_desk = make_desk(server, dir / "viewer", "800900100", "ViewPassw0rd");

  auto host = start_client(host_desk, xvfb.display());
  auto viewer = start_client(viewer_desk, xvfb.display());
  const auto shown = host->wait_for("id", 30s);
  ASSERT_TRUE(shown) << host->stderr_text();
  const std::string host_id = (*shown)[0].value("id", "");
  EXPECT_EQ(host_id, "500600700");
  const auto nobody = [](const Json& args) {
    return contains(args, "status", "No one is connected");
  };
  ASSERT_TRUE(host->wait_for("tray", 10s, nobody));

  // The call waits until Connect may be pressed, as a person would.
  ASSERT_TRUE(viewer->wait_for("connect", 30s, [](const Json& args) {
    return !args.empty() && args[0].value("enabled", false);
  })) << viewer->stderr_text();
  ASSERT_TRUE(viewer->send_line("call " + host_id + " HostPassw0rd"));
  ASSERT_TRUE(host->wait_for("incoming", 30s)) << host->stderr_text();
  ASSERT_TRUE(host->send_line("accept watch"));

  const auto row = host->wait_for("host_row", 30s);
  ASSERT_TRUE(row) << host->stderr_text();
  EXPECT_EQ((*row)[0].value("text", ""), "800 900 100 is watching only");
  EXPECT_TRUE(host->wait_for("tray", 10s, [](const Json& args) {
    return contains(args, "status", "1 connection active");
  }));
  const auto window = viewer->wait_for(
      "viewer", 30s, [](const Json& args) { return contains(args, "state", "signed in"); });
  ASSERT_TRUE(window) << viewer->stderr_text();
  EXPECT_EQ((*window)[0].value("id", ""), "500600700");

  // Quitting says goodbye: the host's row goes at once, not after a time-out.
  EXPECT_EQ(viewer->terminate_and_wait(20s), 0) << viewer->stderr_text();
  EXPECT_TRUE(host->wait_for("tray", 10s, nobody));
  EXPECT_EQ(host->terminate_and_wait(20s), 0) << host->stderr_text();
}

}  // namespace
}  // namespace qvr
