// Session recordings as a player sees them: real H.264 in real MP4 files,
// read back with FFmpeg's own demuxer and decoder.
#include "qvr/media/recorder.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <regex>
#include <sstream>
#include <thread>

#include "support/process.h"
#include "support/temp_dir.h"

namespace qvr {
namespace {

using namespace std::chrono_literals;
using Clock = SessionRecorder::Clock;
namespace fs = std::filesystem;

bool wait_until(const std::function<bool()>& condition, std::chrono::seconds timeout = 30s) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return condition();
}

// The scene: a grey desk with a white square that moves right by 8 pixels
// a step.
constexpr int SQUARE = 32;
Picture scene(int width, int height, int step, PixelFormat format = PixelFormat::bgra) {
  Picture picture(width, height, format);
  std::fill(picture.pixels.begin(), picture.pixels.end(), std::uint8_t{60});
  const int left = (step * 8) % (width - SQUARE);
  for (int y = 16; y < 16 + SQUARE; ++y)
    for (int x = left; x < left + SQUARE; ++x)
      for (int c = 0; c < 3; ++c) picture.row(y)[x * picture.channels() + c] = 255;
  return picture;
}

// What a player gets out of a file.
struct Playback {
  bool opened = false;
  int width = 0;
  int height = 0;
  int frames = 0;
  int errors = 0;
  double seconds = 0;  // where the last frame ends
  Picture last;        // the last frame, BGR
};

Playback play(const fs::path& file) {
  Playback out;
  AVFormatContext* format = nullptr;
  if (avformat_open_input(&format, file.c_str(), nullptr, nullptr) < 0) return out;
  std::unique_ptr<AVFormatContext, void (*)(AVFormatContext*)> closer(
      format, [](AVFormatContext* f) { avformat_close_input(&f); });
  if (avformat_find_stream_info(format, nullptr) < 0) return out;
  const int index = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (index < 0) return out;
  AVStream* stream = format->streams[index];
  const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
  AVCodecContext* context = avcodec_alloc_context3(codec);
  avcodec_parameters_to_context(context, stream->codecpar);
  if (avcodec_open2(context, codec, nullptr) < 0) {
    avcodec_free_context(&context);
    return out;
  }
  out.opened = true;
  out.width = context->width;
  out.height = context->height;
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  auto take = [&] {
    while (avcodec_receive_frame(context, frame) == 0) {
      ++out.frames;
      out.last = Picture(frame->width, frame->height);
      SwsContext* sws = sws_getContext(frame->width, frame->height,
                                       static_cast<AVPixelFormat>(frame->format), frame->width,
                                       frame->height, AV_PIX_FMT_BGR24, SWS_POINT, nullptr,
                                       nullptr, nullptr);
      std::uint8_t* planes[4] = {out.last.pixels.data(), nullptr, nullptr, nullptr};
      const int strides[4] = {static_cast<int>(out.last.stride()), 0, 0, 0};
      sws_scale(sws, frame->data, frame->linesize, 0, frame->height, planes, strides);
      sws_freeContext(sws);
    }
  };
  while (av_read_frame(format, packet) >= 0) {
    if (packet->stream_index == index) {
      const double end = static_cast<double>(packet->pts + packet->duration) * av_q2d(stream->time_base);
      out.seconds = std::max(out.seconds, end);
      if (avcodec_send_packet(context, packet) < 0) ++out.errors;
      take();
    }
    av_packet_unref(packet);
  }
  avcodec_send_packet(context, nullptr);
  take();
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&context);
  return out;
}

// Where the square of the scene's step is, in a decoded frame: bright.
bool square_at(const Picture& frame, int step) {
  const int x = (step * 8) % (frame.width - SQUARE) + SQUARE / 2;
  const int y = 16 + SQUARE / 2;
  return frame.row(y)[x * 3 + 1] > 200;
}

