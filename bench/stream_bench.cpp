// What a stream costs and delivers between two processes on loopback: a host
// (`quelvar-peer --accept`) whose display is a private 1920 x 1080 Xvfb, and
// a viewer (a connection manager in this process). A painter thread replays
// each kind of screen content on the host's display at the frame rate the
// viewer asks for; the table gives frames shown per second, bytes per second
// on the wire, the host's CPU per frame and both sides' share of a core.
//
//   stream_bench [seconds per run, default 8] [codec: auto|h264|jpeg, default auto]
//                [seconds of still screen, default 30]
#include <unistd.h>

#include <QCoreApplication>
#include <QImage>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qvr/base/config.h"
#include "qvr/base/log.h"
#include "qvr/net/transport.h"
#include "qvr/session/connection.h"
#include "qvr/session/viewer_session.h"
#include "scenes.h"
#include "support/desks.h"
#include "support/peer_process.h"
#include "support/rendezvous.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"

// Last: Xlib defines macros (Bool, Status) that Qt's headers refuse.
#include "host_display.h"

using namespace qvr;
using namespace qvr::bench;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int QUALITY = 70;

struct Run {
  double seconds = 0;
  int frames = 0;
  double bytes = 0;
  double host_cpu = 0, viewer_cpu = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::max(1.0, std::atof(argv[1])) : 8.0;
  const QString codec = argc > 2 ? QString::fromLatin1(argv[2]) : QStringLiteral("auto");
  const double still_seconds = argc > 3 ? std::max(1.0, std::atof(argv[3])) : 30.0;
  set_log_level(Level::warning);
  XInitThreads();
  test::ensure_core_application();

  test::Xvfb xvfb(test::XvfbOptions{W, H, 24, {}});
  test::StateFolders folders;
  test::ServerProcess server;
  if (!server.start()) {
    std::fprintf(stderr, "the rendezvous server did not start\n");
    return 1;
  }
  test::TempDir dir;

  auto host = bench::start_host(server, dir.path() / "host", xvfb.display());
  if (!host) return 1;

  Settings viewer_settings(dir.path() / "viewer.json");
  bench::set_up_viewer_desk(viewer_settings, server);
  ConnectionManager manager(viewer_settings);
  ViewerSession* viewer = nullptr;
  bool authorized = false;
  QObject::connect(
      &manager, &ConnectionManager::session_started, &manager, [&](PeerSession* session) {
        viewer = qobject_cast<ViewerSession*>(session);
        QObject::connect(session, &PeerSession::authorized, session, [&] { authorized = true; });
      });
  bool registered = false;
  QObject::connect(&manager, &ConnectionManager::registered, &manager, [&] { registered = true; });
  manager.start();
  if (!test::pump_until([&] { return registered; }, 15s)) return 1;
  manager.connect_to(QString::fromLatin1(HOST_ID), QString::fromLatin1(HOST_PASSWORD));
  if (!test::pump_until([&] { return authorized && viewer; }, 30s)) {
    std::fprintf(stderr, "the call did not reach authorization\n");
    return 1;
  }
  std::atomic<int> frames{0};
  QObject::connect(viewer, &ViewerSession::frame_ready, viewer, [&](const QImage&) { ++frames; });

  const bench::Font font;
  const Picture base = desktop(font);
  std::vector<Picture> motion = motion_frames(font, base);
  Painter painter(xvfb.display());

  // One stream per run, so each starts from a keyframe of the same desktop.
  auto measure = [&](const Content& content, int fps, double length) {
    Picture screen = base;
    painter.put(screen, {Rect{0, 0, W, H}});
    viewer->request_stream(0, fps, QUALITY, {}, codec);
    test::pump_until([] { return false; }, 1500ms);  // first keyframe and settling

    std::atomic<bool> stop{false};
    std::atomic<double> painter_cpu{0};
    const bool is_motion = std::string(content.name) == "motion";
    std::thread paint([&] {
      const double cpu_start = clock_seconds(CLOCK_THREAD_CPUTIME_ID);
      const auto period = std::chrono::duration<double>(1.0 / fps);
      auto next = Clock::now();
      for (int t = 1; !stop; ++t) {
        if (is_motion) {
          painter.put(motion[static_cast<std::size_t>(t - 1) % motion.size()], {Rect{0, 0, W, H}});
        } else {
          painter.put(screen, {content.step(screen, t)});
        }
        next += std::chrono::duration_cast<Clock::duration>(period);
        std::this_thread::sleep_until(next);
      }
      painter_cpu = clock_seconds(CLOCK_THREAD_CPUTIME_ID) - cpu_start;
    });
    Run run;
    const int frames_start = frames;
    const double bytes_start = static_cast<double>(viewer->link()->bytes_recv());
    const double host_start = process_cpu(host->pid());
    const double own_start = clock_seconds(CLOCK_PROCESS_CPUTIME_ID);
    const auto start = Clock::now();
    test::pump_until([] { return false; },
                     std::chrono::milliseconds(static_cast<int>(length * 1000)));
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    run.frames = frames - frames_start;
    run.bytes = static_cast<double>(viewer->link()->bytes_recv()) - bytes_start;
    run.host_cpu = process_cpu(host->pid()) - host_start;
    const double own = clock_seconds(CLOCK_PROCESS_CPUTIME_ID) - own_start;
    stop = true;
    paint.join();
    run.viewer_cpu = own - painter_cpu;
    viewer->stop_stream();
    return run;
  };

  std::printf(
      "stream bench: %dx%d, codec %s, quality %d, %.0f s per run, loopback, two processes\n\n", W,
      H, codec.toLatin1().constData(), QUALITY, seconds);
  std::printf("%-10s %4s %9s %11s %12s %10s %10s\n", "content", "fps", "shown/s", "wire KB/s",
              "host ms/frm", "host %core", "view %core");
  for (const int fps : {30, 60}) {
    for (const Content& content : contents(font)) {
      const Run r = measure(content, fps, seconds);
      std::printf("%-10s %4d %9.1f %11.1f %12.2f %10.1f %10.1f\n", content.name, fps,
                  r.frames / r.seconds, r.bytes / r.seconds / 1024.0,
                  r.frames > 0 ? 1000.0 * r.host_cpu / r.frames : 0.0,
                  100.0 * r.host_cpu / r.seconds, 100.0 * r.viewer_cpu / r.seconds);
      std::fflush(stdout);
    }
  }
  // A still desktop over a longer stretch: the idle refresh backs off, so
  // the host should cost next to nothing.
  const Run still = measure(contents(font).front(), 30, still_seconds);
  std::printf(
      "\nstill screen for %.0f s at 30 fps requested: host %.2f%% of a core, %.2f KB/s, %d "
      "frames\n",
      still.seconds, 100.0 * still.host_cpu / still.seconds, still.bytes / still.seconds / 1024.0,
      still.frames);

  viewer->close(QStringLiteral("bye"));
  host->close_stdin_and_wait();
  manager.stop();
  return 0;
}
