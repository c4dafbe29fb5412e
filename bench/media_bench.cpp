// The host's microphone and camera at a viewer, over loopback: a host
// process (quelvar-peer) and a viewer in this process, with a PulseAudio
// server of the bench's own.
//
// Audio: a click every 500 ms is written into the host's source; the
// viewer's output is recorded (parec on the sink's monitor) and each click's
// arrival is timed against its writing: mouth-to-ear latency, its p50/p95
// per minute (growth shows as later minutes being slower), and the CPU time
// of both ends. Camera: the stand-in camera at 1280x720 and 30 frames a
// second; pictures decoded per second, bytes per second on the wire and
// the CPU of both ends.
//
//   media_bench [audio-minutes] [camera-seconds]   (defaults 10, 20)
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QImage>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "qvr/base/log.h"
#include "qvr/net/transport.h"
#include "qvr/session/viewer_session.h"
#include "support/desks.h"
#include "support/media_call.h"
#include "support/pulse.h"
#include "support/rendezvous.h"
#include "support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double cpu_seconds_of(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i)
    if (i == 14 || i == 15) ticks += std::stod(field);
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double own_cpu_seconds() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return r.ru_utime.tv_sec + r.ru_stime.tv_sec + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * v.size()))];
}

// Writes silence with a click every 500 ms into the FIFO at the pace of the
// clock, remembering when each click went in.
struct ClickWriter {
  std::atomic<bool> run{true};
  std::mutex mutex;
  std::vector<Clock::time_point> clicks;
  std::thread thread;

