// A private X server for one test: Xvfb on a free display number, with
// DISPLAY pointing at it while the fixture lives. Plus the few drawing and
// RandR calls tests need to put known pixels and monitors on it.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "qvr/base/picture.h"

namespace qvr::test {

struct XvfbOptions {
  int width = 1280;
  int height = 720;
  int depth = 24;
  // Extra server arguments, e.g. {"-extension", "MIT-SHM"} to switch one off.
  std::vector<std::string> args;
};

class Xvfb {
 public:
  // Throws std::runtime_error when the server does not come up within 10 s.
  explicit Xvfb(XvfbOptions options = {});
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  // ":N"
  const std::string& display() const { return display_; }
  // Ends the server: every client's connection breaks.
  void stop();
  // A new server (after stop()), on a display number of its own that
  // DISPLAY and display() then name.
  void restart();

 private:
  // Starts a server on a free number and points DISPLAY at it.
  void spawn();
  // Lets go of the display number a stopped server left to this fixture.
  void release_number();
  XvfbOptions options_;
  int reserved_fd_ = -1;
  std::string display_;
  pid_t pid_ = -1;
  std::optional<std::string> old_display_;
};

struct TestMonitor {
  std::string name;
  int x, y, width, height;
  bool primary = false;
  // Takes over the screen's output, whose own monitor then disappears.
  bool takes_output = false;
};

// Adds the monitors, or replaces those of the same names.
void set_monitors(const std::string& display, const std::vector<TestMonitor>& monitors);

// Draws a picture onto the root window at (x, y) and waits until the server
// has done it.
void draw_on_root(const std::string& display, int x, int y, const Picture& picture);

}  // namespace qvr::test
