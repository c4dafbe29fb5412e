// The remote screen in a real X server, driven by XTest through xdotool: the
// key codes and keysyms Qt reports there are what the key mapping reads.
#include <QImage>
#include <QProcess>

#include <map>
#include <set>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "qvr/ui/remotescreen.h"
#include "support/gui_test.h"

namespace qvr::ui {
namespace {

// One key_event as the screen emitted it; ordering compares only vk, scan and down, so a std::set
// of these holds at most one entry per code and direction, while set equality still compares the
// text through operator==.
struct Key {
  int vk;
  int scan;
  bool down;
  QString text;
  auto operator<=>(const Key& other) const {
    return std::tie(vk, scan, down) <=> std::tie(other.vk, other.scan, other.down);
  }
  bool operator==(const Key& other) const {
    return vk == other.vk && scan == other.scan && down == other.down && text == other.text;
  }
};

struct Mouse {
  QString action;
  double x, y;
  QString button;
};

// gtest uses this to print a Key with its codes in hex, which keeps the dump of every received key
// readable when the wait fails.
void PrintTo(const Key& k, std::ostream* os) {
  *os << "{vk 0x" << std::hex << k.vk << ", scan 0x" << k.scan << std::dec
      << (k.down ? ", down" : ", up") << ", \"" << k.text.toStdString() << "\"}";
}

// Returns false if xdotool has not started within 10 seconds, and true only if it ends with a
// normal exit and code 0 after waiting up to 20 seconds for it to finish.
bool xdotool(const QStringList& args) {
  QProcess process;
  process.start(QStringLiteral("xdotool"), args);
  if (!process.waitForStarted(10000)) return false;
  test::wait_until([&] { return process.state() == QProcess::NotRunning; }, 20000);
  return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

class RemoteScreenX11Test : public ::testing::Test {
 protected:
  RemoteScreenX11Test() {
    // The frame and the widget are both 800 by 400, so a widget point maps onto the frame at the
    // same fraction of its width and height.
    QImage frame(800, 400, QImage::Format_BGR888);
    frame.fill(Qt::darkCyan);
    screen.set_frame(frame);
    screen.setGeometry(100, 100, 800, 400);
    QObject::connect(&screen, &RemoteScreen::key_event,
                     [this](int vk, int scan, bool down, const QString& text) {
                       keys.push_back({vk, scan, down, text});
                     });
    QObject::connect(
        &screen, &RemoteScreen::mouse_event,
        [this](const QString& action, double x, double y, const QString& button, int, bool) {
          // Pointer moves are dropped so that mice holds only presses and releases, which makes
          // mice[0] the press of a click.
          if (action != QLatin1String("move")) mice.push_back({action, x, y, button});
        });
    screen.show();
    screen.activateWindow();
    // XTest input goes to whichever window has focus, so each test first asserts this flag before
    // it sends anything.
    focused = test::wait_until([this] { return screen.hasFocus() && screen.isActiveWindow(); });
  }

  RemoteScreen screen;
  std::vector<Key> keys;
  std::vector<Mouse> mice;
  bool focused = false;
};

TEST_F(RemoteScreenX11Test, RealKeysArriveWithTheirWindowsCodes) {
  ASSERT_TRUE(focused);
  ASSERT_TRUE(xdotool({"key", "--delay", "20", "a", "ctrl+Left", "Control_R", "shift+1", "F5",
                       "Super_L", "KP_Divide", "Delete"}));
  // xdotool chooses the order of the releases and may add modifiers of its
  // own, so what counts is which keys went down and that each came up again.
  const std::set<Key> expected_downs = {
      {0x41, 0x1E, true, "a"},  {0xA2, 0x1D, true, ""},   {0x25, 0xE04B, true, ""},
      {0xA3, 0xE01D, true, ""}, {0xA0, 0x2A, true, ""},   {0x31, 0x02, true, "!"},
      {0x74, 0x3F, true, ""},   {0x5B, 0xE05B, true, ""}, {0x6F, 0xE035, true, "/"},
      {0x2E, 0xE053, true, ""},
  };
  // Both the set of pressed keys and an even total must hold: the set alone would pass while
  // releases were still on their way.
  ASSERT_TRUE(test::wait_until([&] {
    std::set<Key> downs;
    for (const Key& k : keys) {
      if (k.down) downs.insert(k);
    }
    return downs == expected_downs && keys.size() % 2 == 0;
  })) << ::testing::PrintToString(keys);
  // Each code pair adds one for every press and subtracts one for every release, so zero means it
  // came up as often as it went down; left and right Control count apart because their codes
  // differ (0xA2/0x1D versus 0xA3/0xE01D).
  std::map<std::pair<int, int>, int> balance;
  for (const Key& k : keys) balance[{k.vk, k.scan}] += k.down ? 1 : -1;
  for (const auto& [codes, held] : balance) {
    EXPECT_EQ(held, 0) << std::hex << codes.first << " " << codes.second;
  }
}

TEST_F(RemoteScreenX11Test, ARealClickLandsWhereThePointerIs) {
  ASSERT_TRUE(focused);
  // Point (200, 300) on the 800 by 400 screen is 200/800 = 0.25 across and 300/400 = 0.75 down,
  // the fractions checked below.
  const QPoint quarter = screen.mapToGlobal(QPoint(200, 300));
  ASSERT_TRUE(xdotool(
      {"mousemove", QString::number(quarter.x()), QString::number(quarter.y()), "click", "3"}));
  // xdotool's button 3 is the right button, and the click gives one press and one release.
  ASSERT_TRUE(test::wait_until([&] { return mice.size() >= 2; }));
  EXPECT_EQ(mice[0].action, "down");
  EXPECT_EQ(mice[0].button, "right");
  EXPECT_DOUBLE_EQ(mice[0].x, 0.25);
  EXPECT_DOUBLE_EQ(mice[0].y, 0.75);
  EXPECT_EQ(mice[1].action, "up");
}

}  // namespace
}  // namespace qvr::ui
