// Glass to glass: how long a change on the host's screen takes to appear in
// the viewer's window, and how many of the host's frames get there. The host
// (`quelvar-peer --accept`) shares a private 1920 x 1080 Xvfb; the viewer is
// this process, a connection manager and a real viewer window on a second
// Xvfb. A painter thread draws a frame counter as large black and white
// squares over each scene and notes when each value was on the host's
// screen; a probe thread reads the squares back from the viewer's display
// many times a second and notes when each value appeared there.
//
//   glass_bench [seconds per scene, default 10] [codecs, default "auto,h264,jpeg"]
//               [--record] [--scenes idle,typing,...]
//
// --record has the host record its session as well, as when its owner asks
// for recordings: run once with and once without to see what recording
// costs the host and whether the stream's latency moves.
#include <unistd.h>

#include <QApplication>
#include <QImage>
#include <QPointer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qvr/base/config.h"
#include "qvr/base/log.h"
#include "qvr/net/transport.h"
#include "qvr/session/connection.h"
#include "qvr/session/viewer_session.h"
#include "qvr/ui/remotescreen.h"
#include "qvr/ui/viewerwindow.h"
#include "scenes.h"
#include "support/desks.h"
#include "support/peer_process.h"
#include "support/rendezvous.h"
#include "support/scripted_prompter.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"

// Last: Xlib defines macros (Bool, Status) that Qt's headers refuse.
#include "host_display.h"

using namespace qvr;
using namespace qvr::bench;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int BITS = 12;    // counter values wrap after 4096 frames
constexpr int SQUARE = 48;  // big enough to stay black or white through compression
constexpr int ORIGIN_X = 24, ORIGIN_Y = 24;
// Squares: one always white, one always black (the reader's references),
// then the counter's bits, then its parity.
constexpr int SQUARES = BITS + 3;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

bool square_white(int index, int value) {
  if (index == 0) return true;
  if (index == 1) return false;
  if (index < 2 + BITS) return (value >> (index - 2)) & 1;
  return __builtin_popcount(static_cast<unsigned>(value)) & 1;
}

void draw_counter(Picture& p, int value) {
  for (int i = 0; i < SQUARES; ++i)
    fill(p, ORIGIN_X + i * SQUARE, ORIGIN_Y, SQUARE, SQUARE,
         square_white(i, value) ? 0xFFFFFF : 0x000000);
}

constexpr Rect COUNTER{ORIGIN_X, ORIGIN_Y, SQUARES* SQUARE, SQUARE};

// Reads the counter from the viewer's display where the window shows it.
class Reader {
 public:
  Reader(const std::string& display, QRect picture_on_screen)
      : display_(XOpenDisplay(display.c_str())), picture_(picture_on_screen) {
    if (!display_) throw std::runtime_error("cannot open " + display);
  }
  ~Reader() { XCloseDisplay(display_); }
  // The value, or -1 when the squares do not read as one.
  int read() {
    const double sx = picture_.width() / static_cast<double>(W);
    const double sy = picture_.height() / static_cast<double>(H);
    const int x0 = picture_.x() + static_cast<int>(ORIGIN_X * sx);
    const int y = picture_.y() + static_cast<int>((ORIGIN_Y + SQUARE / 2) * sy);
    const int width = static_cast<int>(SQUARES * SQUARE * sx);
    XImage* image =
        XGetImage(display_, DefaultRootWindow(display_), x0, y, width, 1, AllPlanes, ZPixmap);
    if (!image) return -1;
    int value = 0;
    bool ok = true;
    for (int i = 0; i < SQUARES && ok; ++i) {
      const int x = static_cast<int>((i * SQUARE + SQUARE / 2) * sx);
      const unsigned long pixel = XGetPixel(image, x, 0);
      const int green = static_cast<int>((pixel >> 8) & 0xFF);
      if (green > 60 && green < 195) ok = false;  // between: a picture in change
      const bool white = green >= 195;
      if (i == 0 || i == 1) {
        ok = white == (i == 0);
      } else if (i < 2 + BITS) {
        value |= (white ? 1 : 0) << (i - 2);
      } else {
        ok = white == static_cast<bool>(__builtin_popcount(static_cast<unsigned>(value)) & 1);
      }
    }
    XDestroyImage(image);
    return ok ? value : -1;
  }

 private:
  Display* display_;
  QRect picture_;
};

struct Scene {
  const char* name;
  int fps;  // how often the counter and the content change
  // Advances the content for frame t and returns what changed.
  std::function<Rect(Picture&, int)> step;
};

struct Result {
  double seconds = 0;
  int painted = 0, shown = 0;
  std::vector<double> latency_ms;
  double bytes = 0, host_cpu = 0, viewer_cpu = 0;
};

