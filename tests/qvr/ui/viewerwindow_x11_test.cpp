// The viewer window on a real call: two desks in this process meet through a
// real server, the window opened on the viewer's session shows the host's
// X display, and a click on the window's screen lands on that display.
#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QMouseEvent>
#include <QPointer>
#include <QStatusBar>

#include <cstdlib>

#include <gtest/gtest.h>

#include "qvr/base/config.h"
#include "qvr/base/picture.h"
#include "qvr/session/viewer_session.h"
#include "qvr/ui/remotescreen.h"
#include "qvr/ui/theme.h"
#include "qvr/ui/viewerwindow.h"
#include "support/desks.h"
#include "support/process.h"
#include "support/rendezvous.h"
#include "support/scripted_prompter.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"

// Last: Xlib defines macros (Bool, Status) that Qt's headers refuse.
#include <X11/Xlib.h>

namespace qvr::ui {
namespace {

using namespace std::chrono_literals;

// The size of the virtual X display and of the picture painted on it; the pointer check below
// compares against fractions of these.
constexpr int kWidth = 640;
constexpr int kHeight = 480;

// The pointer's root-window position and its button mask as XQueryPointer reports them; -1 stays
// only if the query never filled them.
struct Pointer {
  int x = -1, y = -1;
  unsigned mask = 0;
};

// Queries the default root window; the child window and the window-relative coordinates are read
// but thrown away.
Pointer query_pointer(Display* display) {
  Pointer p;
  Window root, child;
  int wx, wy;
  XQueryPointer(display, DefaultRootWindow(display), &root, &child, &p.x, &p.y, &wx, &wy, &p.mask);
  return p;
}

// SCOPED_TRACE names which sample failed, and each channel may be off by up to 16.
void expect_near(const QColor& seen, const QColor& wanted, const char* where) {
  SCOPED_TRACE(where);
  // JPEG tiles and scaling blur the colours a little.
  EXPECT_NEAR(seen.red(), wanted.red(), 16);
  EXPECT_NEAR(seen.green(), wanted.green(), 16);
  EXPECT_NEAR(seen.blue(), wanted.blue(), 16);
}

// Paints a two-colour picture on a virtual display and makes a real call. The test then checks
// that the viewer window shows both colours and that a press on its screen moves and holds the
// host's pointer.
TEST(ViewerWindowX11Test, TheWindowShowsTheHostsDisplayAndClicksOnIt) {
  // The theme is applied to the running application before any window of the test is made.
  theme::apply(qobject_cast<QApplication*>(QCoreApplication::instance()));
  // A 640x480 virtual display at depth 24, which the host side of the call shows.
  test::Xvfb xvfb{test::XvfbOptions{kWidth, kHeight, 24, {}}};
  // Orange on the left half, teal on the right: a region to recognise.
  const QColor orange(240, 120, 10), teal(20, 160, 150);
  Picture picture(kWidth, kHeight);
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      const QColor& c = x < kWidth / 2 ? orange : teal;
      // Rows hold three bytes a pixel, written blue, green, red, so pixel x starts at byte 3*x of
      // its row.
      std::uint8_t* px = picture.row(y) + 3 * x;
      px[0] = static_cast<std::uint8_t>(c.blue());
      px[1] = static_cast<std::uint8_t>(c.green());
      px[2] = static_cast<std::uint8_t>(c.red());
    }
  // Puts the picture on the root window at the origin, so the whole display shows the two halves.
  test::draw_on_root(xvfb.display(), 0, 0, picture);

  test::StateFolders folders;
  test::ServerProcess server;
  ASSERT_TRUE(server.start());
  test::TempDir dir;
  test::DeskPair desks(server, dir.path());
  auto call = desks.call();
  ASSERT_TRUE(call.authorized) << call.failure;
  // Exactly one viewer session exists, so front() is the session of this call.
  ASSERT_EQ(desks.viewer().sessions().size(), 1u);
  auto* session = qobject_cast<ViewerSession*>(desks.viewer().sessions().front());
  ASSERT_NE(session, nullptr);

  Settings settings{dir / "window.json"};
  // A QPointer, so that window.isNull() further down shows the window was deleted after close().
  QPointer<ViewerWindow> window = open_viewer_window(session, settings);
  EXPECT_EQ(window->windowTitle(), "Quelvar - 500 600 700");
  RemoteScreen* screen = window->screen();
  // The first wait only needs some frame; the second polls until the left sample's red is within
  // 16 of orange, so the checks below see the drawn picture.
  ASSERT_TRUE(test::pump_until([&] { return !screen->frame().isNull(); }, 15s));
  ASSERT_TRUE(test::pump_until(
      [&] {
        const QImage shown = screen->grab().toImage();
        // Samples are taken relative to target_rect, the area the frame occupies in the widget,
        // not relative to the widget's corner.
        const QRect r = screen->target_rect();
        const QColor left = shown.pixelColor(r.x() + r.width() / 4, r.y() + r.height() / 2);
        return std::abs(left.red() - orange.red()) <= 16;
      },
      15s));
  const QImage shown = screen->grab().toImage();
  const QRect r = screen->target_rect();
  // A quarter and three quarters across at mid-height fall in the middle of the orange and teal
  // halves, whatever the scale.
  expect_near(shown.pixelColor(r.x() + r.width() / 4, r.y() + r.height() / 2), orange, "left");
  expect_near(shown.pixelColor(r.x() + r.width() * 3 / 4, r.y() + r.height() / 2), teal, "right");

