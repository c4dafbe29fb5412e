#include "qvr/media/capture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "support/temp_dir.h"
#include "support/xvfb.h"

namespace qvr {
namespace {

using test::draw_on_root;
using test::ScopedEnv;
using test::set_monitors;
using test::TestMonitor;
using test::Xvfb;
using test::XvfbOptions;

// Distinct bytes in every channel of every pixel, so a shifted row, a swapped
// channel or a wrong origin shows.
Picture pattern(int width, int height, int seed) {
  Picture p(width, height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      std::uint8_t* px = p.row(y) + x * 3;
      px[0] = static_cast<std::uint8_t>(x * 3 + seed);
      px[1] = static_cast<std::uint8_t>(y * 5 + seed);
      px[2] = static_cast<std::uint8_t>((x ^ y) + seed);
    }
  }
  return p;
}

// The BGR bytes of a region of a captured frame equal the picture.
::testing::AssertionResult shows(const Picture& frame, int x, int y, const Picture& expected) {
  for (int row = 0; row < expected.height; ++row) {
    for (int col = 0; col < expected.width; ++col) {
      const std::uint8_t* got = frame.row(y + row) + (x + col) * frame.channels();
      const std::uint8_t* want = expected.row(row) + col * 3;
      if (std::memcmp(got, want, 3) != 0) {
        return ::testing::AssertionFailure()
               << "pixel (" << x + col << "," << y + row << ") is " << int(got[0]) << ","
               << int(got[1]) << "," << int(got[2]) << " instead of " << int(want[0]) << ","
               << int(want[1]) << "," << int(want[2]);
      }
    }
  }
  return ::testing::AssertionSuccess();
}

// Damage events travel asynchronously; a change shows within a generous time.
std::optional<Picture> next_frame(ScreenCapture& capture) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto frame = capture.grab()) return frame;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return std::nullopt;
}

const std::vector<std::string> NO_SHM = {"-extension", "MIT-SHM"};

// Two 640 x 480 monitors side by side, the right one primary.
class TwoMonitorTest : public ::testing::TestWithParam<std::vector<std::string>> {
 protected:
  void SetUp() override {
    xvfb_.emplace(XvfbOptions{1280, 480, 24, GetParam()});
    set_monitors(xvfb_->display(),
                 {{"LEFT", 0, 0, 640, 480, false, true}, {"RIGHT", 640, 0, 640, 480, true}});
  }
  bool shm() const { return GetParam().empty(); }
  std::optional<Xvfb> xvfb_;
};

TEST_P(TwoMonitorTest, MonitorListNumbersTheMonitorsCaptureUses) {
  const std::vector<Monitor> monitors = list_monitors();
  ASSERT_EQ(monitors.size(), 2u);
  // RandR lists the primary first, so monitor 0 has a monitor left of it.
  // The monitor holding the screen's output is named after the output.
  EXPECT_EQ(monitors[0], (Monitor{0, 640, 0, 640, 480, true, "RIGHT"}));
  EXPECT_EQ(monitors[1], (Monitor{1, 0, 0, 640, 480, false, "screen"}));
  EXPECT_EQ(
      to_wire_json(monitor_to_json(monitors[0])),
      R"({"index":0,"left":640,"top":0,"width":640,"height":480,"primary":true,"device":"RIGHT"})");

  const Picture left = pattern(640, 480, 1), right = pattern(640, 480, 2);
  draw_on_root(xvfb_->display(), 0, 0, left);
  draw_on_root(xvfb_->display(), 640, 0, right);
  // Numbers past either end, as a peer might send them, open the end monitors.
  const std::pair<int, const Picture*> cases[] = {
      {0, &right}, {1, &left}, {7, &left}, {-3, &right}};
  for (auto [index, expected] : cases) {
    SCOPED_TRACE(index);
    ScreenCapture capture(index);
    EXPECT_EQ(capture.backend(), shm() ? "xshm" : "xlib");
    EXPECT_EQ(capture.pixel_format(), PixelFormat::bgra);
    EXPECT_EQ(capture.width(), 640);
    auto frame = capture.grab();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->format, PixelFormat::bgra);
    ASSERT_EQ(frame->width, 640);
    ASSERT_EQ(frame->height, 480);
    EXPECT_TRUE(shows(*frame, 0, 0, *expected));
  }
}

