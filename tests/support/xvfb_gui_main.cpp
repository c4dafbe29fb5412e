// main() for tests that need a real X server: a private Xvfb, and the Qt
// application on it through the xcb platform.
#include <QApplication>

#include <cstdlib>

#include <gtest/gtest.h>

#include "support/xvfb.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
  // The fixture points DISPLAY at its server while it lives.
  qvr::test::Xvfb xvfb;
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  int result = 0;
  {
    QApplication app(argc, argv);
    result = RUN_ALL_TESTS();
  }
  return result;
}
