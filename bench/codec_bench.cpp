// Capture and codec speed at 1920 x 1080 for four kinds of screen content,
// with FFmpeg's own libx264 command line and a full-frame libjpeg-turbo
// compress measured in the same run as references.
//
// Usage: codec_bench [frames per kind, default 60]
// Needs Xvfb; the FFmpeg reference rows need the ffmpeg command.
#include <unistd.h>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "qvr/base/log.h"
#include "qvr/media/capture.h"
#include "qvr/media/codec.h"
#include "scenes.h"
#include "support/xvfb.h"

using namespace qvr;
using namespace qvr::bench;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int QUALITY = 70;
constexpr int FPS = 20;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// CPU time of the whole process (every libx264 thread included): steadier
// than wall time on a machine that other work keeps busy.
double cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec * 1000.0 + t.tv_nsec / 1e6;
}

// Encoder figures leave out the first frame (the keyframe of the whole
// desktop, shown on its own): they describe the steady state.
struct Stats {
  double capture_ms = 0, encode_ms[2] = {0, 0}, decode_ms[2] = {0, 0};
  double bytes[2] = {0, 0}, key_bytes[2] = {0, 0};
  double h264_all_ms = 0, h264_all_cpu_ms = 0;  // every frame, as FFmpeg is timed
  int grabs = 0, frames = 0, encoded[2] = {0, 0}, sent[2] = {0, 0};
};

struct Reference {
  double ms = -1;      // real time per frame
  double cpu_ms = -1;  // user and system time per frame
};

