/*
 * Runs private X servers for tests and offers a few helpers for them. XServer::spawn forks a
 * server with -displayfd, reads the display number it writes and waits until a client can connect
 * before pointing DISPLAY at it. stop() kills and reaps the process and keeps its number bound to
 * an abstract socket until release_number() or destruction, and destruction also restores the old
 * DISPLAY. Xvfb and DummyXorg only build the command line; Xorg also gets a config written into
 * its own temporary folder. The free functions each open a short connection of their own to the
 * named display.
 */
#include "support/xvfb.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <thread>

namespace qvr::test {
namespace {

using Clock = std::chrono::steady_clock;
// One budget shared by both waits in spawn: reading the display number, then connecting to it.
constexpr auto START_DEADLINE = std::chrono::seconds(20);

struct DisplayCloser {
  void operator()(Display* d) const { XCloseDisplay(d); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

DisplayPtr connect(const std::string& name) {
  DisplayPtr d(XOpenDisplay(name.c_str()));
  if (!d) throw std::runtime_error("cannot connect to test display " + name);
  return d;
}

}  // namespace

XServer::XServer() {
  // Saved so the destructor can put DISPLAY back, or unset it if there was none, after spawn
  // overwrote it.
  if (const char* old = std::getenv("DISPLAY")) old_display_ = old;
}

XServer::~XServer() {
  stop();
  release_number();
  if (old_display_) {
    setenv("DISPLAY", old_display_->c_str(), 1);
  } else {
    unsetenv("DISPLAY");
  }
}

void XServer::spawn(const std::string& program, const std::vector<std::string>& server_args,
                    const std::string& output) {
  int fds[2] = {-1, -1};
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // The server writes its display number and a newline to this descriptor.
  std::vector<std::string> args = {program, "-displayfd", std::to_string(fds[1])};
  args.insert(args.end(), server_args.begin(), server_args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ == 0) {
    // A test that dies without its destructors (a crash, an exit inside Xlib)
    // must not leave its server running.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // PR_SET_PDEATHSIG only covers a parent that dies after the call, so a child already
    // reparented between fork and prctl quits instead of starting an orphan server.
    if (getppid() != parent) _exit(127);
    fcntl(fds[1], F_SETFD, 0);  // the one descriptor the server inherits
    int out = output.empty() ? open("/dev/null", O_WRONLY)
                             : open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(out, STDOUT_FILENO);
    dup2(out, STDERR_FILENO);
    execvp(program.c_str(), argv.data());
    _exit(127);
  }
  // With the parent's copy closed, the read below sees end of file if the server exits without
  // writing, instead of waiting out the deadline.
  close(fds[1]);
  if (pid_ < 0) {
    close(fds[0]);
    throw std::runtime_error("cannot start " + program);
  }
  const auto deadline = Clock::now() + START_DEADLINE;
  std::string number;
  char c = 0;
  // Reads one byte at a time up to the newline, and the 100 ms poll lets the loop notice the
  // deadline; "12\n" yields the display ":12".
  while (Clock::now() < deadline) {
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    if (read(fds[0], &c, 1) != 1 || c == '\n') break;
    number += c;
  }
  close(fds[0]);
  // Fails when no digits came or the loop ended without the newline (end of file, read error or
  // deadline); stop() kills the half-started process.
  if (number.empty() || c != '\n') {
    stop();
    throw std::runtime_error(program + " did not report its display");
  }
  display_ = ":" + number;
  // DISPLAY is changed only after a real connection succeeds, retrying every 50 ms within what is
  // left of the same deadline.
  while (Clock::now() < deadline) {
    if (Display* d = XOpenDisplay(display_.c_str())) {
      XCloseDisplay(d);
      setenv("DISPLAY", display_.c_str(), 1);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  stop();
  throw std::runtime_error(program + " on " + display_ + " did not accept connections");
}

void XServer::stop() {
  // Does nothing when no process is running, so the destructor may call it after an explicit
  // stop().
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  // Reaping leaves no zombie and makes sure the server is gone before its number is reserved.
  waitpid(pid_, &status, 0);
  pid_ = -1;
  if (display_.empty()) return;
  // Tests run side by side, and a server started meanwhile would take the
  // free number. X servers probe a number by binding its abstract socket, so
  // holding that address keeps them off it until restart() or the end.
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string name = "/tmp/.X11-unix/X" + display_.substr(1);
  // sun_path[0] stays zero from the value-initialised struct, which makes the address abstract;
  // for ":7" the 17-byte name "/tmp/.X11-unix/X7" follows that zero.
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  // The length counts the leading zero and the name but no terminator, since abstract names are
  // compared over exactly the given length.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  // If the bind fails, for example because another server already holds the number, the socket is
  // closed and nothing is reserved.
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0) {
    reserved_fd_ = fd;
  } else {
    close(fd);
  }
}

void XServer::release_number() {
  if (reserved_fd_ < 0) return;
  close(reserved_fd_);
  reserved_fd_ = -1;
}

Xvfb::Xvfb(XvfbOptions options) : options_(std::move(options)) { start(); }

void Xvfb::start() {
  // With the default options this gives "1280x720x24" for screen 0.
  const std::string screen = std::to_string(options_.width) + "x" +
                             std::to_string(options_.height) + "x" + std::to_string(options_.depth);
  std::vector<std::string> args = {"-screen", "0", screen, "-nolisten", "tcp", "-noreset"};
  args.insert(args.end(), options_.args.begin(), options_.args.end());
  spawn("Xvfb", args);
}

// Not on the old number: tests run side by side, and another fixture's
// server may take it the moment it is let go, after which a client here
// would quietly talk to that server.
void Xvfb::restart() {
  stop();
  release_number();
  start();
}

namespace {

// Small on purpose: the driver adds the standard modes that fit the
// monitor's ranges; the server takes no input devices and no other configuration.
constexpr const char* DUMMY_CONFIG = R"(Section "ServerFlags"
  Option "AutoAddDevices" "false"
  Option "AutoEnableDevices" "false"
  Option "DontVTSwitch" "true"
EndSection
Section "Device"
  Identifier "dummy"
  Driver "dummy"
  VideoRam 131072
EndSection
Section "Monitor"
  Identifier "monitor"
  HorizSync 5.0 - 1000.0
  VertRefresh 5.0 - 200.0
EndSection
Section "Screen"
  Identifier "screen"
  Device "dummy"
  Monitor "monitor"
  DefaultDepth 24
  SubSection "Display"
    Depth 24
    Modes "1024x768"
    Virtual 1920 1200
  EndSubSection
EndSection
)";

// The server itself rather than the wrapper in /usr/bin, which lets only
// the console's user start it; the dummy driver needs no device of its own.
std::string xorg_program() {
  // Returns the first executable candidate, else the bare name for execvp to look up on PATH.
  for (const char* candidate : {"/usr/lib/xorg/Xorg", "/usr/libexec/Xorg"}) {
    if (access(candidate, X_OK) == 0) return candidate;
  }
  return "Xorg";
}

std::string last_lines(const std::string& path, std::size_t count) {
  std::FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return "";
  std::vector<std::string> lines;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, f)) {
    lines.emplace_back(buffer);
    if (lines.size() > count) lines.erase(lines.begin());
  }
  std::fclose(f);
  std::string out;
  for (const auto& l : lines) out += l;
  return out;
}

}  // namespace

DummyXorg::DummyXorg() {
  char pattern[] = "/tmp/qvr-xorg-XXXXXX";
  if (mkdtemp(pattern) == nullptr) throw std::runtime_error("cannot make a folder for Xorg");
  folder_ = pattern;
  const std::string config = folder_ + "/xorg.conf";
  const std::string no_snippets = folder_ + "/conf.d";
  // An empty folder passed as -configdir, so Xorg reads none of the configuration snippets
  // installed on the machine.
  mkdir(no_snippets.c_str(), 0700);
  if (std::FILE* f = std::fopen(config.c_str(), "w")) {
    std::fputs(DUMMY_CONFIG, f);
    std::fclose(f);
  }
  const std::string output = folder_ + "/output";
  try {
    spawn(xorg_program(),
          {"-config", config, "-configdir", no_snippets, "-logfile", folder_ + "/log", "-noreset",
           "-nolisten", "tcp", "-quiet"},
          output);
  } catch (const std::runtime_error& e) {
    // The server's stdout and stderr went into output, so its last 8 lines explain the failed
    // start.
    throw std::runtime_error(std::string(e.what()) + "; it said:\n" + last_lines(output, 8));
  }
}

DummyXorg::~DummyXorg() {
  stop();
  std::error_code ignored;
  // The error_code overload keeps the destructor from throwing, for example when the folder is
  // already gone.
  std::filesystem::remove_all(folder_, ignored);
}

void set_monitors(const std::string& display, const std::vector<TestMonitor>& monitors) {
  DisplayPtr d = connect(display);
  const Window root = DefaultRootWindow(d.get());
  XRRScreenResources* resources = XRRGetScreenResourcesCurrent(d.get(), root);
  if (resources == nullptr || resources->noutput < 1) {
    throw std::runtime_error("the test display has no RandR output");
  }
  // Only the first output is used; each monitor with takes_output points at it.
  const RROutput output = resources->outputs[0];
  XRRFreeScreenResources(resources);
  for (const TestMonitor& m : monitors) {
    const Atom name = XInternAtom(d.get(), m.name.c_str(), False);
    // The server refuses to redefine a monitor in place.
    int count = 0;
    // The list is read again for each entry, so an earlier entry of the same name in monitors is
    // replaced too.
    XRRMonitorInfo* existing = XRRGetMonitors(d.get(), root, False, &count);
    for (int i = 0; i < count; ++i) {
      if (existing[i].name == name) XRRDeleteMonitor(d.get(), root, name);
    }
    XRRFreeMonitors(existing);
    XRRMonitorInfo* info = XRRAllocateMonitor(d.get(), m.takes_output ? 1 : 0);
    info->name = name;
    info->primary = m.primary;
    info->x = m.x;
    info->y = m.y;
    info->width = m.width;
    info->height = m.height;
    // The physical size in millimetres is set to a quarter of the pixel size: 1920 x 1080 becomes
    // 480 x 270.
    info->mwidth = m.width / 4;
    info->mheight = m.height / 4;
    if (m.takes_output) info->outputs[0] = output;
    XRRSetMonitor(d.get(), root, info);
    XFree(info);
  }
  XSync(d.get(), False);
}

void write_x_authority(const std::string& path) {
  // Each field is a 16-bit big-endian length followed by its bytes, as in the X authority file
  // layout.
  auto field = [](std::string& out, const std::string& bytes) {
    out.push_back(static_cast<char>(bytes.size() >> 8));
    out.push_back(static_cast<char>(bytes.size() & 0xFF));
    out += bytes;
  };
  std::string entry = "\xff\xff";  // FamilyWild
  // Empty address and display number, so with FamilyWild the one entry matches any host and
  // display.
  field(entry, "");
  field(entry, "");
  field(entry, "MIT-MAGIC-COOKIE-1");
  field(entry, std::string("\x13\x37\x42\x99\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c", 16));
  std::ofstream(path, std::ios::binary) << entry;
}

void draw_on_root(const std::string& display, int x, int y, const Picture& picture) {
  DisplayPtr d = connect(display);
  const int screen = DefaultScreen(d.get());
  // A 32-bit ZPixmap in BGRX byte order, as a TrueColor 24-bit server keeps it.
  std::vector<char> pixels(static_cast<std::size_t>(picture.width) * picture.height * 4, 0);
  for (int row = 0; row < picture.height; ++row) {
    for (int col = 0; col < picture.width; ++col) {
      const std::uint8_t* src = picture.row(row) + col * picture.channels();
      // Copies the first three bytes of each source pixel; the fourth byte of each destination
      // pixel stays 0.
      std::memcpy(&pixels[(static_cast<std::size_t>(row) * picture.width + col) * 4], src, 3);
    }
  }
  // A 2 x 2 picture gives a 16-byte buffer with 8 bytes per line.
  XImage* image =
      XCreateImage(d.get(), DefaultVisual(d.get(), screen), DefaultDepth(d.get(), screen), ZPixmap,
                   0, pixels.data(), picture.width, picture.height, 32, picture.width * 4);
  // Set so the server reads the buffer's bytes in their stored order, whatever the client
  // machine's byte order.
  image->byte_order = LSBFirst;
  GC gc = XCreateGC(d.get(), DefaultRootWindow(d.get()), 0, nullptr);
  XPutImage(d.get(), DefaultRootWindow(d.get()), gc, image, 0, 0, x, y, picture.width,
            picture.height);
  XFreeGC(d.get(), gc);
  // The buffer belongs to pixels, and clearing data stops XDestroyImage from freeing it.
  image->data = nullptr;
  XDestroyImage(image);
  XSync(d.get(), False);
}

}  // namespace qvr::test