TEST(SessionRecorderNaming, FilesAreNamedByStartTimeAndASafeLabel) {
  struct Case {
    const char* label;
    const char* expected;
  } cases[] = {
      {"481 203/977", "481_203_977"},
      {"", "peer"},
      {"../../etc/passwd", "______etc_passwd"},
      {"שלום-мир_1", "שלום-мир_1"},
      {"1234567890123456789012345678901234567890XYZ", "1234567890123456789012345678901234567890"},
  };
  for (const auto& c : cases) EXPECT_EQ(SessionRecorder::sanitise_peer_id(c.label), c.expected) << c.label;

  const std::string name = SessionRecorder::file_name("481 203 977", 0);
  EXPECT_TRUE(std::regex_match(name, std::regex(R"(\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d_481_203_977\.mp4)")))
      << name;

  test::TempDir dir;
  for (auto [asked, kept] : {std::pair{60, 30}, {0, 1}, {15, 15}}) {
    SessionRecorder recorder("x", dir / "made/on/demand", asked);
    EXPECT_EQ(recorder.fps(), kept);
    EXPECT_EQ(recorder.path().parent_path(), dir / "made/on/demand");
    EXPECT_TRUE(fs::is_directory(dir / "made/on/demand"));
  }
  test::ScopedEnv home("HOME", dir.path().string());
  test::ScopedEnv xdg("XDG_CONFIG_HOME", (dir / "config").string());
  EXPECT_EQ(SessionRecorder::resolve_directory(std::nullopt), dir / "Videos" / "Quelvar");
  EXPECT_EQ(SessionRecorder::resolve_directory(fs::path()), dir / "Videos" / "Quelvar");
}

TEST(SessionRecorderTest, ASessionThatEndsBeforeItsFirstPictureLeavesNoFile) {
  test::TempDir dir;
  SessionRecorder recorder("481203977", dir.path());
  EXPECT_EQ(recorder.stop(), std::nullopt);
  EXPECT_EQ(recorder.stop(), std::nullopt);
  EXPECT_FALSE(fs::exists(recorder.path()));
  recorder.submit(scene(64, 48, 0));
  EXPECT_FALSE(fs::exists(recorder.path())) << "pictures after the stop are ignored";
}

// A scene played in real time: moving, then still. The film lasts as long
// as the recording did, every frame decodes, the still part costs almost
// nothing, and the film ends on the scene's last picture.
TEST(SessionRecorderTest, TheFilmPlaysAtTheSpeedOfTheSessionAndStillnessIsCheap) {
  struct Case {
    const char* name;
    int moving_steps;  // submitted at 30 a second
    std::chrono::milliseconds still;
    PixelFormat format;
  } cases[] = {
      {"moving then still", 30, 1500ms, PixelFormat::bgra},
      {"still throughout", 1, 2500ms, PixelFormat::bgr24},
  };
  constexpr int FPS = 15;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    SessionRecorder recorder("481 203 977", dir.path(), FPS);
    const auto start = Clock::now();
    for (int step = 0; step < c.moving_steps; ++step) {
      recorder.submit(scene(1365, 767, step, c.format), Clock::now());
      std::this_thread::sleep_until(start + step * 33ms + 33ms);
    }
    std::this_thread::sleep_for(c.still);
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const auto saved = recorder.stop();
    ASSERT_TRUE(saved);
    EXPECT_EQ(*saved, recorder.path());
    EXPECT_EQ(recorder.dropped(), 0);

    const Playback film = play(*saved);
    ASSERT_TRUE(film.opened);
    EXPECT_EQ(film.width, 1364);
    EXPECT_EQ(film.height, 766);
    EXPECT_EQ(film.errors, 0);
    EXPECT_GE(film.frames, recorder.written());
    EXPECT_NEAR(film.seconds, wall, 1.0 / FPS);
    EXPECT_TRUE(square_at(film.last, c.moving_steps - 1)) << "the film ends on the last picture";
    if (c.moving_steps == 1) {
      EXPECT_LT(fs::file_size(*saved), 40'000u);
    }
  }
}