// FFmpeg's command line on the same frames, per frame from -benchmark (which
// includes starting up and reading the raw frames).
Reference ffmpeg_per_frame(const std::string& raw, int frames) {
  const std::string command =
      "ffmpeg -hide_banner -nostdin -benchmark -f rawvideo -pix_fmt bgra -s " + std::to_string(W) +
      "x" + std::to_string(H) + " -r " + std::to_string(FPS) + " -i " + raw +
      " -c:v libx264 -preset ultrafast -tune zerolatency -crf " +
      std::to_string(h264_crf(QUALITY)) + " -g " + std::to_string(FPS * 4) +
      " -bf 0 -threads 0 -f null - 2>&1";
  Reference out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char line[512];
  while (std::fgets(line, sizeof line, pipe)) {
    const char* rtime = std::strstr(line, "rtime=");
    const char* utime = std::strstr(line, "utime=");
    const char* stime = std::strstr(line, "stime=");
    if (rtime && utime && stime) {
      out.ms = std::atof(rtime + 6) * 1000.0 / frames;
      out.cpu_ms = (std::atof(utime + 6) + std::atof(stime + 6)) * 1000.0 / frames;
    }
  }
  pclose(pipe);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::max(2, std::atoi(argv[1])) : 60;
  set_log_level(Level::warning);
  test::Xvfb xvfb(test::XvfbOptions{W, H, 24, {}});
  const Font font;
  const bool have_ffmpeg = std::system("ffmpeg -hide_banner -version >/dev/null 2>&1") == 0;
  char raw_name[] = "/tmp/qvr-bench-XXXXXX";
  const int raw_fd = mkstemp(raw_name);
  if (raw_fd >= 0) close(raw_fd);

  std::printf(
      "codec bench: %dx%d, quality %d (CRF %d), %d frames per kind, libx264 threads auto\n\n", W, H,
      QUALITY, h264_crf(QUALITY), frames);
  std::printf(
      "%-10s %6s %9s | %-5s %9s %9s %11s %9s %6s | %-5s %9s %9s %11s %9s %6s | %8s %8s %8s %8s "
      "%6s %6s\n",
      "content", "frames", "grab ms", "codec", "enc ms", "key B", "bytes/frm", "dec ms", "sent",
      "codec", "enc ms", "key B", "bytes/frm", "dec ms", "sent", "h264 all", "h264 cpu", "ff ms",
      "ff cpu", "ratio", "cpu r");
  std::printf(
      "(encoder figures after the first frame, whose size is \"key B\"; \"h264 all\" and its CPU "
      "time count every frame, as FFmpeg's do)\n");
  for (const Content& content : contents(font)) {
    Picture screen = desktop(font);
    test::draw_on_root(xvfb.display(), 0, 0, screen);
    ScreenCapture capture(0);
    TileEncoder tiles(QUALITY);
    H264Encoder h264(W, H, FPS, QUALITY);
    FrameDecoder decoders[2];
    VideoEncoder* encoders[2] = {&tiles, &h264};
    Stats s;
    std::ofstream raw(raw_name, std::ios::binary | std::ios::trunc);
    for (int t = 0; t <= frames; ++t) {
      if (t > 0) {
        content.step(screen, t);
        if (std::string(content.name) != "still") test::draw_on_root(xvfb.display(), 0, 0, screen);
      }
      // Damage arrives asynchronously: give the server a moment, untimed.
      usleep(2000);
      auto start = Clock::now();
      std::optional<Picture> frame = capture.grab();
      const double grab = ms_since(start);
      if (t == 0) continue;  // the first grab is always the whole screen
      s.capture_ms += grab;
      ++s.grabs;
      if (!frame) continue;
      ++s.frames;
      raw.write(reinterpret_cast<const char*>(frame->pixels.data()),
                static_cast<long>(frame->pixels.size()));
      for (int k = 0; k < 2; ++k) {
        start = Clock::now();
        const double cpu_start = cpu_ms();
        auto encoded = encoders[k]->encode(*frame);
        const double encode = ms_since(start);
        const double encode_cpu = cpu_ms() - cpu_start;
        if (k == 1) {
          s.h264_all_ms += encode;
          s.h264_all_cpu_ms += encode_cpu;
        }
        if (!encoded) continue;
        start = Clock::now();
        decoders[k].decode(encoded->payload);
        const double decode = ms_since(start);
        if (s.frames == 1) {
          s.key_bytes[k] = encoded->payload.size();
          continue;
        }
        ++s.encoded[k];
        s.encode_ms[k] += encode;
        ++s.sent[k];
        s.bytes[k] += encoded->payload.size();
        s.decode_ms[k] += decode;
      }
    }
    raw.close();
    auto per = [](double total, int n) { return n > 0 ? total / n : 0.0; };
    Reference ff;
    if (have_ffmpeg && s.frames >= 2) ff = ffmpeg_per_frame(raw_name, s.frames);
    std::printf(
        "%-10s %6d %9.3f | %-5s %9.2f %9.0f %11.0f %9.2f %6d | %-5s %9.2f %9.0f %11.0f %9.2f %6d "
        "| ",
        content.name, s.grabs, per(s.capture_ms, s.grabs), "jpeg",
        per(s.encode_ms[0], s.frames - 1), s.key_bytes[0], per(s.bytes[0], s.sent[0]),
        per(s.decode_ms[0], s.sent[0]), s.sent[0], "h264", per(s.encode_ms[1], s.frames - 1),
        s.key_bytes[1], per(s.bytes[1], s.sent[1]), per(s.decode_ms[1], s.sent[1]), s.sent[1]);
    if (ff.ms > 0) {
      const double ours = per(s.h264_all_ms, s.frames), ours_cpu = per(s.h264_all_cpu_ms, s.frames);
      std::printf("%8.2f %8.2f %8.2f %8.2f %6.2f %6.2f\n", ours, ours_cpu, ff.ms, ff.cpu_ms,
                  ours / ff.ms, ours_cpu / ff.cpu_ms);
    } else {
      std::printf("%8s\n", "-");
    }
  }
  unlink(raw_name);

  // Whole-frame JPEG with libjpeg-turbo, the cost tiles are compared against.
  Picture full = desktop(font);
  contents(font).back().step(full, 5);
  const int runs = 20;
  auto start = Clock::now();
  std::size_t bytes = 0;
  for (int i = 0; i < runs; ++i) bytes = jpeg_encode(as_bgr(full), QUALITY).size();
  std::printf(
      "\nlibjpeg-turbo full-frame compress (motion frame, quality %d): %.2f ms, %zu bytes\n",
      QUALITY, ms_since(start) / runs, bytes);
  Picture still = desktop(font);
  start = Clock::now();
  for (int i = 0; i < runs; ++i) bytes = jpeg_encode(as_bgr(still), QUALITY).size();
  std::printf("libjpeg-turbo full-frame compress (desktop frame, quality %d): %.2f ms, %zu bytes\n",
              QUALITY, ms_since(start) / runs, bytes);
  return 0;
}
