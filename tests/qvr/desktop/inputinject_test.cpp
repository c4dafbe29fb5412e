#include "qvr/desktop/inputinject.h"

#include <gtest/gtest.h>
#include <QString>
// After gtest and Qt: Xlib's macros (None, KeyPress) clash with their names.
#include <X11/XF86keysym.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <clocale>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "qvr/base/log.h"
#include "qvr/media/capture.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/x11_recorder.h"
#include "support/xvfb.h"

namespace qvr {
namespace {

using test::ButtonRecord;
using test::KeyRecord;
using test::Probe;
using test::RecordingWindow;
using test::ScopedEnv;
using test::set_monitors;
using test::TempDir;
using test::TestMonitor;
using test::Xvfb;
using test::XvfbOptions;

using Clock = std::chrono::steady_clock;
constexpr auto DEADLINE = std::chrono::seconds(5);

// Input crosses from the injector's connection to the server to another
// client, so every check waits for its condition with a generous deadline.
bool eventually(const std::function<bool()>& condition) {
  const auto deadline = Clock::now() + DEADLINE;
  while (!condition()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

struct KeyCase {
  const char* what;
  int vk;
  int scan;
  KeySym sym;
  const char* text;
};

// Two monitors of different sizes and offsets on a 1600 x 900 screen: "A" at
// the origin, "B" to its right and lower down.
class InjectorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { std::setlocale(LC_CTYPE, "C.UTF-8"); }

  InjectorTest()
      : xvfb_(XvfbOptions{1600, 900, 24, {}}),
        monitors_(make_monitors(xvfb_.display())),
        window_(xvfb_.display()),
        probe_(xvfb_.display()) {}

  static std::vector<Monitor> make_monitors(const std::string& display) {
    set_monitors(display, {{"A", 0, 0, 1024, 768, true, true}, {"B", 1024, 100, 576, 800}});
    return list_monitors();
  }

  // The monitor record the capture side lists for "A" or "B".
  const Monitor& monitor(const std::string& name) const {
    const int left = name == "A" ? 0 : 1024;
    for (const Monitor& m : monitors_) {
      if (m.left == left) return m;
    }
    throw std::runtime_error("no monitor " + name);
  }

  // Presses and releases a key and waits for the window to get the press.
  KeyRecord tap(int vk, int scan) {
    window_.clear();
    injector_.key(vk, scan, true);
    injector_.key(vk, scan, false);
    if (!eventually([&] { return !window_.keys().empty(); })) return {0, NoSymbol, ""};
    return window_.keys().front();
  }

  // Presses a key and waits until the window has it, so that it applies to
  // what follows.
  bool hold(int vk, int scan) {
    window_.clear();
    injector_.key(vk, scan, true);
    return eventually([&] { return !window_.keys().empty(); });
  }

  // Each key, tapped, reaches the window as its symbol and text.
  void expect_keys(const std::vector<KeyCase>& cases) {
    for (const KeyCase& c : cases) {
      SCOPED_TRACE(c.what);
      const KeyRecord got = tap(c.vk, c.scan);
      const char* name = XKeysymToString(got.sym);
      EXPECT_EQ(got.sym, c.sym) << "got " << (name ? name : "?");
      EXPECT_EQ(got.text, c.text);
    }
  }

  // Everything the injector sent before has arrived once this click has.
  void fence() {
    injector_.mouse("down", std::nullopt, std::nullopt, "middle");
    injector_.mouse("up", std::nullopt, std::nullopt, "middle");
    ASSERT_TRUE(eventually([&] {
      const auto b = window_.buttons();
      return !b.empty() && b.back().button == 2 && !b.back().press;
    }));
  }

  Xvfb xvfb_;
  std::vector<Monitor> monitors_;
  RecordingWindow window_;
  Probe probe_;
  InputInjector injector_;
};

struct PositionCase {
  const char* monitor;
  double nx, ny;
  int x, y;
};

TEST_F(InjectorTest, PositionsLandOnTheMonitorsPixels) {
  ASSERT_EQ(monitors_.size(), 2u);
  const std::vector<PositionCase> cases = {
      {"A", 0, 0, 0, 0},
      {"A", 0.5, 0.5, 512, 384},
      {"A", 0.25, 0.75, 256, 576},
      {"A", 1, 1, 1023, 767},  // the last pixel, not the neighbour's first
      {"A", -3, 7, 0, 767},
      {"B", 0, 0, 1024, 100},
      {"B", 0.25, 0.5, 1168, 500},
      {"B", 0.52083, 0.1, 1324, 180},  // a 5-decimal fraction of pixel 300 still lands on it
      {"B", 1.5, -1, 1599, 100},
  };
  for (const PositionCase& c : cases) {
    SCOPED_TRACE(std::string(c.monitor) + " " + std::to_string(c.nx) + "," + std::to_string(c.ny));
    injector_.set_monitor(monitor(c.monitor));
    injector_.mouse("move", c.nx, c.ny);
    EXPECT_TRUE(eventually([&] {
      return probe_.pointer() == std::pair{c.x, c.y};
    })) << "the pointer is at "
        << probe_.pointer().first << "," << probe_.pointer().second;
  }
}

TEST_F(InjectorTest, APositionNeedsBothCoordinates) {
  injector_.set_monitor(monitor("A"));
  injector_.mouse("move", 0.5, 0.5);
  ASSERT_TRUE(eventually([&] { return probe_.pointer() == std::pair{512, 384}; }));
  injector_.mouse("move", 0.1, std::nullopt);
  injector_.mouse("move", std::nullopt, 0.1);
  injector_.mouse("move", std::numeric_limits<double>::quiet_NaN(), 0.1);
  injector_.mouse("down", std::nullopt, std::nullopt, "left");
  injector_.mouse("up");
  fence();
  EXPECT_EQ(probe_.pointer(), (std::pair{512, 384}));
  const auto clicks = window_.buttons();
  ASSERT_GE(clicks.size(), 1u);
  EXPECT_EQ(clicks.front().x, 512);
  EXPECT_EQ(clicks.front().y, 384);
}

struct ClickCase {
  const char* name;
  unsigned button;
  double nx;
};

// Each click comes with its own position, which the application must see
// before the button.
TEST_F(InjectorTest, ClicksArriveWhereTheyWereAimed) {
  injector_.set_monitor(monitor("B"));
  const std::vector<ClickCase> cases = {
      {"left", 1, 0.1}, {"middle", 2, 0.3}, {"right", 3, 0.5}, {"back", 1, 0.7}, {"", 1, 0.9}};
  for (const ClickCase& c : cases) {
    SCOPED_TRACE(c.name);
    window_.clear();
    injector_.mouse("down", c.nx, 0.5, c.name);
    injector_.mouse("up", c.nx, 0.5, c.name);
    ASSERT_TRUE(eventually([&] { return window_.buttons().size() == 2; }));
    const int x = 1024 + static_cast<int>(c.nx * 576 + 0.5);
    const auto b = window_.buttons();
    EXPECT_EQ(b[0].button, c.button);
    EXPECT_TRUE(b[0].press);
    EXPECT_EQ(b[0].x, x);
    EXPECT_EQ(b[0].y, 500);
    EXPECT_EQ(b[1].button, c.button);
    EXPECT_FALSE(b[1].press);
  }
  EXPECT_EQ(injector_.held_buttons(), 0u);
}

struct WheelCase {
  const char* what;
  std::vector<int> deltas;
  bool horizontal;
  std::vector<unsigned> buttons;
};

TEST_F(InjectorTest, WheelDeltasBecomeNotchClicks) {
  const std::vector<WheelCase> cases = {
      {"one notch up", {120}, false, {4}},
      {"two notches down", {-240}, false, {5, 5}},
      {"one notch left", {120}, true, {6}},
      {"three notches right", {-360}, true, {7, 7, 7}},
      {"a huge delta is cut to ten notches", {50000}, false, std::vector<unsigned>(10, 4)},
      {"half notches add up", {60, 60, 60}, false, {4}},
      {"fine steps add up", {-15, -15, -15, -15, -15, -15, -15, -15}, false, {5}},
      {"a turn back forgets the other way's rest", {100, -100, -40}, false, {5}},
      {"a rest carries over", {180, 60}, false, {4, 4}},
      {"nothing", {0}, false, {}},
  };
  for (const WheelCase& c : cases) {
    SCOPED_TRACE(c.what);
    window_.clear();
    for (int d : c.deltas) injector_.mouse("wheel", 0.5, 0.5, "left", d, c.horizontal);
    fence();
    std::vector<unsigned> presses;
    for (const ButtonRecord& b : window_.buttons()) {
      if (b.press && b.button != 2) presses.push_back(b.button);
    }
    EXPECT_EQ(presses, c.buttons);
    // Each case starts from a whole notch.
    injector_.release_all();
  }
}

// The window runs a US layout; scan codes name positions on it.
TEST_F(InjectorTest, KeysArriveAsTheLayoutsSymbols) {
  const std::vector<KeyCase> cases = {
      {"letter by virtual key", 65, 0, XK_a, "a"},
      {"letter by scan code", 0, 0x1E, XK_a, "a"},
      {"the scan code is the position", 66, 0x1E, XK_a, "a"},
      {"digit", 0x31, 0, XK_1, "1"},
      {"space", 32, 0x39, XK_space, " "},
      {"semicolon key by virtual key", 186, 0, XK_semicolon, ";"},
      {"semicolon key by scan code", 0, 0x27, XK_semicolon, ";"},
      {"plus key of a US layout", 187, 0, XK_equal, "="},
      {"102nd key", 226, 0, XK_less, "<"},
      {"slash", 191, 0x35, XK_slash, "/"},
      {"keypad divide by scan code", 0, 0xE035, XK_KP_Divide, "/"},
      {"keypad divide by virtual key", 111, 0, XK_KP_Divide, "/"},
      {"keypad multiply", 106, 0x37, XK_KP_Multiply, "*"},
      {"keypad 4 without Num Lock", 100, 0x4B, XK_KP_Left, ""},
      {"left arrow, E0-prefixed", 0, 0xE04B, XK_Left, ""},
      {"left arrow, 0x100-marked", 0, 0x14B, XK_Left, ""},
      {"left arrow, unmarked under its virtual key", 37, 0x4B, XK_Left, ""},
      {"left arrow by virtual key", 37, 0, XK_Left, ""},
      {"keypad Enter", 13, 0xE01C, XK_KP_Enter, "\r"},
      {"Enter", 13, 0x1C, XK_Return, "\r"},
      {"left Control", 17, 0x1D, XK_Control_L, ""},
      {"right Control by virtual key", 163, 0, XK_Control_R, ""},
      {"right Control by scan code", 17, 0xE01D, XK_Control_R, ""},
      {"right Alt by virtual key", 165, 0, XK_Alt_R, ""},
      {"right Alt by scan code", 18, 0xE038, XK_Alt_R, ""},
      {"right Alt, 0x100-marked", 18, 0x138, XK_Alt_R, ""},
      {"F1", 112, 0, XK_F1, ""},
      {"F12 by scan code", 0, 0x58, XK_F12, ""},
      {"F13, which this layout lacks", 124, 0, XK_F13, ""},
      {"F24, which this layout lacks", 135, 0, XK_F24, ""},
      {"mute", 173, 0, XF86XK_AudioMute, ""},
      {"Pause", 19, 0x45, XK_Pause, ""},
      {"Delete", 46, 0xE053, XK_Delete, "\x7f"},
  };
  expect_keys(cases);
  EXPECT_EQ(injector_.held_keys(), 0u);
}

TEST_F(InjectorTest, HeldModifiersApplyToLaterKeys) {
  ASSERT_TRUE(hold(160, 0x2A));  // left Shift
  EXPECT_EQ(tap(65, 0x1E).text, "A");
  EXPECT_EQ(tap(0x31, 0x02).text, "!");
  injector_.key(160, 0x2A, false);
  EXPECT_EQ(tap(65, 0x1E).text, "a");
}

TEST_F(InjectorTest, UnknownKeysAreIgnored) {
  const std::vector<std::pair<int, int>> unknown = {
      {7, 0},         // a virtual key nobody defined
      {0, 0xE02A},    // the fake shift of E0 sequences
      {0, 0},         // no codes and no text
      {0x141, 0x1E},  // a virtual key past the byte, even with a good scan code
      {65, 0x1001E},  // a scan code past the prefix byte, even with a good virtual key
      {-65, 0},      {0, -0x1E},
  };
  for (const auto& [vk, scan] : unknown) injector_.key(vk, scan, true);
  EXPECT_EQ(injector_.held_keys(), 0u);
  EXPECT_EQ(tap(65, 0).sym, XK_a);  // nothing came before it
}

TEST_F(InjectorTest, TextArrivesAsItsCharacters) {
  const std::vector<std::string> texts = {
      "\u00e9",                    // é, Latin-1
      "\u05e9\u05dc\u05d5\u05dd",  // Hebrew
      "\u20ac",                    // euro sign
      "\U0001F600",                // emoji, beyond the Basic Multilingual Plane
      "a\u00e9b\u00c9",            // mixed, the same key twice in a row
      "\u00e9\u00e9\u00e9",        // one character repeated
      "x y",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    window_.clear();
    injector_.type_unicode(text);
    injector_.type_unicode(text, false);  // a release types nothing more
    EXPECT_TRUE(eventually([&] { return window_.text() == text; })) << window_.text();
  }
  window_.clear();
  injector_.key(0, 0, true, "\u00f1");
  injector_.key(0, 0, false);
  EXPECT_TRUE(eventually([&] { return window_.text() == "\u00f1"; })) << window_.text();
  EXPECT_EQ(injector_.held_keys(), 0u);
}

// `count` characters from `first` on, as UTF-8.
std::string run_of(char32_t first, int count) {
  std::u32string chars;
  for (int i = 0; i < count; ++i) chars += static_cast<char32_t>(first + i);
  return QString::fromStdU32String(chars).toStdString();
}

struct TypedCase {
  const char* what;
  std::vector<std::string> texts;  // each in one "key" message, back to back
  std::string expected;
};

// A program reads a key's symbol when it gets to the event; a key borrowed
// for the next character before then would show that one instead. Many
// characters without a key, sent at once, must each arrive as themselves.
TEST_F(InjectorTest, TypedTextsArriveExactlyAndLongOnesAreCut) {
  const std::string hebrew = run_of(U'\u05d0', 27);
  const std::string chinese = run_of(U'\u4e00', 27);
  const std::string latin = run_of(U'\u00c0', 27);  // accented capitals, times sign
  const std::string cyrillic = run_of(U'\u0410', 40);
  const std::vector<TypedCase> cases = {
      {"81 characters without a key in three texts",
       {hebrew, chinese, latin},
       hebrew + chinese + latin},
      {"the same texts again, their keys now borrowed",
       {latin, hebrew, chinese},
       latin + hebrew + chinese},
      {"one text past the limit keeps its first 32 characters", {cyrillic}, run_of(U'\u0410', 32)},
      {"e-acute between letters of the layout", {"caf\u00e9 cr\u00e8me"}, "caf\u00e9 cr\u00e8me"},
  };
  for (const TypedCase& c : cases) {
    SCOPED_TRACE(c.what);
    window_.clear();
    for (const std::string& text : c.texts) injector_.key(0, 0, true, text);
    fence();
    EXPECT_TRUE(eventually([&] { return window_.text() == c.expected; }))
        << "got " << window_.text();
  }
}

// More different characters than the layout has free keys: the keys are
// reused, and afterwards the keyboard mapping is as it was.
TEST_F(InjectorTest, ManyCharactersReuseFreeKeysAndLeaveTheMappingAsItWas) {
  const std::vector<KeySym> before = probe_.keyboard_mapping();
  std::u32string alphabet;
  for (char32_t c = U'\u03b1'; c <= U'\u03c9'; ++c) alphabet += c;  // Greek
  for (char32_t c = U'\u0430'; c <= U'\u044f'; ++c) alphabet += c;  // Cyrillic
  for (char32_t c : alphabet) {
    const std::string one = QString::fromUcs4(&c, 1).toStdString();
    window_.clear();
    injector_.type_unicode(one);
    ASSERT_TRUE(eventually([&] { return window_.text() == one; }))
        << "U+" << std::hex << static_cast<unsigned>(c) << ": " << window_.text();
  }
  EXPECT_NE(probe_.keyboard_mapping(), before);
  injector_.release_all();
  EXPECT_EQ(probe_.keyboard_mapping(), before);
}

// A session's end: whatever its injector held goes up, and the borrowed
// keys lose their characters again.
// Shift stays held across the typed text, which must not change it.
TEST_F(InjectorTest, DestroyingAnInjectorLetsGoAndPutsTheMappingBack) {
  const std::vector<KeySym> before = probe_.keyboard_mapping();
  {
    InputInjector session;
    session.key(160, 0x2A, true);  // left Shift, which must not change typed text
    session.type_unicode("\u00e9");
    ASSERT_TRUE(eventually([&] { return window_.text() == "\u00e9"; })) << window_.describe();
    ASSERT_FALSE(probe_.keys_down().empty());
  }
  EXPECT_EQ(probe_.keyboard_mapping(), before);
  EXPECT_TRUE(eventually([&] { return probe_.keys_down().empty(); }));
}

// The host's layout, switched while the injector runs, decides what a
// physical key types; virtual keys find their symbols on it.
TEST_F(InjectorTest, AGermanLayoutDecidesTheCharacters) {
  const test::ProcessResult switched =
      test::run_process("setxkbmap", {"-display", xvfb_.display(), "de"});
  ASSERT_EQ(switched.exit_code, 0) << switched.err;
  const std::vector<KeyCase> cases = {
      {"the Y position types z", 0, 0x15, XK_z, "z"},
      {"z by virtual key", 90, 0, XK_z, "z"},
      {"the plus key by virtual key", 187, 0, XK_plus, "+"},
      {"the key left of Backspace", 0, 0x0C, XK_ssharp, "\u00df"},
      {"right Alt is AltGr, by scan code", 18, 0xE038, XK_ISO_Level3_Shift, ""},
      {"right Alt is AltGr, by virtual key", 165, 0, XK_ISO_Level3_Shift, ""},
  };
  expect_keys(cases);
  ASSERT_TRUE(hold(165, 0xE038));
  EXPECT_EQ(tap(81, 0x10).text, "@");  // AltGr+Q
  injector_.key(165, 0xE038, false);
  // Typed text still finds free keys on the new layout.
  window_.clear();
  injector_.type_unicode("\u05e9\u20ac");
  EXPECT_TRUE(eventually([&] { return window_.text() == "\u05e9\u20ac"; })) << window_.text();
}

// Hold keys and buttons, then let go in one of the ways a session does.
struct LetGoCase {
  const char* what;
  std::function<void(InputInjector&)> let_go;
};

TEST_F(InjectorTest, LettingGoReleasesEveryHeldKeyAndButton) {
  const std::vector<LetGoCase> cases = {
      {"release_all", [](InputInjector& i) { i.release_all(); }},
      {"switching input off", [](InputInjector& i) { i.set_enabled(false); }},
  };
  for (const LetGoCase& c : cases) {
    SCOPED_TRACE(c.what);
    injector_.set_enabled(true);
    injector_.key(160, 0x2A, true);   // left Shift
    injector_.key(17, 0xE01D, true);  // right Control
    injector_.key(124, 0, true);      // F13, on a borrowed key
    injector_.mouse("down", 0.5, 0.5, "left");
    injector_.mouse("down", 0.5, 0.5, "right");
    EXPECT_EQ(injector_.held_keys(), 3u);
    EXPECT_EQ(injector_.held_buttons(), 2u);
    // The borrowed key is whichever was free; the other two have their own.
    ASSERT_TRUE(eventually([&] {
      const std::vector<int> down = probe_.keys_down();
      return down.size() == 3 && std::ranges::count(down, probe_.keycode(XK_Shift_L)) == 1 &&
             std::ranges::count(down, probe_.keycode(XK_Control_R)) == 1;
    }));
    ASSERT_TRUE(eventually([&] { return probe_.buttons_down() == (Button1Mask | Button3Mask); }));

    c.let_go(injector_);
    EXPECT_TRUE(eventually([&] { return probe_.keys_down().empty(); }));
    EXPECT_TRUE(eventually([&] { return probe_.buttons_down() == 0; }));
    EXPECT_EQ(injector_.held_keys(), 0u);
    EXPECT_EQ(injector_.held_buttons(), 0u);
  }
}

TEST_F(InjectorTest, SwitchedOffItInjectsNothingUntilSwitchedOn) {
  const auto pointer = probe_.pointer();
  injector_.set_enabled(false);
  EXPECT_FALSE(injector_.enabled());
  injector_.key(65, 0x1E, true);
  injector_.type_unicode("\u00e9");
  injector_.mouse("down", 0.5, 0.5, "right");
  injector_.mouse("wheel", 0.5, 0.5, "left", 120);
  EXPECT_EQ(injector_.held_keys(), 0u);
  EXPECT_EQ(injector_.held_buttons(), 0u);
  // Another injector's click marks the point by which anything sent before
  // would have arrived.
  InputInjector other;
  other.mouse("down", std::nullopt, std::nullopt, "middle");
  other.mouse("up", std::nullopt, std::nullopt, "middle");
  ASSERT_TRUE(eventually([&] { return window_.buttons().size() == 2; }));
  EXPECT_TRUE(window_.keys().empty());
  EXPECT_EQ(window_.buttons()[0].button, 2u);
  EXPECT_EQ(probe_.pointer(), pointer);

  injector_.set_enabled(true);
  EXPECT_EQ(tap(65, 0x1E).sym, XK_a);
}

// The receive thread presses keys while the window's thread switches input
// off: whatever the interleaving, nothing stays down afterwards.
TEST_F(InjectorTest, SwitchingOffDuringEventsLeavesNothingDown) {
  std::atomic<bool> running{true};
  std::thread events([&] {
    for (int i = 0; running; ++i) {
      injector_.key(65 + i % 26, 0, true);
      injector_.mouse("down", 0.5, 0.5, i % 2 ? "left" : "right");
    }
  });
  const bool pressed = eventually([&] { return injector_.held_keys() > 3; });
  injector_.set_enabled(false);
  running = false;
  events.join();
  ASSERT_TRUE(pressed);
  EXPECT_EQ(injector_.held_keys(), 0u);
  EXPECT_EQ(injector_.held_buttons(), 0u);
  EXPECT_TRUE(eventually([&] { return probe_.keys_down().empty() && probe_.buttons_down() == 0; }))
      << probe_.keys_down().size() << " keys down";
}

// The X server goes away and comes back: nothing fails meanwhile, and input
// flows again on the new server.
TEST(InjectorLifecycleTest, ALostDesktopIsFoundAgain) {
  Xvfb xvfb(XvfbOptions{800, 600, 24, {}});
  InputInjector injector(Monitor{0, 0, 0, 800, 600, true, ""});
  ASSERT_TRUE(injector.available());
  injector.key(65, 0, true);
  xvfb.stop();
  injector.mouse("move", 0.5, 0.5);
  injector.key(66, 0, true);
  EXPECT_FALSE(injector.available());
  EXPECT_EQ(injector.held_keys(), 0u);
  xvfb.restart();
  Probe probe(xvfb.display());
  EXPECT_TRUE(eventually([&] {
    injector.mouse("move", 0.25, 0.5);
    return probe.pointer() == std::pair{200, 300};
  }));
  EXPECT_TRUE(injector.available());
}

struct UnavailableCase {
  const char* what;
  std::vector<std::string> xvfb_args;  // no server at all when empty
  const char* reason;
};

// Without a way to inject, every call does nothing and one sentence says why.
TEST(InjectorLifecycleTest, WithoutInjectionEveryCallDoesNothing) {
  const std::vector<UnavailableCase> cases = {
      {"no display", {}, "no X display is set (DISPLAY is empty)"},
      {"no XTEST", {"-extension", "XTEST"}, "the X display has no XTEST extension"},
  };
  for (const UnavailableCase& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::optional<Xvfb> xvfb;
    std::optional<ScopedEnv> no_display;
    if (c.xvfb_args.empty()) {
      no_display.emplace("DISPLAY", std::nullopt);
    } else {
      xvfb.emplace(XvfbOptions{320, 200, 24, c.xvfb_args});
    }
    reset_logging();
    ASSERT_TRUE(add_file_sink(dir / "log"));
    {
      InputInjector injector;
      EXPECT_FALSE(injector.available());
      injector.mouse("down", 0.5, 0.5);
      injector.key(65, 0x1E, true);
      injector.type_unicode("\u00e9");
      EXPECT_EQ(injector.held_keys(), 0u);
      EXPECT_EQ(injector.held_buttons(), 0u);
      injector.set_enabled(false);
      injector.release_all();
    }
    reset_logging();
    const std::string log = test::read_file(dir / "log");
    const std::string sentence =
        std::string("input injection is not available on this system: ") + c.reason + "\n";
    EXPECT_NE(log.find(sentence), std::string::npos) << log;
    EXPECT_EQ(log.find("input injection"), log.rfind("input injection")) << log;
  }
}

}  // namespace
}  // namespace qvr
