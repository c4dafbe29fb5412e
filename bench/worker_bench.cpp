// Pictures of a display through the lock-screen worker's socket against the
// host's own capture of the same display, in one run at 1920 x 1080: what a
// host pays for showing a display it cannot see itself. Each round paints a
// change (outside the clock), then times how long the picture takes to be in
// this process's memory: a grab of our own capture, or one "frame" request
// (raw pixels, as the host asks for them) to a real worker process. The
// second pair of rows adds the JPEG-tile encoding the stream does next, so
// the frame rate a viewer could get is compared too.
//
//   worker_bench [rounds per row, default 200]
// Needs Xvfb and the quelvar binary next to the build's tests.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qvr/base/log.h"
#include "qvr/desktop/desktopbridge.h"
#include "qvr/media/capture.h"
#include "qvr/media/codec.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"

// Last: Xlib's macros (Status, Bool) clash with the headers above.
#include <X11/Xlib.h>

using namespace qvr;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int W = 1920;
constexpr int H = 1080;

// Paints one change per round and waits until the server has drawn it.
class Painter {
 public:
  explicit Painter(const std::string& display) : display_(XOpenDisplay(display.c_str())) {
    if (!display_) throw std::runtime_error("cannot open " + display);
    gc_ = XCreateGC(display_, DefaultRootWindow(display_), 0, nullptr);
  }
  ~Painter() {
    XFreeGC(display_, gc_);
    XCloseDisplay(display_);
  }
  void fill(int round, int x, int y, int w, int h) {
    XSetForeground(display_, gc_, 0x102030u + static_cast<unsigned>(round) * 0x050301u);
    XFillRectangle(display_, DefaultRootWindow(display_), gc_, x, y, static_cast<unsigned>(w),
                   static_cast<unsigned>(h));
    XSync(display_, False);
  }

 private:
  Display* display_;
  GC gc_;
};

struct Scene {
  const char* name;
  std::function<void(Painter&, int)> paint;
};

struct Row {
  std::vector<double> ms;  // per picture
  double wall = 0;         // seconds of the timed parts
  int missed = 0;          // rounds whose change was not seen within the retries
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

double mean(const std::vector<double>& v) {
  double sum = 0;
  for (double x : v) sum += x;
  return v.empty() ? 0 : sum / static_cast<double>(v.size());
}

// `take` returns true once it holds the changed picture.
Row measure(Painter& painter, const Scene& scene, int rounds,
            const std::function<bool()>& take) {
  Row row;
  for (int round = -5; round < rounds; ++round) {  // the first five warm up
    scene.paint(painter, round + 10);
    const auto start = Clock::now();
    bool got = false;
    for (int tries = 0; tries < 50 && !got; ++tries) got = take();
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (round < 0) continue;
    if (!got) ++row.missed;
    row.ms.push_back(ms);
    row.wall += ms / 1000.0;
  }
  return row;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(10, std::atoi(argv[1])) : 200;
  set_log_level(Level::warning);
  test::Xvfb xvfb(test::XvfbOptions{W, H, 24, {}});
  test::TempDir dir;
  const std::string socket = (dir / "desktop.sock").string();
  test::BackgroundProcess worker(test::quelvar_binary(), {"--worker", "--socket", socket},
                                 {{"DISPLAY", xvfb.display()}});
  if (!worker.wait_for_stderr("desktop worker listening on")) {
    std::fprintf(stderr, "the worker did not start:\n%s\n", worker.stderr_text().c_str());
    return 1;
  }
  Painter painter(xvfb.display());
  const Scene scenes[] = {
      {"box 320x240", [](Painter& p, int r) { p.fill(r, (r * 97) % (W - 320), (r * 53) % (H - 240), 320, 240); }},
      {"full screen", [](Painter& p, int r) { p.fill(r, 0, 0, W, H); }},
  };

  std::printf("lock-screen worker bench: %dx%d, %d pictures per row, times per picture\n\n", W, H,
              rounds);
  std::printf("%-12s %-14s %8s %9s %9s %9s %9s %7s\n", "scene", "path", "fps", "mean ms",
              "p50 ms", "p95 ms", "extra ms", "ratio");
  for (const bool encode : {false, true}) {
    for (const Scene& scene : scenes) {
      TileEncoder tiles(70);
      ScreenCapture capture(0);
      capture.grab_frame();
      const Row direct = measure(painter, scene, rounds, [&] {
        const Picture* picture = capture.grab_frame();
        if (picture && encode) tiles.encode(*picture);
        return picture != nullptr;
      });
      capture.close();

      DesktopBridge bridge(socket);
      bridge.frame(0, 70, "raw");
      tiles.force_keyframe();
      std::size_t bytes = 0;
      const Row through = measure(painter, scene, rounds, [&] {
        auto got = bridge.frame(0, 70, "raw");
        if (!got) return false;
        bytes = got->payload.size();
        if (encode) {
          Picture picture;
          picture.width = got->reply["width"].get<int>();
          picture.height = got->reply["height"].get<int>();
          picture.format = PixelFormat::bgra;
          picture.pixels = std::move(got->payload);
          tiles.encode(picture);
        }
        return true;
      });

      const double direct_fps = static_cast<double>(direct.ms.size()) / direct.wall;
      const double worker_fps = static_cast<double>(through.ms.size()) / through.wall;
      const std::string own = encode ? "own + tiles" : "own capture";
      const std::string via = encode ? "worker + tiles" : "worker (raw)";
      std::printf("%-12s %-14s %8.1f %9.2f %9.2f %9.2f %9s %7s\n", scene.name, own.c_str(),
                  direct_fps, mean(direct.ms), percentile(direct.ms, 0.5),
                  percentile(direct.ms, 0.95), "-", "-");
      std::printf("%-12s %-14s %8.1f %9.2f %9.2f %9.2f %9.2f %6.2fx\n", scene.name, via.c_str(),
                  worker_fps, mean(through.ms), percentile(through.ms, 0.5),
                  percentile(through.ms, 0.95), mean(through.ms) - mean(direct.ms),
                  direct_fps / worker_fps);
      if (direct.missed || through.missed)
        std::printf("  (changes not seen: own %d, worker %d)\n", direct.missed, through.missed);
      if (!encode) std::printf("  (%zu bytes per worker picture)\n", bytes);
    }
  }
  std::printf(
      "\nfps: pictures per second of the timed part alone (painting excluded); ratio: own fps "
      "over worker fps (1.00x = as fast as the host's own capture)\n");
  return 0;
}
