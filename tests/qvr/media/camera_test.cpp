// Camera capture through the lavfi stand-in (our whole capture path behind
// libavdevice), and the machine's real capture nodes when it has any.
#include "qvr/media/camera.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace qvr {
namespace {

bool near(const Picture& p, int x, int y, int b, int g, int r) {
  const std::uint8_t* px = p.row(y) + 3 * x;
  return std::abs(px[0] - b) < 16 && std::abs(px[1] - g) < 16 && std::abs(px[2] - r) < 16;
}

// Listed only while the environment names a graph; opened in the graph's
// own size whatever was asked; its first picture is the one read while
// opening; its end is an error, not a hang.
TEST(CameraCapture, TheStandInDeliversBgrPicturesAndEndsWithAnError) {
  {
    test::ScopedEnv none("QVR_TEST_CAMERA", std::nullopt);
    for (const MediaDevice& d : list_cameras()) EXPECT_NE(d.name, TEST_CAMERA);
    EXPECT_THROW(CameraCapture{TEST_CAMERA}, MediaError);
  }
  test::ScopedEnv graph("QVR_TEST_CAMERA",
                        "color=c=red:s=320x240:r=30:d=0.5 [a]; color=c=blue:s=160x240:r=30:d=0.5 [b];"
                        " [a][b] overlay=x=160 [out0]");
  const std::vector<MediaDevice> cameras = list_cameras();
  ASSERT_FALSE(cameras.empty());
  EXPECT_EQ(cameras.back().name, TEST_CAMERA);
  EXPECT_EQ(cameras.back().description, "Test pattern");

  CameraCapture camera(TEST_CAMERA, 1280, 720, 30);
  EXPECT_EQ(camera.width(), 320);
  EXPECT_EQ(camera.height(), 240);
  int pictures = 0;
  bool ended = false;
  while (!ended && pictures < 100) {
    try {
      std::optional<Picture> p = camera.grab();
      if (!p) continue;
      ++pictures;
      ASSERT_EQ(p->width, 320);
      ASSERT_EQ(p->format, PixelFormat::bgr24);
      EXPECT_TRUE(near(*p, 40, 120, 0, 0, 255)) << "red on the left";
      EXPECT_TRUE(near(*p, 280, 120, 255, 0, 0)) << "blue on the right";
    } catch (const MediaError&) {
      ended = true;
    }
  }
  EXPECT_TRUE(ended);
  // Half a second at 30 frames a second, the one read while opening included.
  EXPECT_GE(pictures, 14);
  EXPECT_LE(pictures, 16);
  camera.close();
  EXPECT_THROW(camera.grab(), MediaError);
}

// What cannot be opened fails with a text for the viewer.
TEST(CameraCapture, ADeviceThatCannotBeOpenedFailsWithItsText) {
  try {
    CameraCapture camera("/dev/video-none");
    FAIL() << "opened";
  } catch (const MediaError& e) {
    EXPECT_FALSE(std::string(e.what()).empty());
  }
  // Every listed node is a capture node with a name for people.
  for (const MediaDevice& d : list_cameras()) EXPECT_FALSE(d.description.empty());
}

}  // namespace
}  // namespace qvr