  // A separate Xlib connection to the host's display, used only to read the pointer as that X
  // server sees it.
  Display* display = XOpenDisplay(xvfb.display().c_str());
  ASSERT_NE(display, nullptr);
  // A quarter across and three quarters down the shown picture; on the 640x480 host that is (160,
  // 360), checked below to within 2 pixels.
  const QPointF at(r.x() + r.width() * 0.25, r.y() + r.height() * 0.75);
  QMouseEvent press(QEvent::MouseButtonPress, at, screen->mapToGlobal(at), Qt::LeftButton,
                    Qt::LeftButton, Qt::NoModifier);
  // Only a press is sent and no release, so the host's button 1 should stay down until the window
  // closes.
  QApplication::sendEvent(screen, &press);
  Pointer p;
  EXPECT_TRUE(test::pump_until(
      [&] {
        // p is kept from the last poll so a failure message shows where the pointer really was.
        p = query_pointer(display);
        return std::abs(p.x - kWidth / 4) <= 2 && std::abs(p.y - kHeight * 3 / 4) <= 2 &&
               (p.mask & Button1Mask) != 0;
      },
      5s))
      << "pointer at " << p.x << "," << p.y << " mask " << p.mask;
  // Closing the window lets go of the button before the session ends.
  window->close();
  EXPECT_TRUE(
      test::pump_until([&] { return (query_pointer(display).mask & Button1Mask) == 0; }, 5s));
  XCloseDisplay(display);
  EXPECT_TRUE(test::pump_until([&] { return window.isNull(); }, 5s));
  EXPECT_TRUE(desks.hang_up());
}

// The host's monitor changes modes from the window's menu: the picture
// takes the new shape at once, and answering Yes at the end puts the mode back.
TEST(ViewerWindowX11Test, TheResolutionMenuChangesTheHostsMonitorAndTheEndPutsItBack) {
  // Held in a unique_ptr so construction can be tried and the test skipped if it throws.
  std::unique_ptr<test::DummyXorg> xorg;
  try {
    xorg = std::make_unique<test::DummyXorg>();
  } catch (const std::exception& e) {
    GTEST_SKIP() << "Xorg with the dummy video driver cannot start on this machine: " << e.what();
  }
  // "1024/271x768/203+0+0", as xrandr lists DUMMY0, becomes "1024x768".
  const auto geometry = [] {
    const std::string out = test::run_process("xrandr", {"--listmonitors"}).out;
    const auto start = out.find("DUMMY0 ") + 7;
    const std::string g = out.substr(start, out.find('+', start) - start);
    const auto x = g.find('x');
    return g.substr(0, g.find('/')) + "x" + g.substr(x + 1, g.find('/', x) - x - 1);
  };
  ASSERT_EQ(geometry(), "1024x768");
  test::StateFolders folders;
  test::ServerProcess server;
  ASSERT_TRUE(server.start());
  test::TempDir dir;
  test::DeskPair desks(server, dir.path());
  // The host allows resolution changes and uses the jpeg codec before the call begins.
  desks.host_settings().update({{"allow_resolution", true}, {"codec", "jpeg"}});
  auto call = desks.call();
  ASSERT_TRUE(call.authorized) << call.failure;
  auto* session = qobject_cast<ViewerSession*>(desks.viewer().sessions().front());
  ASSERT_NE(session, nullptr);

  // One scripted answer, Yes, is installed for the rest of the test and is used by the question
  // asked on close.
  test::ScriptedPrompter prompter;
  prompter.answers = {true};
  ScopedPrompter installed(&prompter);
  Settings settings{dir / "window.json"};
  QPointer<ViewerWindow> window = open_viewer_window(session, settings);
  RemoteScreen* screen = window->screen();
  ASSERT_TRUE(test::pump_until([&] { return !screen->frame().isNull(); }, 15s));
  // max(1, ...) keeps the division defined while the frame is still empty.
  const auto aspect = [&] {
    const QImage frame = screen->frame();
    return static_cast<double>(frame.width()) / std::max(1, frame.height());
  };
  // A 1024x768 monitor gives 4/3, about 1.333.
  EXPECT_NEAR(aspect(), 4.0 / 3.0, 0.02);

  QAction* wide = nullptr;
  // The menu is searched on every pump until an entry titled "1280 x 720" appears.
  ASSERT_TRUE(test::pump_until(
      [&] {
        QMenu* menu = window->findChild<QAction*>(QStringLiteral("resolution"))->menu();
        for (QAction* item : menu->actions())
          if (item->text() == QLatin1String("1280 x 720")) wide = item;
        return wide != nullptr;
      },
      15s));
  wide->trigger();
  // 1280/720 is about 1.778; the wait ends once the shown frame is within 0.02 of it.
  EXPECT_TRUE(test::pump_until([&] { return std::abs(aspect() - 16.0 / 9.0) < 0.02; }, 15s))
      << "the picture kept the shape " << aspect();
  EXPECT_EQ(window->statusBar()->currentMessage(), "Remote resolution is now 1280x720");
  EXPECT_EQ(geometry(), "1280x720");

  // Closing asks exactly one question, and the Yes answer makes the host go back to 1024x768.
  window->close();
  ASSERT_EQ(prompter.prompts.size(), 1u);
  EXPECT_EQ(prompter.prompts[0].title, "Restore the remote resolution?");
  EXPECT_TRUE(test::pump_until([&] { return geometry() == "1024x768"; }, 15s)) << geometry();
  EXPECT_TRUE(desks.hang_up());
  // After hang-up the host keeps no stored resolution_before_sharing.
  EXPECT_TRUE(desks.host_settings().get("resolution_before_sharing", Json::object()).empty());
}

}  // namespace
}  // namespace qvr::ui