// A disk that stops taking data (a pipe nobody reads) blocks the encoder:
// the queue holds twelve pictures, the next is dropped and counted, and the
// submitter never waits. Once the disk moves again the rest is written.
TEST(SessionRecorderTest, AFullQueueDropsPicturesInsteadOfWaiting) {
  test::TempDir dir;
  SessionRecorder recorder("peer", dir.path(), 10);
  ASSERT_EQ(::mkfifo(recorder.path().c_str(), 0600), 0);
  const auto t0 = Clock::now();
  int submitted = 0;
  auto submit = [&] {
    // A tenth of a second apart, as the scene would have been captured.
    recorder.submit(scene(320, 240, submitted), t0 + submitted * 100ms);
    ++submitted;
  };
  submit();
  // The worker took it and hangs opening the file.
  ASSERT_TRUE(wait_until([&] { return recorder.waiting() == 0; }));
  for (std::size_t i = 0; i < SessionRecorder::QUEUE_SIZE; ++i) submit();
  EXPECT_EQ(recorder.waiting(), SessionRecorder::QUEUE_SIZE);
  EXPECT_EQ(recorder.dropped(), 0);
  submit();
  submit();
  EXPECT_EQ(recorder.dropped(), 2);
  EXPECT_EQ(recorder.written(), 0);

  // The disk moves again: a reader takes the bytes into a real file.
  const fs::path copy = dir / "copy.mp4";
  std::thread reader([&] {
    std::ifstream in(recorder.path(), std::ios::binary);
    std::ofstream out(copy, std::ios::binary);
    out << in.rdbuf();
  });
  const auto saved = recorder.stop();
  reader.join();
  ASSERT_TRUE(saved);
  EXPECT_EQ(recorder.written(), submitted - 2);
  const Playback film = play(copy);
  EXPECT_EQ(film.errors, 0);
  EXPECT_GE(film.frames, submitted - 2);
  EXPECT_TRUE(square_at(film.last, submitted - 3));
}

// The child side of the next test: records a moving scene until killed.
TEST(SessionRecorderChild, RecordsUntilKilled) {
  const char* folder = std::getenv("QVR_RECORDER_CHILD_DIR");
  if (folder == nullptr) GTEST_SKIP() << "run by the killed-host test";
  SessionRecorder recorder("481203977", fs::path(folder), 15);
  std::cerr << "recording to " << recorder.path().string() << "\n" << std::flush;
  for (int step = 0;; ++step) {
    recorder.submit(scene(640, 360, step), Clock::now());
    std::this_thread::sleep_for(33ms);
  }
}

// A host killed mid-session (SIGKILL: no destructor, no trailer) leaves a
// film that plays up to its last whole fragment.
TEST(SessionRecorderTest, AKilledHostLeavesAPlayableFile) {
  test::TempDir dir;
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  test::BackgroundProcess child(self, {"--gtest_filter=SessionRecorderChild.*"},
                                {{"QVR_RECORDER_CHILD_DIR", dir.path().string()}});
  ASSERT_TRUE(child.wait_for_stderr("recording to ")) << child.stderr_text();
  fs::path file;
  ASSERT_TRUE(wait_until([&] {
    for (const auto& entry : fs::directory_iterator(dir.path())) file = entry.path();
    if (file.empty()) return false;
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    // Two fragments on disk: the child is well into its film.
    const auto first = bytes.find("moof");
    return first != std::string::npos && bytes.find("moof", first + 4) != std::string::npos;
  })) << child.stderr_text();
  child.kill();
  ASSERT_FALSE(child.running());

  const Playback film = play(file);
  ASSERT_TRUE(film.opened);
  EXPECT_EQ(film.errors, 0);
  EXPECT_GE(film.frames, 2 * 15);
  EXPECT_GT(film.seconds, 1.0);
}

}  // namespace
}  // namespace qvr