TEST_P(TwoMonitorTest, StillScreenYieldsNothingOnlyWithChangeDrivenCapture) {
  draw_on_root(xvfb_->display(), 0, 0, pattern(1280, 480, 3));
  ScreenCapture capture(1);  // the left monitor
  ASSERT_TRUE(capture.grab());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(capture.grab().has_value(), !shm()) << i;

  // A change on the other monitor is not this capture's change.
  draw_on_root(xvfb_->display(), 900, 100, pattern(20, 20, 9));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(capture.grab().has_value(), !shm());

  // A change in the far corner of this monitor comes through.
  const Picture corner = pattern(12, 7, 77);
  draw_on_root(xvfb_->display(), 640 - 12, 480 - 7, corner);
  auto frame = next_frame(capture);
  ASSERT_TRUE(frame);
  EXPECT_TRUE(shows(*frame, 640 - 12, 480 - 7, corner));
  EXPECT_TRUE(shows(*frame, 0, 0, pattern(1, 1, 3)));
  EXPECT_EQ(capture.grab().has_value(), !shm());
}

// A change-driven grab reads only what changed into the picture it keeps:
// every frame must still be the whole monitor, with changes in their places,
// whether they are few or many, and when they straddle two monitors.
TEST_P(TwoMonitorTest, EveryFrameIsTheWholeMonitorWithItsChangesInPlace) {
  Picture screen = pattern(1280, 480, 8);
  draw_on_root(xvfb_->display(), 0, 0, screen);
  ScreenCapture right(0), left(1);
  ASSERT_TRUE(right.grab());
  ASSERT_TRUE(left.grab());
  auto change = [&](int x, int y, int width, int height, int seed) {
    const Picture patch = pattern(width, height, seed);
    draw_on_root(xvfb_->display(), x, y, patch);
    for (int row = 0; row < height; ++row)
      std::memcpy(screen.row(y + row) + x * 3, patch.row(row), patch.stride());
  };
  // Damage arrives in pieces: later grabs add what earlier ones missed.
  auto shows_monitor = [&](ScreenCapture& capture, int left_edge) {
    const Picture expected = copy_bgr(as_bgr(screen).block(left_edge, 0, 640, 480));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::optional<Picture> frame;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto next = capture.grab()) frame = std::move(next);
      if (frame && shows(*frame, 0, 0, expected)) return ::testing::AssertionSuccess();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!frame) return ::testing::AssertionFailure() << "no frame";
    return shows(*frame, 0, 0, expected);
  };

  change(3, 5, 10, 10, 20);     // the left monitor only
  change(620, 200, 40, 6, 21);  // both
  change(1279, 479, 1, 1, 22);  // the right one's last pixel
  EXPECT_TRUE(shows_monitor(left, 0));
  EXPECT_TRUE(shows_monitor(right, 640));

  // Many scattered changes at once.
  for (int i = 0; i < 24; ++i) change(17 + i * 51, 30 + (i * 97) % 400, 5, 3, 30 + i);
  EXPECT_TRUE(shows_monitor(left, 0));
  EXPECT_TRUE(shows_monitor(right, 640));
}

// The capture thread sleeps until the screen changes or someone wakes it; a
// plain grabber cannot tell changes and never sleeps.
TEST_P(TwoMonitorTest, WaitingEndsOnAChangeOrAWakeAndTimesOutOnAStillScreen) {
  draw_on_root(xvfb_->display(), 0, 0, pattern(1280, 480, 4));
  ScreenCapture capture(1);
  ASSERT_TRUE(capture.grab());
  EXPECT_EQ(capture.wait_for_change(0.05), !shm());

  std::thread drawer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    draw_on_root(xvfb_->display(), 100, 100, pattern(8, 8, 5));
  });
  EXPECT_TRUE(capture.wait_for_change(10.0));
  drawer.join();
  auto frame = next_frame(capture);
  ASSERT_TRUE(frame);
  EXPECT_TRUE(shows(*frame, 100, 100, pattern(8, 8, 5)));

  std::thread waker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    capture.wake();
  });
  EXPECT_TRUE(capture.wait_for_change(10.0));
  waker.join();
}

