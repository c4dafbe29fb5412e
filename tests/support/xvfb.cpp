#include "support/xvfb.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <thread>

namespace qvr::test {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto START_DEADLINE = std::chrono::seconds(10);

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

Xvfb::Xvfb(XvfbOptions options) : options_(std::move(options)) {
  if (const char* old = std::getenv("DISPLAY")) old_display_ = old;
  spawn();
}

Xvfb::~Xvfb() {
  stop();
  release_number();
  if (old_display_) {
    setenv("DISPLAY", old_display_->c_str(), 1);
  } else {
    unsetenv("DISPLAY");
  }
}

void Xvfb::spawn() {
  int fds[2] = {-1, -1};
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::vector<std::string> args = {"Xvfb", "-displayfd", std::to_string(fds[1])};
  args.insert(args.end(), {"-screen", "0",
                           std::to_string(options_.width) + "x" + std::to_string(options_.height) +
                               "x" + std::to_string(options_.depth),
                           "-nolisten", "tcp", "-noreset"});
  args.insert(args.end(), options_.args.begin(), options_.args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ == 0) {
    // A test that dies without its destructors (a crash, an exit inside Xlib)
    // must not leave its server running.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(127);
    fcntl(fds[1], F_SETFD, 0);  // the one descriptor Xvfb inherits
    int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    execvp("Xvfb", argv.data());
    _exit(127);
  }
  close(fds[1]);
  if (pid_ < 0) {
    close(fds[0]);
    throw std::runtime_error("cannot start Xvfb");
  }
  const auto deadline = Clock::now() + START_DEADLINE;
  std::string number;
  char c = 0;
  while (Clock::now() < deadline) {
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    if (read(fds[0], &c, 1) != 1 || c == '\n') break;
    number += c;
  }
  close(fds[0]);
  if (number.empty() || c != '\n') {
    stop();
    throw std::runtime_error("Xvfb did not report its display");
  }
  display_ = ":" + number;
  while (Clock::now() < deadline) {
    if (Display* d = XOpenDisplay(display_.c_str())) {
      XCloseDisplay(d);
      setenv("DISPLAY", display_.c_str(), 1);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  stop();
  throw std::runtime_error("Xvfb on " + display_ + " did not accept connections");
}

void Xvfb::stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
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
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0) {
    reserved_fd_ = fd;
  } else {
    close(fd);
  }
}

void Xvfb::release_number() {
  if (reserved_fd_ < 0) return;
  close(reserved_fd_);
  reserved_fd_ = -1;
}

// Not on the old number: tests run side by side, and another fixture's
// server may take it the moment it is let go, after which a client here
// would quietly talk to that server.
void Xvfb::restart() {
  stop();
  release_number();
  spawn();
}

void set_monitors(const std::string& display, const std::vector<TestMonitor>& monitors) {
  DisplayPtr d = connect(display);
  const Window root = DefaultRootWindow(d.get());
  XRRScreenResources* resources = XRRGetScreenResourcesCurrent(d.get(), root);
  if (resources == nullptr || resources->noutput < 1) {
    throw std::runtime_error("the test display has no RandR output");
  }
  const RROutput output = resources->outputs[0];
  XRRFreeScreenResources(resources);
  for (const TestMonitor& m : monitors) {
    const Atom name = XInternAtom(d.get(), m.name.c_str(), False);
    // The server refuses to redefine a monitor in place.
    int count = 0;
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
    info->mwidth = m.width / 4;
    info->mheight = m.height / 4;
    if (m.takes_output) info->outputs[0] = output;
    XRRSetMonitor(d.get(), root, info);
    XFree(info);
  }
  XSync(d.get(), False);
}

void draw_on_root(const std::string& display, int x, int y, const Picture& picture) {
  DisplayPtr d = connect(display);
  const int screen = DefaultScreen(d.get());
  // A 32-bit ZPixmap in BGRX byte order, as a TrueColor 24-bit server keeps it.
  std::vector<char> pixels(static_cast<std::size_t>(picture.width) * picture.height * 4, 0);
  for (int row = 0; row < picture.height; ++row) {
    for (int col = 0; col < picture.width; ++col) {
      const std::uint8_t* src = picture.row(row) + col * picture.channels();
      std::memcpy(&pixels[(static_cast<std::size_t>(row) * picture.width + col) * 4], src, 3);
    }
  }
  XImage* image =
      XCreateImage(d.get(), DefaultVisual(d.get(), screen), DefaultDepth(d.get(), screen), ZPixmap,
                   0, pixels.data(), picture.width, picture.height, 32, picture.width * 4);
  image->byte_order = LSBFirst;
  GC gc = XCreateGC(d.get(), DefaultRootWindow(d.get()), 0, nullptr);
  XPutImage(d.get(), DefaultRootWindow(d.get()), gc, image, 0, 0, x, y, picture.width,
            picture.height);
  XFreeGC(d.get(), gc);
  image->data = nullptr;
  XDestroyImage(image);
  XSync(d.get(), False);
}

}  // namespace qvr::test
