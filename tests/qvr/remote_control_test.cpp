// The whole road of a call: two desks meet through a real server, the
// viewer asks for the host's screen, sees the host's X display in decoded
// frames, moves the host's pointer and types into the host's windows.
#include <gtest/gtest.h>

#include <QImage>

#include <clocale>
#include <cstdlib>

#include "qvr/picture.h"
#include "qvr/viewer_session.h"
#include "support/desks.h"
#include "support/rendezvous.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"

// Last: Xlib defines macros (Bool, Status) that Qt's headers refuse.
#include "support/x11_recorder.h"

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
  test::Probe probe(xvfb.display());
  std::pair<int, int> at;
  EXPECT_TRUE(test::pump_until(
      [&] {
        at = probe.pointer();
        return std::abs(at.first - kWidth / 4) <= 1 && std::abs(at.second - kHeight * 3 / 4) <= 1;
      },
      5s))
      << "pointer at " << at.first << "," << at.second;
  EXPECT_TRUE(desks.hang_up());
}

// Keys typed on the viewer, a character of no key among them, reach a window
// on the host's display; a key still held when the call ends goes up.
TEST(RemoteControlTest, TypedTextReachesAHostWindowAndNothingStaysHeldAfterTheCall) {
  std::setlocale(LC_CTYPE, "C.UTF-8");
  test::Xvfb xvfb{test::XvfbOptions{kWidth, kHeight, 24, {}}};
  test::RecordingWindow window(xvfb.display());
  test::Probe probe(xvfb.display());

  test::StateFolders folders;
  test::ServerProcess server;
  ASSERT_TRUE(server.start());
  test::TempDir dir;
  test::DeskPair desks(server, dir.path());
  auto call = desks.call();
  ASSERT_TRUE(call.authorized) << call.failure;
  auto* viewer = qobject_cast<ViewerSession*>(desks.viewer().sessions().front());
  ASSERT_NE(viewer, nullptr);
  // Input is mapped onto the monitor the stream shows.
  bool streaming = false;
  QObject::connect(viewer, &ViewerSession::frame_ready, viewer,
                   [&](const QImage&) { streaming = true; });
  ASSERT_TRUE(viewer->request_stream(0, 20, 80, {}, QStringLiteral("jpeg")));
  ASSERT_TRUE(test::pump_until([&] { return streaming; }, 15s));

  const int vk_a = 0x41, sc_a = 0x1E, vk_lshift = 0xA0, sc_lshift = 0x2A;
  viewer->send_key(vk_a, sc_a, true);
  viewer->send_key(vk_a, sc_a, false);
  viewer->send_key(0, 0, true, QStringLiteral("\u00e9\u05e9"));
  viewer->send_key(0, 0, false);
  EXPECT_TRUE(test::pump_until([&] { return window.text() == "a\u00e9\u05e9"; }, 5s))
      << window.describe();

  viewer->send_key(vk_lshift, sc_lshift, true);
  ASSERT_TRUE(test::pump_until([&] { return !probe.keys_down().empty(); }, 5s));
  EXPECT_TRUE(desks.hang_up());
  EXPECT_TRUE(test::pump_until([&] { return probe.keys_down().empty(); }, 5s))
      << probe.keys_down().size() << " key(s) still down";
}

}  // namespace
}  // namespace qvr
