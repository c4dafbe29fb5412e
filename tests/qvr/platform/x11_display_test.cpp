#include "qvr/platform/x11_display.h"

#include <gtest/gtest.h>
// After gtest: Xlib's macro None clashes with a gtest name.
#include <X11/Xlib.h>

#include "support/xvfb.h"

namespace qvr::platform {
namespace {

using test::Xvfb;
using test::XvfbOptions;

// Xlib's defaults print and end the process on both kinds of failure; here
// each becomes a value of the one connection it happened on.
TEST(X11DisplayTest, ErrorsAndALostServerStayWithTheirConnection) {
  Xvfb xvfb(XvfbOptions{320, 200, 24, {}});
  X11Display failing, bystander;
  // A rectangle outside the root window is a BadMatch.
  XImage* image = XGetImage(failing.get(), failing.root(), 300, 180, 100, 100, AllPlanes, ZPixmap);
  EXPECT_EQ(image, nullptr);
  EXPECT_THROW(failing.check("the test grab"), X11Error);
  EXPECT_EQ(failing.take_error(), 0);  // reported once
  EXPECT_EQ(bystander.sync_errors(), 0);
  failing.check("nothing");

  xvfb.stop();
  XSync(failing.get(), False);
  EXPECT_TRUE(failing.lost());
  EXPECT_FALSE(bystander.lost());
  EXPECT_THROW(failing.check("the test"), X11Error);
  // Further calls on the dead connection return instead of ending the process.
  XSync(failing.get(), False);
  EXPECT_EQ(XGetImage(failing.get(), failing.root(), 0, 0, 1, 1, AllPlanes, ZPixmap), nullptr);
}

TEST(X11DisplayTest, NoServerIsAnError) { EXPECT_THROW(X11Display(":4093"), X11Error); }

}  // namespace
}  // namespace qvr::platform
