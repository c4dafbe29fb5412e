// The executable's role dispatch and client start-up, seen from outside as a
// user would run it.
#include <gtest/gtest.h>

#include "qvr/base/json.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace qvr {
namespace {

// Runs the real binary. --help exits 0 and prints its description on stdout, while an unknown
// option exits 2 with the usage line and the error on stderr.
TEST(EntryTest, HelpAndBadOptions) {
  auto help = test::run_process(test::quelvar_binary(), {"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("Quelvar remote desktop client"), std::string::npos);

  auto bogus = test::run_process(test::quelvar_binary(), {"--bogus"});
  EXPECT_EQ(bogus.exit_code, 2);
  EXPECT_NE(bogus.err.find("usage: quelvar"), std::string::npos);
  EXPECT_NE(bogus.err.find("unrecognized arguments: --bogus"), std::string::npos);
}

class ClientStartTest : public ::testing::Test {
 protected:
  // Starts the client, lets it reach its event loop, and quits it the way a
  // desktop session does.
  void start_and_quit(const std::vector<std::string>& args) {
    // The offscreen platform lets the GUI client start without a display.
    test::BackgroundProcess client(test::quelvar_binary(), args,
                                   {{"QT_QPA_PLATFORM", "offscreen"}});
    // The "this desk is" line on stderr marks the client as running, so terminating before it
    // would test start-up only halfway.
    ASSERT_TRUE(client.wait_for_stderr("this desk is")) << client.stderr_text();
    EXPECT_EQ(client.terminate(), 0) << client.stderr_text();
  }
  Json read_json(const std::filesystem::path& path) {
    return Json::parse(test::read_file(path));
  }
  Json settings_file() { return read_json(settings_); }
  std::string machine_id() { return read_json(folders_.machine() / "device.json")["my_id"]; }
  void set_machine_id(const std::string& id) {
    test::write_file(folders_.machine() / "device.json", Json{{"my_id", id}}.dump());
  }

  test::StateFolders folders_;
  // Initialised from folders_, which works only because folders_ is declared above it.
  std::filesystem::path settings_ = folders_.dir() / "alt" / "settings.json";
};

// The dashed --id "481-203-977" is stored as "481203977" in both the settings and the machine-wide
// device.json.
TEST_F(ClientStartTest, OverridesAreSavedAndOutliveTheStart) {
  set_machine_id("777888999");
  start_and_quit({"--settings", settings_.string(), "--server", "srv.test", "--tcp", "9100",
                  "--udp", "0", "--id", "481-203-977"});
  Json s = settings_file();
  EXPECT_EQ(s["server_host"], "srv.test");
  EXPECT_EQ(s["server_tcp"], 9100);
  EXPECT_EQ(s["server_udp"], 7811) << "--udp 0 leaves the port alone";
  EXPECT_EQ(s["my_id"], "481203977");
  EXPECT_EQ(machine_id(), "481203977") << "--id is written machine-wide";

  // Second start on the same alternative file: its stored ID beats the new --id, and the machine
  // ID written before the start is left unchanged.
  set_machine_id("777888999");
  start_and_quit({"--settings", settings_.string(), "--id", "012345678"});
  s = settings_file();
  EXPECT_EQ(s["server_host"], "srv.test");
  EXPECT_EQ(s["server_tcp"], 9100);
  EXPECT_EQ(s["my_id"], "481203977") << "an alternative settings file keeps its own ID";
  EXPECT_EQ(machine_id(), "777888999");
}

// Without --settings the user folder is used, and the machine ID "777 888 999", with its spaces
// stripped, wins over --id 12345. The start also leaves a session password string and a log file.
TEST_F(ClientStartTest, TheNormalStartAdoptsTheMachineWideId) {
  set_machine_id("777 888 999");
  start_and_quit({"--id", "12345"});
  Json s = read_json(folders_.user() / "settings.json");
  EXPECT_EQ(s["my_id"], "777888999");
  EXPECT_TRUE(s["session_password"].is_string());
  EXPECT_TRUE(std::filesystem::exists(folders_.user() / "quelvar.log"));
}

}  // namespace
}  // namespace qvr
