// What the stream benches share: a host process (`quelvar-peer --accept`)
// with its own settings and state on a given display, a painter that puts
// scene pictures on that display's root window, and CPU clocks of this
// process and of another. Include after Qt: Xlib's macros clash with it.
#pragma once

#include <unistd.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "qvr/base/config.h"
#include "qvr/base/json.h"
#include "qvr/base/picture.h"
#include "scenes.h"
#include "support/peer_process.h"
#include "support/rendezvous.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

namespace qvr::bench {

inline constexpr const char* HOST_ID = "500600700";
inline constexpr const char* HOST_PASSWORD = "Pw500600700";

// User and system time of another process, in seconds.
inline double process_cpu(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may hold spaces; the fields after it are plain.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string skip;
  for (int i = 3; i < 14; ++i) fields >> skip;  // state .. cmajflt
  double utime = 0, stime = 0;
  fields >> utime >> stime;
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

inline double clock_seconds(clockid_t id) {
  timespec t{};
  clock_gettime(id, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Puts pictures on the root window of a display, only the areas that
// changed, and waits until the server has them. The pixels go through
// shared memory, as a video player's do, so that each area is one request
// (Xlib cuts a plain image into requests of 256 KB, and the server would
// show a large change in strips).
class Painter {
 public:
  explicit Painter(const std::string& display) : display_(XOpenDisplay(display.c_str())) {
    if (!display_) throw std::runtime_error("cannot open " + display);
    const int screen = DefaultScreen(display_);
    if (!XShmQueryExtension(display_)) throw std::runtime_error(display + " has no MIT-SHM");
    image_ = XShmCreateImage(display_, DefaultVisual(display_, screen),
                             static_cast<unsigned>(DefaultDepth(display_, screen)), ZPixmap,
                             nullptr, &segment_, W, H);
    if (!image_ || image_->bytes_per_line != W * 4) throw std::runtime_error("no BGRX image");
    segment_.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(W) * H * 4, IPC_CREAT | 0600);
    if (segment_.shmid < 0) throw std::runtime_error("no shared memory");
    segment_.shmaddr = image_->data = static_cast<char*>(shmat(segment_.shmid, nullptr, 0));
    XShmAttach(display_, &segment_);
    XSync(display_, False);
    shmctl(segment_.shmid, IPC_RMID, nullptr);  // gone with the last detach
    gc_ = XCreateGC(display_, DefaultRootWindow(display_), 0, nullptr);
  }
  ~Painter() {
    XShmDetach(display_, &segment_);
    XSync(display_, False);
    shmdt(segment_.shmaddr);
    image_->data = nullptr;
    XDestroyImage(image_);
    XFreeGC(display_, gc_);
    XCloseDisplay(display_);
  }
  // Each area is its own drawing, as an application draws separate widgets;
  // they reach the server in order, in one flush.
  void put(const Picture& picture, std::initializer_list<Rect> areas) {
    for (const Rect& r : areas) {
      for (int y = r.y; y < r.y + r.h; ++y)
        std::memcpy(image_->data + static_cast<std::size_t>(y) * W * 4 + r.x * 4,
                    picture.row(y) + r.x * 4, static_cast<std::size_t>(r.w) * 4);
    }
    for (const Rect& r : areas) {
      if (!r.empty())
        XShmPutImage(display_, DefaultRootWindow(display_), gc_, image_, r.x, r.y, r.x, r.y,
                     static_cast<unsigned>(r.w), static_cast<unsigned>(r.h), False);
    }
    XSync(display_, False);
  }

 private:
  Display* display_;
  XImage* image_ = nullptr;
  XShmSegmentInfo segment_{};
  GC gc_{};
};

// Makes the settings those of the viewer's desk, pointed at the server.
inline void set_up_viewer_desk(Settings& settings, const test::ServerProcess& server) {
  settings.update({{"my_id", "800900100"},
                   {"session_password", "Pw800900100"},
                   {"server_host", "127.0.0.1"},
                   {"server_tcp", server.tcp_port()},
                   {"server_udp", server.udp_port()},
                   {"server_fingerprint", server.fingerprint()}});
}

// The host, registered with the server; nothing when it did not register.
inline std::unique_ptr<test::PeerProcess> start_host(const test::ServerProcess& server,
                                                     const std::filesystem::path& home,
                                                     const std::string& display,
                                                     bool verbose = false,
                                                     const std::vector<std::string>& extra = {}) {
  std::filesystem::create_directories(home);
  std::ofstream(home / "settings.json")
      << Json{{"my_id", HOST_ID}, {"session_password", HOST_PASSWORD}}.dump();
  std::vector<std::string> args{"--settings", (home / "settings.json").string(),
                                "--server",   "127.0.0.1",
                                "--tcp",      std::to_string(server.tcp_port()),
                                "--udp",      std::to_string(server.udp_port()),
                                "--accept"};
  if (verbose) args.push_back("--verbose");
  args.insert(args.end(), extra.begin(), extra.end());
  auto host = std::make_unique<test::PeerProcess>(
      std::move(args), std::vector<std::pair<std::string, std::string>>{
                           {"DISPLAY", display},
                           {"HOME", home.string()},
                           {"XDG_CONFIG_HOME", (home / "config").string()},
                           {"APPDATA", (home / "appdata").string()},
                           {"ProgramData", (home / "programdata").string()}});
  if (!host->wait_for("registered", std::chrono::seconds(15))) {
    std::fprintf(stderr, "the host did not register:\n%s\n", host->stderr_text().c_str());
    return nullptr;
  }
  return host;
}

}  // namespace qvr::bench
