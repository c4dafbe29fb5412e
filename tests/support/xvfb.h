// A private X server for one test, Xvfb or an Xorg with the dummy driver, on
// a free display number, with DISPLAY pointing at it while the fixture
// lives. Plus the few drawing and RandR calls tests need to put known pixels
// and monitors on it.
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

// One X server process on a free display number, with DISPLAY pointing at
// it while the object lives.
class XServer {
 public:
  ~XServer();
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;

  // ":N"
  const std::string& display() const { return display_; }
  // Ends the server: every client's connection breaks.
  void stop();

 protected:
  XServer();
  // Starts `program` with `args` and -displayfd, and points DISPLAY at the
  // server. Throws std::runtime_error when it does not come up in time;
  // what it printed goes to `output` ("" for nowhere).
  void spawn(const std::string& program, const std::vector<std::string>& args,
             const std::string& output = "");
  // Lets go of the display number a stopped server left to this fixture.
  void release_number();

 private:
  int reserved_fd_ = -1;
  std::string display_;
  pid_t pid_ = -1;
  std::optional<std::string> old_display_;
};

class Xvfb : public XServer {
 public:
  // Throws std::runtime_error when the server does not come up within 10 s.
  explicit Xvfb(XvfbOptions options = {});
  // A new server (after stop()), on a display number of its own that
  // DISPLAY and display() then name.
  void restart();

 private:
  void start();
  XvfbOptions options_;
};

// An Xorg server with the dummy video driver: unlike Xvfb, its outputs
// change modes (RandR 1.2), take new modes, and more than one can be lit.
// DUMMY0 starts at 1024 x 768 and offers, among the driver's standard
// modes, 1920 x 1200 as its largest, 1920 x 1080, 1280 x 720 and 800 x 600.
class DummyXorg : public XServer {
 public:
  // Throws std::runtime_error, with the server's own last words, when Xorg
  // or its dummy driver cannot start on this machine.
  DummyXorg();
  ~DummyXorg();

 private:
  std::string folder_;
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

// An X authority file with one fixed cookie for any display, as display
// managers write them: a server started with "-auth" and this file admits
// only clients whose XAUTHORITY names it.
void write_x_authority(const std::string& path);

}  // namespace qvr::test
