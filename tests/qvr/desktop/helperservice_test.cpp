// The helper unit's status and management commands, run through the real
// command runner against a stand-in systemctl (systemd cannot run inside a
// test): a script that writes down its arguments, one per line, prints what
// the test put in its answer file and exits with the code the test chose.
#include "qvr/desktop/helperservice.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace qvr {
namespace {

class StandInSystemctl {
 public:
  StandInSystemctl() {
    std::ofstream(path_) << "#!/bin/sh\n"
                            "here=$(dirname \"$0\")\n"
                            "for a in \"$@\"; do printf '%s\\n' \"$a\"; done >> \"$here/args\"\n"
                            "echo -- >> \"$here/args\"\n"
                            "cat \"$here/answer\" 2>/dev/null\n"
                            "exit $(cat \"$here/code\" 2>/dev/null || echo 0)\n";
    chmod(path_.c_str(), 0755);
  }
  const std::string& path() const { return path_; }
  void answer(const std::string& text, int code = 0) {
    std::ofstream(dir_ / "answer") << text;
    std::ofstream(dir_ / "code") << code;
  }
  // Every call's arguments, a call to a row.
  std::vector<std::vector<std::string>> calls() const {
    std::ifstream in(dir_ / "args");
    std::vector<std::vector<std::string>> out(1);
    for (std::string line; std::getline(in, line);) {
      if (line == "--") {
        out.emplace_back();
      } else {
        out.back().push_back(line);
      }
    }
    out.pop_back();
    return out;
  }

 private:
  test::TempDir dir_;
  std::string path_ = (dir_ / "systemctl").string();
};

TEST(HelperStatus, ReadsTheUnitsStateAsTheSettingsTabShowsIt) {
  struct Case {
    const char* answer;
    int code;
    const char* status;
  } cases[] = {
      {"LoadState=loaded\nUnitFileState=enabled\nActiveState=active\n", 0, "running"},
      {"LoadState=loaded\nUnitFileState=enabled\nActiveState=inactive\n", 0, "stopped"},
      {"LoadState=loaded\nUnitFileState=enabled\nActiveState=failed\n", 0, "stopped"},
      // Shipped by the package but never enabled: it would not start at boot.
      {"LoadState=loaded\nUnitFileState=disabled\nActiveState=inactive\n", 0, "not installed"},
      {"LoadState=not-found\nUnitFileState=\nActiveState=inactive\n", 0, "not installed"},
      {"", 1, "not installed"},
      {"garbage without any equals sign", 0, "not installed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    StandInSystemctl systemctl;
    systemctl.answer(c.answer, c.code);
    EXPECT_EQ(helper_status(platform::run_command, systemctl.path()), c.status);
    const std::vector<std::string> asked{"show", "--property=LoadState",
                                         "--property=UnitFileState", "--property=ActiveState",
                                         HELPER_UNIT};
    EXPECT_EQ(systemctl.calls(), std::vector<std::vector<std::string>>{asked});
  }
  EXPECT_EQ(helper_status(platform::run_command, ""), "unsupported") << "no systemd here";
}

TEST(ManageHelper, EachCommandIsOneFixedSystemctlCall) {
  struct Case {
    const char* command;
    int systemctl_code;
    int result;
    std::vector<std::string> args;  // empty: systemctl is not run at all
  } cases[] = {
      {"install", 0, 0, {"enable", "--now", HELPER_UNIT}},
      {"remove", 0, 0, {"disable", "--now", HELPER_UNIT}},
      {"start", 0, 0, {"start", HELPER_UNIT}},
      {"stop", 0, 0, {"stop", HELPER_UNIT}},
      {"install", 5, 1, {"enable", "--now", HELPER_UNIT}},
      {"stop", 1, 1, {"stop", HELPER_UNIT}},
      {"restart", 0, 2, {}},
      {"start; reboot", 0, 2, {}},
      {"", 0, 2, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    StandInSystemctl systemctl;
    systemctl.answer("", c.systemctl_code);
    EXPECT_EQ(manage_helper(c.command, platform::run_command, systemctl.path()), c.result);
    const auto calls = systemctl.calls();
    if (c.args.empty()) {
      EXPECT_TRUE(calls.empty());
    } else {
      EXPECT_EQ(calls, std::vector<std::vector<std::string>>{c.args});
    }
  }
  EXPECT_EQ(manage_helper("install", platform::run_command, ""), 1) << "no systemd here";
}

}  // namespace
}  // namespace qvr