// The stage reports ("... stages, mean/p95 over ...") written after `from`
// in a log; of each kind, the first is dropped when later ones follow, since
// it may cover the end of the scene before.
std::vector<std::string> stage_reports(const std::string& log, std::size_t from) {
  std::map<std::string, std::vector<std::string>> by_kind;
  std::stringstream lines(log.substr(std::min(from, log.size())));
  for (std::string line; std::getline(lines, line);) {
    const auto at = line.find(" stages, mean/p95 over ");
    if (at == std::string::npos) continue;
    const auto name = line.rfind(": ", at);
    const std::size_t start = name == std::string::npos ? 0 : name + 2;
    by_kind[line.substr(start, at - start)].push_back(line.substr(start));
  }
  std::vector<std::string> reports;
  for (auto& [kind, list] : by_kind)
    reports.insert(reports.end(), list.begin() + (list.size() > 1 ? 1 : 0), list.end());
  return reports;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> positional;
  bool record = false;
  std::vector<std::string> only_scenes;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--record") {
      record = true;
    } else if (a == "--scenes" && i + 1 < argc) {
      std::stringstream list(argv[++i]);
      for (std::string name; std::getline(list, name, ',');) only_scenes.push_back(name);
    } else {
      positional.push_back(a);
    }
  }
  const double seconds =
      positional.size() > 0 ? std::max(2.0, std::atof(positional[0].c_str())) : 10.0;
  std::vector<std::string> codecs;
  {
    std::stringstream list(positional.size() > 1 ? positional[1] : "auto,h264,jpeg");
    for (std::string c; std::getline(list, c, ',');) codecs.push_back(c);
  }
  XInitThreads();

  test::Xvfb host_display(test::XvfbOptions{W, H, 24, {}});
  test::Xvfb viewer_display(test::XvfbOptions{W, H, 24, {}});
  setenv("DISPLAY", viewer_display.display().c_str(), 1);
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  int qt_argc = 1;
  char name[] = "glass_bench";
  char* qt_argv[] = {name, nullptr};
  QApplication app(qt_argc, qt_argv);
  // Nobody is there to answer: every question gets No, every notice is noted.
  test::ScriptedPrompter prompter;
  ui::ScopedPrompter scoped_prompter(&prompter);

  test::StateFolders folders;
  test::ServerProcess server;
  if (!server.start()) {
    std::fprintf(stderr, "the rendezvous server did not start\n");
    return 1;
  }
  test::TempDir dir;
  // The stage reports of both ends, at debug level, say where the time goes.
  const auto viewer_log = dir.path() / "viewer.log";
  reset_logging();
  add_file_sink(viewer_log, 1'000'000'000);
  set_log_level(Level::debug);
  std::vector<std::string> host_extra;
  if (record) host_extra = {"--record", (dir.path() / "recordings").string()};
  auto host =
      bench::start_host(server, dir.path() / "host", host_display.display(), true, host_extra);
  if (!host) return 1;

  Settings settings(dir.path() / "viewer.json");
  bench::set_up_viewer_desk(settings, server);
  settings.set("fps", 60);
  ConnectionManager manager(settings);
  bool registered = false;
  QObject::connect(&manager, &ConnectionManager::registered, &manager, [&] { registered = true; });
  manager.start();
  if (!test::pump_until([&] { return registered; }, 15s)) return 1;

  const bench::Font font;
  const Picture base = desktop(font);
  const std::vector<Picture> motion = motion_frames(font, base);
  auto typing = contents(font)[1].step;
  auto scrolling = contents(font)[3].step;
  const std::vector<Scene> scenes = {
      {"idle", 60, [](Picture&, int) { return Rect{}; }},
      {"typing", 60,
       [&](Picture& p, int t) {
         // Ten characters a second at sixty frames a second.
         return t % 6 == 0 ? typing(p, t / 6) : Rect{};
       }},
      {"scrolling", 60, [&](Picture& p, int t) { return scrolling(p, t); }},
      {"motion", 30,
       [&](Picture& p, int t) {
         const Picture& frame = motion[static_cast<std::size_t>(t) % motion.size()];
         std::copy(frame.pixels.begin(), frame.pixels.end(), p.pixels.begin());
         return Rect{0, 0, W, H};
       }},
  };
  Painter painter(host_display.display());

  std::printf(
      "glass bench: %dx%d host, viewer window on a %dx%d display, 60 fps asked, %.0f s per "
      "scene, recording %s\n\n",
      W, H, W, H, seconds, record ? "on" : "off");
  std::printf("%-6s %-10s %4s %8s %8s %8s %8s %10s %10s %10s\n", "codec", "scene", "fps", "shown/s",
              "p50 ms", "p95 ms", "lost %", "wire KB/s", "host s/min", "view s/min");
  for (const std::string& codec : codecs) {
    settings.set("codec", codec);
    QPointer<ui::ViewerWindow> window;
    ViewerSession* session = nullptr;
    auto started = QObject::connect(&manager, &ConnectionManager::session_started, &manager,
                                    [&](PeerSession* s) {
                                      session = qobject_cast<ViewerSession*>(s);
                                      if (!session) return;
                                      window = ui::open_viewer_window(session, settings);
                                      window->setGeometry(0, 0, W, H);
                                    });
    Picture screen = base;
    draw_counter(screen, 0);
    painter.put(screen, {Rect{0, 0, W, H}});
    manager.connect_to(QString::fromLatin1(HOST_ID), QString::fromLatin1(HOST_PASSWORD));
    if (!test::pump_until([&] { return window && !window->last_frame().isNull(); }, 30s)) {
      std::fprintf(stderr, "no picture reached the window with codec %s\n", codec.c_str());
      return 1;
    }
    QObject::disconnect(started);
    test::pump_until([] { return false; }, 1500ms);
    const QRect target = window->screen()->target_rect();
    const QRect on_screen(window->screen()->mapToGlobal(target.topLeft()), target.size());

    for (const Scene& scene : scenes) {
      if (!only_scenes.empty() &&
          std::find(only_scenes.begin(), only_scenes.end(), scene.name) == only_scenes.end())
        continue;
      screen = base;
      painter.put(screen, {Rect{0, 0, W, H}});
      test::pump_until([] { return false; }, 1000ms);
      std::vector<Clock::time_point> painted(1 << BITS), seen(1 << BITS);
      std::vector<bool> was_seen(1 << BITS, false);
      std::atomic<int> last_value{0};
      std::atomic<bool> stop{false};
      std::atomic<double> side_cpu{0};
      std::mutex mutex;
      std::thread paint([&] {
        const double cpu_start = clock_seconds(CLOCK_THREAD_CPUTIME_ID);
        const auto period = std::chrono::duration<double>(1.0 / scene.fps);
        auto next = Clock::now();
        for (int t = 1; !stop && t < (1 << BITS); ++t) {
          Rect changed = scene.step(screen, t);
          draw_counter(screen, t);
          // The counter last: when it shows, the content it marks is there.
          painter.put(screen, {changed, COUNTER});
          {
            std::lock_guard lock(mutex);
            painted[static_cast<std::size_t>(t)] = Clock::now();
          }
          last_value = t;
          next += std::chrono::duration_cast<Clock::duration>(period);
          std::this_thread::sleep_until(next);
        }
        side_cpu = side_cpu + clock_seconds(CLOCK_THREAD_CPUTIME_ID) - cpu_start;
      });
      std::thread probe([&] {
        const double cpu_start = clock_seconds(CLOCK_THREAD_CPUTIME_ID);
        Reader reader(viewer_display.display(), on_screen);
        while (!stop) {
          const int value = reader.read();
          const auto now = Clock::now();
          if (value > 0) {
            std::lock_guard lock(mutex);
            if (!was_seen[static_cast<std::size_t>(value)]) {
              was_seen[static_cast<std::size_t>(value)] = true;
              seen[static_cast<std::size_t>(value)] = now;
            }
          }
          std::this_thread::sleep_for(1ms);
        }
        side_cpu = side_cpu + clock_seconds(CLOCK_THREAD_CPUTIME_ID) - cpu_start;
      });
      Result r;
      const std::size_t host_log_start = host->stderr_text().size();
      const std::size_t viewer_log_start = test::read_file(viewer_log).size();
      const double bytes_start = static_cast<double>(session->link()->bytes_recv());
      const double host_start = process_cpu(host->pid());
      const double own_start = clock_seconds(CLOCK_PROCESS_CPUTIME_ID);
      const auto start = Clock::now();
      test::pump_until([] { return false; },
                       std::chrono::milliseconds(static_cast<int>(seconds * 1000)));
      stop = true;
      paint.join();
      probe.join();
      r.seconds = ms(Clock::now() - start) / 1000.0;
      r.bytes = static_cast<double>(session->link()->bytes_recv()) - bytes_start;
      r.host_cpu = process_cpu(host->pid()) - host_start;
      r.viewer_cpu = clock_seconds(CLOCK_PROCESS_CPUTIME_ID) - own_start - side_cpu;
      r.painted = last_value;
      for (int v = 1; v <= r.painted; ++v) {
        if (!was_seen[static_cast<std::size_t>(v)]) continue;
        ++r.shown;
        r.latency_ms.push_back(
            ms(seen[static_cast<std::size_t>(v)] - painted[static_cast<std::size_t>(v)]));
      }
      std::printf("%-6s %-10s %4d %8.1f %8.1f %8.1f %8.1f %10.1f %10.2f %10.2f\n", codec.c_str(),
                  scene.name, scene.fps, r.shown / r.seconds, percentile(r.latency_ms, 0.5),
                  percentile(r.latency_ms, 0.95),
                  r.painted > 0 ? 100.0 * (r.painted - r.shown) / r.painted : 0.0,
                  r.bytes / r.seconds / 1024.0, 60.0 * r.host_cpu / r.seconds,
                  60.0 * r.viewer_cpu / r.seconds);
      for (const auto& report : stage_reports(host->stderr_text(), host_log_start))
        std::printf("    host:   %s\n", report.c_str());
      for (const auto& report : stage_reports(test::read_file(viewer_log), viewer_log_start))
        std::printf("    viewer: %s\n", report.c_str());
      std::fflush(stdout);
    }
    for (PeerSession* s : manager.sessions()) s->close(QStringLiteral("bye"));
    test::pump_until([&] { return manager.sessions().empty(); }, 10s);
    if (window) window->close();
    test::pump_until([&] { return window.isNull(); }, 5s);
  }
  host->close_stdin_and_wait();
  manager.stop();
  return 0;
}
