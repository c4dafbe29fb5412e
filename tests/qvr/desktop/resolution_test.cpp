// Display modes on real X servers: an Xorg with the dummy driver, whose
// outputs change modes, and Xvfb, whose one mode is fixed. Every change is
// checked afterwards with the xrandr tool, not with the code under test.
#include "qvr/desktop/resolution.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "qvr/base/config.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"

namespace qvr {
namespace {

// Monitor name -> "WxH+X+Y", as `xrandr --listmonitors` reports them.
std::map<std::string, std::string> xrandr_monitors() {
  const auto result = test::run_process("xrandr", {"--listmonitors"});
  std::map<std::string, std::string> out;
  const std::regex line(R"(^\s*\d+: \S+ (\d+)/\d+x(\d+)/\d+\+(-?\d+)\+(-?\d+)\s+(\S+)\s*$)");
  std::istringstream lines(result.out);
  for (std::string text; std::getline(lines, text);) {
    std::smatch m;
    if (std::regex_match(text, m, line)) {
      out[m[5]] = m[1].str() + "x" + m[2].str() + "+" + m[3].str() + "+" + m[4].str();
    }
  }
  return out;
}

std::string xrandr_text() { return test::run_process("xrandr", {}).out; }

void xrandr(const std::vector<std::string>& args) {
  const auto result = test::run_process("xrandr", args);
  ASSERT_EQ(result.exit_code, 0) << result.err;
}

class DummyXorgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    try {
      xorg = std::make_unique<test::DummyXorg>();
    } catch (const std::exception& e) {
      GTEST_SKIP() << "Xorg with the dummy video driver cannot start on this machine: " << e.what();
    }
  }
  void TearDown() override { xorg.reset(); }

  // DUMMY1 lit at 800 x 600 to the right of DUMMY0.
  void second_monitor() {
    xrandr({"--addmode", "DUMMY1", "800x600"});
    xrandr({"--output", "DUMMY1", "--mode", "800x600", "--right-of", "DUMMY0"});
    ASSERT_EQ(xrandr_monitors()["DUMMY1"], "800x600+1024+0");
  }

  Json saved() { return settings.get(SAVED_MODE_KEY, Json::object()); }

  std::unique_ptr<test::DummyXorg> xorg;
  test::TempDir dir;
  Settings settings{dir / "settings.json"};
};

TEST(PickClosest, TheRightShapeWinsOverNearlyTheRightSize) {
  const std::vector<DisplayMode> modes = {{1920, 1080, 60}, {1680, 1050, 60}, {1600, 1200, 60},
                                          {1366, 768, 60},  {1280, 1024, 60}, {1280, 720, 60}};
  struct Case {
    int w, h, want_w, want_h;
  };
  for (const Case& c : {Case{1600, 900, 1366, 768}, Case{1440, 900, 1680, 1050},
                        Case{1024, 768, 1280, 1024}, Case{2560, 1440, 1920, 1080}}) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    const auto picked = pick_closest(modes, c.w, c.h);
    ASSERT_TRUE(picked);
    EXPECT_EQ(picked->width, c.want_w);
    EXPECT_EQ(picked->height, c.want_h);
  }
  EXPECT_FALSE(pick_closest({}, 800, 600));
}

TEST_F(DummyXorgTest, ModesAreListedOncePerSizeLargestFirst) {
  EXPECT_EQ(resolution_unavailable(0), "");
  const std::vector<DisplayMode> modes = list_modes(0);
  ASSERT_GT(modes.size(), 10u);
  EXPECT_EQ(modes.front().width, 1920);
  EXPECT_EQ(modes.front().height, 1200);
  for (std::size_t i = 1; i < modes.size(); ++i) {
    EXPECT_GE(1LL * modes[i - 1].width * modes[i - 1].height,
              1LL * modes[i].width * modes[i].height);
    for (std::size_t j = 0; j < i; ++j) {
      EXPECT_FALSE(modes[j].same_size(modes[i].width, modes[i].height))
          << modes[i].width << "x" << modes[i].height << " twice";
    }
  }
  // Offered at 60, 65, 70, 75 and 85 Hz: listed once, at the highest.
  auto big = std::find_if(modes.begin(), modes.end(),
                          [](const DisplayMode& m) { return m.same_size(1600, 1200); });
  ASSERT_NE(big, modes.end());
  EXPECT_EQ(big->refresh, 85);

  const auto now = current_mode(0);
  ASSERT_TRUE(now);
  EXPECT_TRUE(now->same_size(1024, 768));
  EXPECT_GT(now->refresh, 0);
  EXPECT_EQ(now->bpp, 32);
}