// A resolution change shows up as a monitor of another size; the capture
// follows it without being reopened.
TEST_P(TwoMonitorTest, CaptureFollowsAMonitorThatChangesSize) {
  draw_on_root(xvfb_->display(), 0, 0, pattern(1280, 480, 6));
  ScreenCapture capture(0);
  ASSERT_TRUE(capture.grab());
  set_monitors(xvfb_->display(), {{"RIGHT", 700, 50, 400, 300, true}});
  std::optional<Picture> frame;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline && (!frame || frame->width != 400)) {
    frame = capture.grab();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->width, 400);
  EXPECT_EQ(frame->height, 300);
  EXPECT_EQ(capture.width(), 400);
  EXPECT_EQ(capture.height(), 300);
  Picture expected = pattern(1280, 480, 6);
  EXPECT_TRUE(shows(*frame, 0, 0, copy_bgr(as_bgr(expected).block(700, 50, 400, 300))));
}

TEST_P(TwoMonitorTest, LostDisplayIsAnErrorOfTheCaptureAndANewCaptureRecovers) {
  ScreenCapture capture(0);
  ASSERT_TRUE(capture.grab());
  xvfb_->stop();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  bool failed = false;
  while (!failed && std::chrono::steady_clock::now() < deadline) {
    try {
      capture.grab();
    } catch (const CaptureError&) {
      failed = true;
    }
  }
  EXPECT_TRUE(failed);
  capture.close();
  capture.close();
  EXPECT_EQ(capture.backend(), "");
  EXPECT_THROW(capture.grab(), CaptureError);

  xvfb_->restart();
  draw_on_root(xvfb_->display(), 0, 0, pattern(640, 480, 5));
  ScreenCapture again(0);
  EXPECT_EQ(again.backend(), shm() ? "xshm" : "xlib");
  auto frame = again.grab();
  ASSERT_TRUE(frame);
  EXPECT_TRUE(shows(*frame, 0, 0, pattern(640, 480, 5)));
}

INSTANTIATE_TEST_SUITE_P(Backends, TwoMonitorTest,
                         ::testing::Values(std::vector<std::string>{}, NO_SHM),
                         [](const auto& info) { return info.param.empty() ? "xshm" : "xlib"; });

TEST(CaptureUnavailableTest, NoDisplayOrWaylandIsAPlainRefusal) {
  struct Case {
    const char* what;
    std::optional<std::string> display;
    std::optional<std::string> session;
    const char* reason;
  } cases[] = {
      {"no DISPLAY", std::nullopt, std::nullopt, "DISPLAY is empty"},
      {"no server there", ":4093", std::nullopt, "cannot connect to the X display \":4093\""},
      {"Wayland", std::nullopt, "wayland", "Wayland session"},
      {"Wayland with Xwayland", ":4093", "wayland", "Wayland session"},
  };
  for (const auto& c : cases) {
    ScopedEnv display("DISPLAY", c.display);
    ScopedEnv session("XDG_SESSION_TYPE", c.session);
    try {
      ScreenCapture capture(0);
      ADD_FAILURE() << c.what << ": opened";
    } catch (const CaptureError& e) {
      const std::string text = e.what();
      EXPECT_EQ(text.rfind("no screen capture backend available: ", 0), 0u) << text;
      EXPECT_NE(text.find(c.reason), std::string::npos) << text;
    }
    EXPECT_TRUE(list_monitors().empty()) << c.what;
  }
}

TEST(SingleScreenTest, OneScreenIsOneMonitorWithOrWithoutRandr) {
  const std::pair<std::vector<std::string>, const char*> cases[] = {{{}, "screen"},
                                                                    {{"-extension", "RANDR"}, ""}};
  for (const auto& [args, device] : cases) {
    Xvfb xvfb(XvfbOptions{800, 600, 24, args});
    EXPECT_EQ(list_monitors(), (std::vector<Monitor>{{0, 0, 0, 800, 600, true, device}}));
    ScreenCapture capture(0);
    EXPECT_EQ(capture.width(), 800);
    EXPECT_TRUE(capture.grab());
  }
}

}  // namespace
}  // namespace qvr