  void start(const std::string& fifo) {
    thread = std::thread([this, fifo] {
      const int fd = ::open(fifo.c_str(), O_WRONLY);
      if (fd < 0) return;
      constexpr int BLOCK = 480;  // 10 ms
      std::vector<std::int16_t> block(BLOCK * 2);
      auto next = Clock::now();
      for (long n = 0; run; ++n) {
        const bool click = n % 50 == 0;
        for (int i = 0; i < BLOCK; ++i) {
          const std::int16_t v = click && i < 96 ? ((i / 12) % 2 ? 20000 : -20000) : 0;
          block[2 * i] = block[2 * i + 1] = v;
        }
        if (click) {
          std::lock_guard lock(mutex);
          clicks.push_back(Clock::now());
        }
        if (::write(fd, block.data(), block.size() * 2) < 0) break;
        next += 10ms;
        std::this_thread::sleep_until(next);
      }
      ::close(fd);
    });
  }
  void stop() {
    run = false;
    if (thread.joinable()) thread.join();
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int minutes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  const int camera_seconds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20;
  qvr::set_log_level(qvr::Level::warning);
  qvr::test::StateFolders folders;
  qvr::test::TempDir dir;
  const std::string fifo = (dir / "clicks.fifo").string();
  ::mkfifo(fifo.c_str(), 0600);
  // The FIFO needs a reader before the server opens it, and a writer after.
  ClickWriter writer;
  writer.start(fifo);
  qvr::test::PulseOptions options;
  options.tone_hz = 0;
  options.pipe_source = fifo;
  qvr::test::PulseServer pulse(options);
  if (!pulse.ok()) {
    std::fprintf(stderr, "the sound server did not start:\n%s\n", pulse.log().c_str());
    return 1;
  }
  for (const auto& [key, value] : pulse.env()) ::setenv(key.c_str(), value.c_str(), 1);
  qvr::test::ServerProcess server;
  if (!server.start()) {
    std::fprintf(stderr, "the rendezvous server did not start\n");
    return 1;
  }
  qvr::test::MediaCall call(server, dir.path());
  std::map<std::string, std::string> env = pulse.env();
  env["QVR_TEST_CAMERA"] = "testsrc2=size=1280x720:rate=30, realtime [out0]";
  if (!call.start_host({{"allow_audio", true}, {"allow_camera", true}}, "yes", env)) {
    std::fprintf(stderr, "the host did not start: %s\n", call.host().stderr_text().c_str());
    return 1;
  }
  qvr::ViewerSession* viewer = call.call();
  if (viewer == nullptr) {
    std::fprintf(stderr, "the call failed: %s\n", call.host().stderr_text().c_str());
    return 1;
  }

  // -- Audio -----------------------------------------------------------------
  viewer->request_audio();
  auto info = call.audio_info(0);
  if (!info || info->contains("error")) {
    std::fprintf(stderr, "no microphone: %s\n",
                 info ? info->value("error").toString().toUtf8().constData() : "no answer");
    return 1;
  }
  // parec prints the sink's monitor as it plays; each click is found by its
  // first loud sample and timed when its block is read.
  // It records for the bench's length and ends by itself, so the pipe ends.
  const std::string command = "exec timeout " + std::to_string(minutes * 60) +
                              " parec --raw --format=s16le --channels=2 --rate=48000 "
                              "--latency-msec=5 -d out.monitor";
  for (const auto& [key, value] : pulse.env()) ::setenv(key.c_str(), value.c_str(), 1);
  FILE* recording = ::popen(command.c_str(), "r");
  std::vector<std::pair<Clock::time_point, double>> heard;  // when, and the latency
  std::vector<Clock::time_point> heard_at;
  const double cpu_host_0 = cpu_seconds_of(call.host().pid()), cpu_self_0 = own_cpu_seconds();
  std::vector<std::int16_t> block(240 * 2);  // 5 ms
  bool loud = false;
  long quiet_blocks = 0;
  for (;;) {
    if (std::fread(block.data(), 2, block.size(), recording) != block.size()) break;
    const auto now = Clock::now();
    int peak = 0;
    for (const std::int16_t v : block) peak = std::max(peak, std::abs(static_cast<int>(v)));
    if (peak > 8000 && !loud && quiet_blocks > 40) heard_at.push_back(now);
    loud = peak > 8000;
    quiet_blocks = loud ? 0 : quiet_blocks + 1;
  }
  const double cpu_host = cpu_seconds_of(call.host().pid()) - cpu_host_0;
  const double cpu_self = own_cpu_seconds() - cpu_self_0;
  ::pclose(recording);
  writer.stop();
  {
    // Each heard click belongs to the latest click written before it.
    std::lock_guard lock(writer.mutex);
    for (const auto& at : heard_at) {
      auto it = std::upper_bound(writer.clicks.begin(), writer.clicks.end(), at);
      if (it == writer.clicks.begin()) continue;
      heard.emplace_back(at, std::chrono::duration<double, std::milli>(at - *(it - 1)).count());
    }
  }
  std::printf("audio: mouth-to-ear latency (ms), clicks written every 500 ms\n");
  std::printf("%-8s %7s %8s %8s %8s\n", "minute", "clicks", "p50", "p95", "max");
  const auto start = heard.empty() ? Clock::now() : heard.front().first;
  for (int m = 0; m < minutes; ++m) {
    std::vector<double> in_minute;
    for (const auto& [at, ms] : heard)
      if (at - start >= std::chrono::minutes(m) && at - start < std::chrono::minutes(m + 1))
        in_minute.push_back(ms);
    std::printf("%-8d %7zu %8.1f %8.1f %8.1f\n", m + 1, in_minute.size(), percentile(in_minute, 0.5),
                percentile(in_minute, 0.95), percentile(in_minute, 1.0));
  }
  std::vector<double> all;
  for (const auto& [at, ms] : heard) all.push_back(ms);
  std::printf("%-8s %7zu %8.1f %8.1f %8.1f\n", "all", all.size(), percentile(all, 0.5),
              percentile(all, 0.95), percentile(all, 1.0));
  std::printf("audio cpu per minute: host %.2f s, viewer %.2f s (whole processes)\n\n",
              cpu_host / minutes, cpu_self / minutes);
  viewer->stop_audio();

  // -- Camera ----------------------------------------------------------------
  std::size_t pictures = 0;
  call.on_picture = [&](const QImage&) { ++pictures; };
  viewer->request_camera();
  auto camera = call.camera_info(0);
  if (!camera || camera->contains("error")) {
    std::fprintf(stderr, "no camera: %s\n",
                 camera ? camera->value("error").toString().toUtf8().constData() : "no answer");
    return 1;
  }
  qvr::test::pump_until([&] { return pictures > 0; }, 10s);
  const auto bytes_0 = viewer->link()->bytes_recv();
  const std::size_t pictures_0 = pictures;
  const auto t0 = Clock::now();
  const double cpu_host_c0 = cpu_seconds_of(call.host().pid()), cpu_self_c0 = own_cpu_seconds();
  qvr::test::pump_until([] { return false; }, std::chrono::seconds(camera_seconds));
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("camera: %s %dx%d\n", camera->value("codec").toString().toUtf8().constData(),
              camera->value("width").toInt(), camera->value("height").toInt());
  std::printf("%-10s %10s %12s %14s %14s\n", "seconds", "pictures/s", "KB/s", "host_cpu_%",
              "viewer_cpu_%");
  std::printf("%-10.1f %10.1f %12.1f %14.1f %14.1f\n", seconds, (pictures - pictures_0) / seconds,
              (viewer->link()->bytes_recv() - bytes_0) / 1024.0 / seconds,
              100 * (cpu_seconds_of(call.host().pid()) - cpu_host_c0) / seconds,
              100 * (own_cpu_seconds() - cpu_self_c0) / seconds);
  viewer->stop_camera();
  call.end();
  return 0;
}
