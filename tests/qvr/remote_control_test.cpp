// The whole road of a call: two desks meet through a real server, the
// viewer asks for the host's screen, sees the host's X display in decoded
// frames and moves the host's pointer.
#include <gtest/gtest.h>

#include <QImage>

#include <cstdlib>

#include "qvr/picture.h"
#include "qvr/viewer_session.h"
#include "support/desks.h"
#include "support/rendezvous.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"

// Last: Xlib defines macros (Bool, Status) that Qt's headers refuse.
#include <X11/Xlib.h>

namespace qvr {
namespace {

using namespace std::chrono_literals;

constexpr int kWidth = 640;
constexpr int kHeight = 480;

TEST(RemoteControlTest, AViewerSeesTheHostsDisplayAndMovesItsPointer) {
  test::Xvfb xvfb{test::XvfbOptions{kWidth, kHeight, 24, {}}};
  Picture orange(kWidth, kHeight);
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      std::uint8_t* px = orange.row(y) + 3 * x;
      px[0] = 10, px[1] = 120, px[2] = 240;  // blue, green, red
    }
  test::draw_on_root(xvfb.display(), 0, 0, orange);

  test::StateFolders folders;
  test::ServerProcess server;
  ASSERT_TRUE(server.start());
  test::TempDir dir;
  test::DeskPair desks(server, dir.path());
  auto call = desks.call();
  ASSERT_TRUE(call.authorized) << call.failure;
  ASSERT_EQ(desks.viewer().sessions().size(), 1u);
  auto* viewer = qobject_cast<ViewerSession*>(desks.viewer().sessions().front());
  ASSERT_NE(viewer, nullptr);

  QImage last;
  QObject::connect(viewer, &ViewerSession::frame_ready, viewer,
                   [&](const QImage& picture) { last = picture; });
  ASSERT_TRUE(viewer->request_stream(0, 20, 80));
  ASSERT_TRUE(test::pump_until([&] { return !last.isNull(); }, 15s));
  EXPECT_EQ(last.size(), QSize(kWidth, kHeight));
  const QColor centre = last.pixelColor(kWidth / 2, kHeight / 2);
  EXPECT_NEAR(centre.red(), 240, 12);
  EXPECT_NEAR(centre.green(), 120, 12);
  EXPECT_NEAR(centre.blue(), 10, 12);

  ASSERT_TRUE(viewer->send_mouse(QStringLiteral("move"), 0.25, 0.75));
  Display* display = XOpenDisplay(xvfb.display().c_str());
  ASSERT_NE(display, nullptr);
  int x = -1, y = -1;
  EXPECT_TRUE(test::pump_until(
      [&] {
        Window root, child;
        int wx, wy;
        unsigned mask;
        XQueryPointer(display, DefaultRootWindow(display), &root, &child, &x, &y, &wx, &wy, &mask);
        return std::abs(x - kWidth / 4) <= 1 && std::abs(y - kHeight * 3 / 4) <= 1;
      },
      5s))
      << "pointer at " << x << "," << y;
  XCloseDisplay(display);
  EXPECT_TRUE(desks.hang_up());
}

}  // namespace
}  // namespace qvr