// Each request lands on the output behind the monitor asked for, the mode
// from before is on record until it is put back, and putting it back leaves
// nothing of ours behind.
TEST_F(DummyXorgTest, ModeRequestsLandOnTheirMonitorAndAreUndone) {
  struct Case {
    const char* what;
    bool two_monitors;
    int monitor;
    int w, h;
    const char* message;
    std::map<std::string, std::string> after;
  };
  const Case cases[] = {
      {"listed", false, 0, 1280, 720, "ok", {{"DUMMY0", "1280x720+0+0"}}},
      {"beyond every listed mode: the nearest in shape",
       false,
       0,
       2560,
       1440,
       "ok",
       {{"DUMMY0", "1920x1080+0+0"}}},
      {"a size nobody listed: a mode of its own",
       false,
       0,
       1111,
       777,
       "ok",
       {{"DUMMY0", "1111x777+0+0"}}},
      {"the size it has",
       false,
       0,
       1024,
       768,
       "already at that resolution",
       {{"DUMMY0", "1024x768+0+0"}}},
      {"another monitor",
       true,
       1,
       1280,
       720,
       "ok",
       {{"DUMMY0", "1024x768+0+0"}, {"DUMMY1", "1280x720+1024+0"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.two_monitors) second_monitor();
    const std::map<std::string, std::string> before = xrandr_monitors();
    ResolutionManager manager(c.monitor, settings);
    const ResolutionManager::Match match = manager.match(c.w, c.h);
    EXPECT_TRUE(match.ok) << match.message;
    EXPECT_EQ(match.message, c.message);
    EXPECT_EQ(xrandr_monitors(), c.after);
    const bool changed = std::string(c.message) == "ok";
    EXPECT_EQ(manager.changed(), changed);
    if (changed) {
      const Json entry = saved()[std::to_string(c.monitor)];
      EXPECT_EQ(entry["width"], c.two_monitors ? 800 : 1024);
      EXPECT_EQ(entry["height"], c.two_monitors ? 600 : 768);
      EXPECT_EQ(entry["device"], c.monitor == 0 ? "DUMMY0" : "DUMMY1");
      // On disk, not only in memory: a crash now is undone at the next start.
      EXPECT_TRUE(Json::parse(test::read_file(settings.path()))[SAVED_MODE_KEY].contains(
          std::to_string(c.monitor)));
    } else {
      EXPECT_TRUE(saved().empty());
    }
    const ResolutionResult back = manager.restore();
    EXPECT_TRUE(back.ok) << back.message;
    EXPECT_EQ(back.message, changed ? "ok" : "nothing to restore");
    EXPECT_EQ(xrandr_monitors(), before);
    EXPECT_TRUE(saved().empty());
    EXPECT_EQ(xrandr_text().find("quelvar-"), std::string::npos) << "an added mode stayed";
  }
}

// Repeated changes keep the first mode as the one to restore.
TEST_F(DummyXorgTest, RepeatedMatchesRestoreTheFirstMode) {
  ResolutionManager manager(0, settings);
  for (auto [w, h] : {std::pair{1280, 720}, {800, 600}, {1111, 777}}) {
    ASSERT_TRUE(manager.match(w, h).ok);
    EXPECT_EQ(saved()["0"]["width"], 1024);
  }
  EXPECT_EQ(xrandr_monitors()["DUMMY0"], "1111x777+0+0");
  ASSERT_TRUE(manager.restore().ok);
  EXPECT_EQ(xrandr_monitors()["DUMMY0"], "1024x768+0+0");
}

// A host that dies after a change (here a process of its own, killed
// outright) leaves the record; the next start of the program puts the mode
// back and clears the record.
TEST_F(DummyXorgTest, TheNextStartUndoesTheChangeOfAKilledHost) {
  EXPECT_EQ(restore_saved(settings, 0).message, "nothing was recorded to restore");

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Settings own(dir / "settings.json");
    own.load();
    ResolutionManager manager(0, own);
    if (!manager.match(1280, 720).ok) _exit(1);
    raise(SIGKILL);
    _exit(2);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  ASSERT_EQ(xrandr_monitors()["DUMMY0"], "1280x720+0+0");

  test::StateFolders folders;
  test::BackgroundProcess client(test::quelvar_binary(),
                                 {"--settings", (dir / "settings.json").string(), "--minimized"},
                                 {{"QT_QPA_PLATFORM", "offscreen"}});
  ASSERT_TRUE(client.wait_for_stderr(
      "restored the screen resolution left changed by an earlier session on monitor(s) 0"))
      << client.stderr_text();
  EXPECT_EQ(xrandr_monitors()["DUMMY0"], "1024x768+0+0");
  ASSERT_TRUE(client.wait_for_stderr("this desk is")) << client.stderr_text();
  EXPECT_EQ(client.terminate(), 0) << client.stderr_text();
  settings.load();
  EXPECT_TRUE(saved().empty());
}

// Records that name no monitor are skipped; one whose output is gone goes
// to the monitor of its number.
TEST_F(DummyXorgTest, RestoringAtStartSkipsWhatItCannotPlace) {
  xrandr({"--output", "DUMMY0", "--mode", "800x600"});
  settings.set(
      SAVED_MODE_KEY,
      Json{{"0", {{"width", 1024}, {"height", 768}, {"refresh", 60}, {"device", "HDMI-9"}}},
           {"primary", {{"width", 640}, {"height", 480}}},
           {"-1", {{"width", 640}, {"height", 480}}}});
  EXPECT_EQ(restore_all_saved(settings), std::vector<int>{0});
  EXPECT_EQ(xrandr_monitors()["DUMMY0"], "1024x768+0+0");
  EXPECT_FALSE(saved().contains("0"));
}

// Where nothing can change modes, every answer says why and nothing changes.
TEST(FixedDisplays, SayWhyTheirModesCannotChange) {
  {
    test::Xvfb xvfb;
    EXPECT_EQ(resolution_unavailable(0), "");
    const auto modes = list_modes(0);
    ASSERT_EQ(modes.size(), 1u) << "Xvfb offers its one fixed mode";
    EXPECT_TRUE(modes[0].same_size(1280, 720));
    test::TempDir dir;
    Settings settings(dir / "settings.json");
    ResolutionManager manager(0, settings);
    // Its own size, and one past it, whose closest listed mode is the same.
    for (auto [w, h] : {std::pair{1280, 720}, {1920, 1080}}) {
      const auto match = manager.match(w, h);
      EXPECT_TRUE(match.ok);
      EXPECT_EQ(match.message, "already at that resolution");
    }
    EXPECT_FALSE(manager.changed());
  }
  struct Case {
    const char* what;
    std::vector<std::string> server_args;
    std::optional<std::string> session_type;
    bool no_display;
    const char* why;
  };
  const Case cases[] = {
      {"no RandR",
       {"-extension", "RANDR"},
       std::nullopt,
       false,
       "the X server offers no RandR 1.2, which changing the screen resolution needs"},
      {"a Wayland session",
       {},
       "wayland",
       false,
       "this is a Wayland session, where the screen resolution cannot be changed through X11"},
      {"no display", {}, std::nullopt, true, "no X display is set (DISPLAY is empty)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::Xvfb xvfb(test::XvfbOptions{1280, 720, 24, c.server_args});
    test::ScopedEnv session("XDG_SESSION_TYPE", c.session_type);
    std::optional<test::ScopedEnv> display;
    if (c.no_display) display.emplace("DISPLAY", std::nullopt);
    EXPECT_EQ(resolution_unavailable(0), c.why);
    EXPECT_TRUE(list_modes(0).empty());
    test::TempDir dir;
    Settings settings(dir / "settings.json");
    ResolutionManager manager(0, settings);
    const auto match = manager.match(800, 600);
    EXPECT_FALSE(match.ok);
    EXPECT_EQ(match.message, c.why);
    EXPECT_TRUE(settings.get(SAVED_MODE_KEY, Json::object()).empty());
  }
}

}  // namespace
}  // namespace qvr
