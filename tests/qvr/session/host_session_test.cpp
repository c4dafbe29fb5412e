// A real host session on a private X display, facing a bare Link on
// loopback that the test drives as the viewer: what the host streams, what
// it answers, what reaches the display as input, and what it lets go of.
#include "qvr/session/host_session.h"

#include <gtest/gtest.h>
// After gtest and Qt: Xlib's macros clash with their names.
#include <X11/Xlib.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "qvr/base/config.h"
#include "qvr/base/encoding.h"
#include "qvr/media/codec.h"
#include "qvr/media/recorder.h"
#include "qvr/net/protocol.h"
#include "qvr/net/transport.h"
#include "qvr/session/deviceid.h"
#include "qvr/session/twofactor.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"

// Last: Xlib's macros clash with the names in the headers above.
#include "support/x11_recorder.h"

namespace qvr {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto DEADLINE = std::chrono::seconds(10);
constexpr const char* VIEWER_ID = "481203977";
constexpr int SCREEN_W = 640;
constexpr int SCREEN_H = 480;

bool eventually(const std::function<bool()>& condition, std::chrono::seconds limit = DEADLINE) {
  const auto deadline = Clock::now() + limit;
  while (!condition()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

Picture filled(int w, int h, std::uint8_t b, std::uint8_t g, std::uint8_t r) {
  Picture p(w, h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      std::uint8_t* px = p.row(y) + 3 * x;
      px[0] = b;
      px[1] = g;
      px[2] = r;
    }
  }
  return p;
}

// Within what the codecs lose.
bool near_colour(const Picture& p, int x, int y, std::uint8_t b, std::uint8_t g, std::uint8_t r) {
  const std::uint8_t* px = p.row(y) + p.channels() * x;
  return std::abs(px[0] - b) < 24 && std::abs(px[1] - g) < 24 && std::abs(px[2] - r) < 24;
}

// The viewer's end: a bare Link recording every message and screen frame.
struct RawViewer {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<Json> messages;
  std::vector<std::string> frames;
  std::vector<std::string> states;

  LinkCallbacks callbacks() {
    LinkCallbacks c;
    c.on_message = [this](const std::string& raw) {
      auto m = unpack_message(raw);
      std::lock_guard lock(mutex);
      messages.push_back(m && m->kind == MSG_JSON ? m->json : Json("non-json"));
      cv.notify_all();
    };
    c.on_media = [this](std::uint32_t, const std::string& data) {
      std::lock_guard lock(mutex);
      frames.push_back(data);
      cv.notify_all();
    };
    c.on_state = [this](const std::string& s, const std::string& d) {
      std::lock_guard lock(mutex);
      states.push_back(s + ":" + d);
      cv.notify_all();
    };
    return c;
  }
  std::vector<Json> of_type(const std::string& type) {
    std::lock_guard lock(mutex);
    std::vector<Json> out;
    for (const Json& m : messages)
      if (message_type(m) == type) out.push_back(m);
    return out;
  }
  // The n-th message of a type (0 the first), waiting for it.
  std::optional<Json> wait_type(const std::string& type, std::size_t n = 0) {
    std::unique_lock lock(mutex);
    std::optional<Json> found;
    cv.wait_for(lock, DEADLINE, [&] {
      std::size_t seen = 0;
      for (const Json& m : messages)
        if (message_type(m) == type && seen++ == n) return found.emplace(m), true;
      return false;
    });
    return found;
  }
  std::size_t frame_count() {
    std::lock_guard lock(mutex);
    return frames.size();
  }
  // The frame at an index, waiting for it.
  std::optional<std::string> frame(std::size_t index) {
    std::unique_lock lock(mutex);
    if (!cv.wait_for(lock, DEADLINE, [&] { return frames.size() > index; })) return std::nullopt;
    return frames[index];
  }
  bool closed() {
    std::lock_guard lock(mutex);
    for (const auto& s : states)
      if (s.rfind("closed", 0) == 0) return true;
    return false;
  }
};

std::optional<Picture> decode_fresh(const std::string& frame) {
  FrameDecoder decoder;
  return decoder.decode(
      ByteSpan(reinterpret_cast<const std::uint8_t*>(frame.data()), frame.size()));
}

// A host whose desktop the test locks and unlocks, as a platform that
// reports locks would.
class LockableHost : public HostSession {
 public:
  using HostSession::HostSession;
  ~LockableHost() override {
    quiesce();
    shut_down();
  }
  std::atomic<bool> locked{false};

 protected:
  bool desktop_locked() const override { return locked; }
};

// The pointer and the keys down, as the X server sees them.
class DisplayProbe {
 public:
  explicit DisplayProbe(const std::string& name) : display_(XOpenDisplay(name.c_str())) {}
  ~DisplayProbe() {
    if (display_) XCloseDisplay(display_);
  }
  std::pair<int, int> pointer() {
    Window root = 0, child = 0;
    int x = 0, y = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, &x, &y, &wx, &wy, &mask);
    return {x, y};
  }
  unsigned buttons() {
    Window root = 0, child = 0;
    int x = 0, y = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, &x, &y, &wx, &wy, &mask);
    return mask & (Button1Mask | Button2Mask | Button3Mask);
  }
  int keys_down() {
    char map[32];
    XQueryKeymap(display_, map);
    int n = 0;
    for (char byte : map) n += __builtin_popcount(static_cast<unsigned char>(byte));
    return n;
  }

 private:
  Display* display_;
};

class HostSessionTest : public ::testing::Test {
 protected:
  void SetUp() override { deviceid::reset_device_key_cache(); }
  void TearDown() override {
    host.reset();
    deviceid::reset_device_key_cache();
  }

  void make_links(LinkTimings host_timings = {}) {
    UdpSocket sv = UdpSocket::bind(), sh = UdpSocket::bind();
    const Endpoint av = sv.local_endpoint(), ah = sh.local_endpoint();
    viewer_link = std::make_shared<Link>(std::move(sv), std::make_unique<DirectEncap>(ah), true,
                                         "pw", viewer.callbacks());
    host_link = std::make_shared<Link>(std::move(sh), std::make_unique<DirectEncap>(av), false,
                                       "pw", LinkCallbacks{}, host_timings);
    host_link->start();
    viewer_link->start();
    ASSERT_TRUE(viewer_link->wait_established(10));
    ASSERT_TRUE(host_link->wait_established(10));
  }

  template <class Host = HostSession>
  void make_host(bool unattended = false, bool pre_authorized = false,
                 KnownDevices* known = nullptr) {
    host = std::make_unique<Host>(host_link, settings, nullptr, known, VIEWER_ID, unattended,
                                  pre_authorized);
    const auto direct = Qt::DirectConnection;
    QObject::connect(
        host.get(), &HostSession::media_consent_requested, host.get(),
        [this](const QString& kind, int id) {
          note("asked:" + kind.toStdString());
          last_question = id;
        },
        direct);
    QObject::connect(
        host.get(), &HostSession::media_consent_withdrawn, host.get(),
        [this](const QString& kind, int) { note("withdrawn:" + kind.toStdString()); }, direct);
    host->start();
  }

  // The viewer proves its identity, as its first message.
  void send_identity() {
    send(Json{{"t", "identity"},
              {"pubkey", base64_encode(deviceid::public_bytes())},
              {"sig", base64_encode(deviceid::sign(viewer_link->channel_binding()))}});
  }

  // An attended host with the viewer admitted and its capabilities received.
  template <class Host = HostSession>
  void admitted() {
    make_links();
    make_host<Host>();
    send_identity();
    ASSERT_TRUE(viewer.wait_type("authorized"));
    ASSERT_TRUE(viewer.wait_type("hello"));
  }

  // A fresh session whose Link notices a silent peer within 2 s.
  void admitted_with_quick_timeout() {
    host.reset();
    LinkTimings quick;
    quick.peer_timeout = 2.0;
    make_links(quick);
    make_host();
    send_identity();
    ASSERT_TRUE(viewer.wait_type("authorized"));
  }

  void send(const Json& m) { ASSERT_TRUE(viewer_link->send_message(pack_json(m))); }

  void note(const std::string& event) {
    std::lock_guard lock(notes_mutex);
    notes.push_back(event);
  }
  std::vector<std::string> noted() {
    std::lock_guard lock(notes_mutex);
    return notes;
  }

  // Draws a changing square a hundred times a second while `drawing` holds.
  std::thread keep_painting(std::atomic<bool>& drawing) {
    return std::thread([this, &drawing] {
      for (int i = 0; drawing; ++i) {
        test::draw_on_root(xvfb.display(), (i * 16) % 512, 0,
                           filled(16, 16, static_cast<std::uint8_t>(i * 37), 0, 0));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
  }

  // The stream's first frame after the n-th description.
  std::optional<std::string> first_frame_after(std::size_t frames_before) {
    return viewer.frame(frames_before);
  }

  test::Xvfb xvfb{test::XvfbOptions{SCREEN_W, SCREEN_H, 24, {}}};
  test::StateFolders folders;
  // No sound server of the machine's: the host here has no microphones.
  test::ScopedEnv no_sound_server{"PULSE_SERVER", "unix:/nonexistent/quelvar-test"};
  test::TempDir dir;
  Settings settings{dir / "host.json"};
  RawViewer viewer;  // outlives the Link that calls it
  std::shared_ptr<Link> viewer_link, host_link;
  std::unique_ptr<HostSession> host;
  std::mutex notes_mutex;
  std::vector<std::string> notes;
  std::atomic<int> last_question{0};
};

// A host whose camera and microphone capture exist (there are no devices to list).
class MediaHost : public HostSession {
 public:
  using HostSession::HostSession;
  ~MediaHost() override {
    quiesce();
    shut_down();
  }

 protected:
  bool media_available(const std::string&) const override { return true; }
};

TEST(StreamOutputSize, FitsWithinTheViewersSizeKeepingProportionsAndEvenSides) {
  struct Case {
    int w, h;
    std::optional<std::pair<int, int>> scale;
    std::pair<int, int> out;
  };
  const Case cases[] = {
      {1920, 1080, std::pair{1280, 720}, {1280, 720}},
      {1920, 1080, std::pair{1600, 1000}, {1600, 900}},
      {2560, 1440, std::pair{1707, 1000}, {1706, 960}},
      {1366, 768, std::pair{1000, 1000}, {1000, 562}},
      {1366, 767, std::nullopt, {1366, 767}},             // unscaled sizes stay odd
      {1920, 1080, std::pair{4000, 3000}, {1920, 1080}},  // never enlarged
      {1920, 1080, std::pair{1, 1}, {2, 2}},
      {0, 0, std::pair{640, 480}, {0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
    EXPECT_EQ(stream_output_size(c.w, c.h, c.scale), c.out);
  }
}

// The display's picture reaches the viewer in frames a decoder can show,
// and a change drawn on the display follows.
TEST_F(HostSessionTest, AStreamDeliversTheDisplayInDecodableFrames) {
  test::draw_on_root(xvfb.display(), 0, 0, filled(SCREEN_W, SCREEN_H, 200, 40, 10));
  admitted();
  std::vector<std::string> codecs = {"jpeg"};
  if (h264_available()) codecs.push_back("h264");
  for (std::size_t i = 0; i < codecs.size(); ++i) {
    SCOPED_TRACE(codecs[i]);
    send(Json{{"t", "start_stream"},
              {"monitor", 0},
              {"fps", 30},
              {"quality", 80},
              {"scale", nullptr},
              {"codec", codecs[i]}});
    auto info = viewer.wait_type("stream_info", i);
    ASSERT_TRUE(info);
    // The old stream's last frames came before its successor's description.
    const std::size_t before = viewer.frame_count();
    EXPECT_EQ((*info)["codec"], codecs[i]);
    EXPECT_EQ((*info)["width"], SCREEN_W);
    EXPECT_EQ((*info)["height"], SCREEN_H);
    EXPECT_EQ((*info)["source_width"], SCREEN_W);
    EXPECT_FALSE((*info)["backend"].get<std::string>().empty());

    FrameDecoder decoder;
    std::optional<Picture> shown;
    std::size_t next = before;
    auto show_next = [&] {
      auto frame = viewer.frame(next++);
      if (!frame) return false;
      if (auto p = decoder.decode(
              ByteSpan(reinterpret_cast<const std::uint8_t*>(frame->data()), frame->size()))) {
        shown = std::move(p);
      }
      return true;
    };
    ASSERT_TRUE(show_next());
    ASSERT_TRUE(shown) << "the first frame of a stream is a keyframe";
    EXPECT_EQ(shown->width, SCREEN_W);
    EXPECT_TRUE(near_colour(*shown, 320, 240, 200, 40, 10));

    // A green square appears on the host.
    test::draw_on_root(xvfb.display(), 100, 100, filled(64, 64, 0, 220, 0));
    EXPECT_TRUE(eventually(
        [&] { return show_next() && shown && near_colour(*shown, 130, 130, 0, 220, 0); }));
    test::draw_on_root(xvfb.display(), 100, 100, filled(64, 64, 200, 40, 10));
  }
}

// A few starts that set, clamp and keep the stream's parameters in turn.
TEST_F(HostSessionTest, StreamParametersAreClampedOrKept) {
  admitted();
  struct Case {
    const char* what;
    Json start;
    int fps, quality, width, height;
  };
  const std::vector<Case> cases = {
      {"as asked", {{"fps", 25}, {"quality", 60}}, 25, 60, SCREEN_W, SCREEN_H},
      {"too high", {{"fps", 100}, {"quality", 99}}, 60, 95, SCREEN_W, SCREEN_H},
      {"too low", {{"fps", -5}, {"quality", 5}}, 1, 15, SCREEN_W, SCREEN_H},
      {"0 and null keep", {{"fps", 0}, {"quality", nullptr}}, 1, 15, SCREEN_W, SCREEN_H},
      {"scaled", {{"fps", 10}, {"scale", {320, 320}}}, 10, 15, 320, 240},
      {"a bad scale is none", {{"scale", {"a", 2}}}, 10, 15, SCREEN_W, SCREEN_H},
      {"a monitor past the end", {{"monitor", 7}}, 10, 15, SCREEN_W, SCREEN_H},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    Json start = cases[i].start;
    start["t"] = "start_stream";
    start["codec"] = "jpeg";
    send(start);
    auto info = viewer.wait_type("stream_info", i);
    ASSERT_TRUE(info);
    EXPECT_EQ((*info)["fps"], cases[i].fps);
    EXPECT_EQ((*info)["quality"], cases[i].quality);
    EXPECT_EQ((*info)["width"], cases[i].width);
    EXPECT_EQ((*info)["height"], cases[i].height);
  }
  // A start whose numbers are not numbers stops the stream and starts none.
  send(Json{{"t", "start_stream"}, {"fps", "fast"}});
  send(Json{{"t", "req_key"}});  // processed after it, in order
  EXPECT_TRUE(eventually([&] { return !host->streaming(); }));
  EXPECT_EQ(viewer.of_type("stream_info").size(), cases.size());
}

// A quality change keeps the encoder; a new size gets a new one, announced.
TEST_F(HostSessionTest, OnlyARescaleAnnouncesANewDescription) {
  admitted();
  send(Json{{"t", "start_stream"}, {"codec", "jpeg"}, {"scale", nullptr}});
  ASSERT_TRUE(viewer.wait_type("stream_info", 0));
  send(Json{{"t", "set_quality"}, {"quality", 40}, {"scale", nullptr}});
  send(Json{{"t", "set_quality"}, {"quality", 40}, {"scale", {320, 240}}});
  auto info = viewer.wait_type("stream_info", 1);
  ASSERT_TRUE(info);
  EXPECT_EQ((*info)["quality"], 40);
  EXPECT_EQ((*info)["width"], 320);
  EXPECT_EQ((*info)["height"], 240);
  // The frames after it have the new size.
  const std::size_t before = viewer.frame_count();
  send(Json{{"t", "req_key"}});
  EXPECT_TRUE(eventually([&] {
    auto frame = viewer.frame(viewer.frame_count() > before ? viewer.frame_count() - 1 : before);
    auto p = frame ? decode_fresh(*frame) : std::nullopt;
    return p && p->width == 320 && p->height == 240;
  }));
  EXPECT_EQ(viewer.of_type("stream_info").size(), 2u);
}

// While the screen keeps changing only changed parts travel, which a
// decoder that joins late cannot show; "req_key" makes a frame it can.
TEST_F(HostSessionTest, AKeyframeRequestIsServedWhileTheScreenChanges) {
  admitted();
  std::atomic<bool> drawing{true};
  std::thread painter = keep_painting(drawing);
  send(Json{{"t", "start_stream"}, {"codec", "jpeg"}, {"fps", 30}});
  ASSERT_TRUE(viewer.frame(3));
  // Deltas: a fresh decoder shows none of the next frames.
  const std::size_t mark = viewer.frame_count();
  for (std::size_t i = mark; i < mark + 3; ++i) {
    auto frame = viewer.frame(i);
    ASSERT_TRUE(frame);
    EXPECT_FALSE(decode_fresh(*frame)) << "frame " << i << " is not a delta";
  }
  const std::size_t asked = viewer.frame_count();
  send(Json{{"t", "req_key"}});
  bool served = false;
  for (std::size_t i = asked; !served && i < asked + 60; ++i) {
    auto frame = viewer.frame(i);
    ASSERT_TRUE(frame);
    served = decode_fresh(*frame).has_value();
  }
  drawing = false;
  painter.join();
  EXPECT_TRUE(served);
}

// A recording whose disk stops taking data (a pipe nobody reads yet) loses
// pictures from its film, never from the stream: the viewer keeps getting
// frames while the recorder is stuck, and the film is whole once the disk
// moves again.
TEST_F(HostSessionTest, ARecordingThatCannotKeepUpNeverHoldsUpTheStream) {
  admitted();
  const auto path = host->start_recording({}, QString::fromStdString(dir.path().string()), 15);
  ASSERT_TRUE(path);
  EXPECT_TRUE(path->endsWith(QStringLiteral("_481203977.mp4"))) << "named after the caller";
  EXPECT_FALSE(host->start_recording()) << "one recording at a time";
  ASSERT_EQ(::mkfifo(path->toStdString().c_str(), 0600), 0);

  std::atomic<bool> drawing{true};
  std::thread painter = keep_painting(drawing);
  send(Json{{"t", "start_stream"}, {"codec", "jpeg"}, {"fps", 30}});
  // Far more changed pictures than the recorder's queue holds.
  const bool streamed = viewer.frame(3 * SessionRecorder::QUEUE_SIZE).has_value();
  drawing = false;
  painter.join();
  EXPECT_TRUE(streamed);

  const std::filesystem::path copy = dir / "copy.mp4";
  std::thread reader([&] {
    std::ifstream in(path->toStdString(), std::ios::binary);
    std::ofstream out(copy, std::ios::binary);
    out << in.rdbuf();
  });
  EXPECT_EQ(host->stop_recording(), path);
  reader.join();
  std::ifstream film(copy, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(film)), {});
  EXPECT_NE(bytes.find("moof"), std::string::npos) << "a film with its pictures";
  EXPECT_EQ(host->stop_recording(), std::nullopt);
}

// A keyframe of a busy screen at high quality can be larger than a Link
// frame may be. It is dropped once, and the picture arrives as a keyframe
// that fits, at a lower quality or a smaller size; the stream goes on.
TEST_F(HostSessionTest, AFrameTooLargeForTheLinkComesAgainInOneThatFits) {
  constexpr int W = 2560, H = 1600;
  constexpr std::size_t LARGEST = MAX_FRAGS_PER_FRAME * FRAG_PAYLOAD;
  test::Xvfb busy{test::XvfbOptions{W, H, 24, {}}};
  Picture noise(W, H);
  std::mt19937 random(7);
  for (std::uint8_t& byte : noise.pixels) byte = static_cast<std::uint8_t>(random());
  test::draw_on_root(busy.display(), 0, 0, noise);
  // Too large for one frame of the Link at this quality, as the case needs.
  ASSERT_GT(TileEncoder(95).encode(noise)->payload.size(), LARGEST);
  admitted();
  std::vector<std::string> codecs = {"jpeg"};
  if (h264_available()) codecs.push_back("h264");
  for (const std::string& codec : codecs) {
    SCOPED_TRACE(codec);
    const std::size_t infos = viewer.of_type("stream_info").size();
    send(Json{{"t", "start_stream"}, {"codec", codec}, {"fps", 5}, {"quality", 95}});
    ASSERT_TRUE(viewer.wait_type("stream_info", infos));
    const std::size_t before = viewer.frame_count();
    FrameDecoder decoder;
    std::optional<Picture> shown;
    std::size_t next = before;
    // The first frame that arrives is a keyframe of the whole screen.
    auto frame = viewer.frame(next++);
    ASSERT_TRUE(frame) << "no frame arrived";
    EXPECT_LE(frame->size(), LARGEST);
    shown = decoder.decode(
        ByteSpan(reinterpret_cast<const std::uint8_t*>(frame->data()), frame->size()));
    ASSERT_TRUE(shown);
    // At the size the last description announced.
    ASSERT_TRUE(eventually([&] {
      const Json last = viewer.of_type("stream_info").back();
      return last["width"] == shown->width && last["height"] == shown->height;
    }));
    // A change on the screen follows in frames that fit.
    test::draw_on_root(busy.display(), 0, 0, filled(256, 256, 0, 220, 0));
    ASSERT_TRUE(eventually([&] {
      auto more = viewer.frame(next++);
      if (!more || more->size() > LARGEST) return false;
      if (auto p = decoder.decode(
              ByteSpan(reinterpret_cast<const std::uint8_t*>(more->data()), more->size()))) {
        shown = std::move(p);
      }
      return near_colour(*shown, 10 * shown->width / W, 10 * shown->height / H, 0, 220, 0);
    }));
    test::draw_on_root(busy.display(), 0, 0, noise);
    send(Json{{"t", "stop_stream"}});
    ASSERT_TRUE(eventually([&] { return !host->streaming(); }));
  }
  host.reset();  // before its display goes
}

// A viewer that says in its "hello" that it paints tiles on H.264 pictures
// gets the mixed stream when it asks for it by name; one that does not (an
// older viewer) gets a single codec, whatever it asks for. In the
// mixed stream a small change arrives as tiles, painted on the last picture.
TEST_F(HostSessionTest, MixedStreamsGoOnlyToViewersThatTakeThem) {
  if (!h264_available()) GTEST_SKIP() << "libavcodec has no libx264 here";
  struct Case {
    Json mixed;  // the viewer's "mixed" field; null: none
    const char* asked;
    const char* codec;
  } cases[] = {
      {nullptr, "auto", "h264"}, {nullptr, "mixed", "h264"}, {false, "mixed", "h264"},
      {"yes", "mixed", "h264"},  {true, "h264", "h264"},     {true, "jpeg", "jpeg"},
      {true, "auto", "h264"},    {true, "mixed", "mixed"},
  };
  admitted();
  std::size_t infos = viewer.of_type("stream_info").size();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mixed.dump()) + " " + c.asked);
    Json hello{{"t", "hello"}, {"role", "viewer"}, {"h264", true}};
    if (!c.mixed.is_null()) hello["mixed"] = c.mixed;
    send(hello);
    send(Json{{"t", "start_stream"}, {"codec", c.asked}, {"fps", 30}});
    auto info = viewer.wait_type("stream_info", infos++);
    ASSERT_TRUE(info);
    EXPECT_EQ((*info)["codec"], c.codec);
  }
  // The last stream is mixed: its first frame is an H.264 keyframe, and a
  // small change comes as tiles on that picture.
  FrameDecoder decoder(PixelFormat::bgra);
  std::size_t next = viewer.frame_count() > 0 ? viewer.frame_count() - 1 : 0;
  std::optional<Picture> shown;
  ASSERT_TRUE(eventually([&] {
    auto frame = viewer.frame(next);
    if (!frame) return false;
    ++next;
    if ((*frame)[0] != 'H' || !((*frame)[1] & FLAG_KEYFRAME)) return false;
    shown = decoder.decode(ByteSpan(reinterpret_cast<const std::uint8_t*>(frame->data()),
                                    frame->size()));
    return shown.has_value();
  }));
  test::draw_on_root(xvfb.display(), 40, 40, filled(32, 32, 0, 220, 0));
  bool tiles = false;
  ASSERT_TRUE(eventually([&] {
    auto frame = viewer.frame(next);
    if (!frame) return false;
    ++next;
    tiles = tiles || (*frame)[0] == 'T';
    if (auto p = decoder.decode(
            ByteSpan(reinterpret_cast<const std::uint8_t*>(frame->data()), frame->size())))
      shown = std::move(p);
    return near_colour(*shown, 56, 56, 0, 220, 0);
  }));
  EXPECT_TRUE(tiles);
}

// A still screen costs almost nothing: after its first frame only a keyframe
// now and then repairs a lost one, ever more rarely.
TEST_F(HostSessionTest, AStillScreenIsRefreshedEverMoreRarely) {
  admitted();
  send(Json{{"t", "start_stream"}, {"codec", "jpeg"}, {"fps", 30}});
  std::vector<Clock::time_point> arrivals;
  for (std::size_t i = 0; i < 3; ++i) {
    auto frame = viewer.frame(i);
    ASSERT_TRUE(frame);
    arrivals.push_back(Clock::now());
    EXPECT_TRUE(decode_fresh(*frame)) << "refresh " << i << " is a keyframe";
  }
  // Waiting can only make the gaps longer, never shorter.
  EXPECT_GE(arrivals[1] - arrivals[0], std::chrono::milliseconds(1500));
  EXPECT_GE(arrivals[2] - arrivals[1], std::chrono::milliseconds(3500));
}

// Each stream has its own encoder: the first frame after a restart is a
// keyframe whatever the previous stream had sent, and restarts in quick
// succession never mix their frames.
TEST_F(HostSessionTest, ARestartedStreamStartsWithItsOwnKeyframe) {
  admitted();
  std::vector<std::string> codecs = {"jpeg"};
  if (h264_available()) codecs.push_back("h264");
  std::size_t infos = 0;
  for (const std::string& codec : codecs) {
    SCOPED_TRACE(codec);
    for (int round = 0; round < 3; ++round) {
      send(Json{{"t", "start_stream"}, {"codec", codec}, {"fps", 30}});
      ASSERT_TRUE(viewer.wait_type("stream_info", infos++));
      const std::size_t before = viewer.frame_count();
      auto frame = viewer.frame(before);
      ASSERT_TRUE(frame);
      EXPECT_TRUE(decode_fresh(*frame)) << "round " << round;
      send(Json{{"t", "stop_stream"}});
      ASSERT_TRUE(eventually([&] { return !host->streaming(); }));
    }
  }
}

// Mouse and keys reach the display only while the session allows input.
TEST_F(HostSessionTest, InputReachesTheDisplayOnlyWhileAllowed) {
  admitted();
  DisplayProbe probe(xvfb.display());
  send(Json{{"t", "start_stream"}, {"codec", "jpeg"}});  // maps input onto the monitor
  ASSERT_TRUE(viewer.wait_type("stream_info"));
  struct Case {
    const char* what;
    bool session_allows;
    bool setting_allows;
    bool lands;
  };
  const Case cases[] = {
      {"allowed", true, true, true},
      {"switched off in the session", false, true, false},
      {"switched off in the settings", true, false, false},
      {"allowed again", true, true, true},
  };
  double x = 0.2;
  std::size_t answered = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    settings.set("allow_input", c.setting_allows);
    host->set_input_allowed(c.session_allows);
    x += 0.15;
    const std::pair<int, int> target{static_cast<int>(std::lround(x * SCREEN_W)), SCREEN_H / 2};
    const auto before = probe.pointer();
    send(Json{{"t", "mouse"}, {"a", "move"}, {"x", x}, {"y", 0.5}});
    send(Json{{"t", "key"}, {"down", true}, {"vk", 160}, {"sc", 0x2A}});
    // Its answer tells that the host has handled both events.
    send(Json{{"t", "list_modes"}});
    ASSERT_TRUE(viewer.wait_type("modes", answered++));
    if (c.lands) {
      EXPECT_TRUE(eventually([&] { return probe.pointer() == target; }));
      EXPECT_TRUE(eventually([&] { return probe.keys_down() == 1; }));
      send(Json{{"t", "key"}, {"down", false}, {"vk", 160}, {"sc", 0x2A}});
      EXPECT_TRUE(eventually([&] { return probe.keys_down() == 0; }));
    } else {
      EXPECT_EQ(probe.pointer(), before);
      EXPECT_EQ(probe.keys_down(), 0);
    }
  }
  // The viewer heard of every switch; the last one allows input.
  auto hellos = viewer.of_type("hello");
  ASSERT_EQ(hellos.size(), 1u + std::size(cases));
  EXPECT_FALSE(hellos[2]["can_input"].get<bool>());
  EXPECT_TRUE(hellos.back()["can_input"].get<bool>());
}

// A call accepted as watch-only says so and ignores input, even when control
// is switched on for every session afterwards; messages whose numbers are
// not numbers are dropped and the session goes on.
TEST_F(HostSessionTest, AWatchOnlySessionRefusesInputAndTheClipboard) {
  settings.set("allow_clipboard", true);
  make_links();
  host = std::make_unique<HostSession>(host_link, settings, nullptr, nullptr, VIEWER_ID);
  host->set_watch_only(true);
  std::atomic<int> clipboard_in{0};
  QObject::connect(
      host.get(), &PeerSession::clipboard_in, host.get(), [&] { ++clipboard_in; },
      Qt::DirectConnection);
  host->start();
  send_identity();
  auto hello = viewer.wait_type("hello");
  ASSERT_TRUE(hello);
  EXPECT_FALSE((*hello)["can_input"].get<bool>());
  EXPECT_FALSE((*hello)["can_clipboard"].get<bool>());
  // Neither way: what the visitor offers is not applied, ours is not sent.
  ASSERT_TRUE(viewer_link->send_message(pack_clip(CLIP_TEXT, "from the visitor")));
  host->send_clipboard(CLIP_TEXT, "from the owner");
  send(Json{{"t", "list_modes"}});
  ASSERT_TRUE(viewer.wait_type("modes"));
  EXPECT_EQ(clipboard_in.load(), 0);
  EXPECT_TRUE(viewer.of_type("").empty()) << "no clipboard data reached the visitor";
  host->set_input_allowed(true);
  hello = viewer.wait_type("hello", 1);
  ASSERT_TRUE(hello);
  EXPECT_FALSE((*hello)["can_input"].get<bool>());
  EXPECT_TRUE(host->watch_only());
  DisplayProbe probe(xvfb.display());
  const auto before = probe.pointer();
  send(Json{{"t", "mouse"}, {"a", "down"}, {"x", 0.25}, {"y", 0.25}, {"b", "left"}});
  send(Json{{"t", "mouse"}, {"a", "move"}, {"x", "left"}, {"y", 0.5}});
  send(Json{{"t", "key"}, {"down", true}, {"vk", "shift"}});
  send(Json{{"t", "key"}, {"down", true}, {"vk", 65}, {"sc", 0x1E}});
  send(Json{{"t", "list_modes"}});
  ASSERT_TRUE(viewer.wait_type("modes", 1));
  EXPECT_EQ(probe.buttons(), 0u);
  EXPECT_EQ(probe.keys_down(), 0);
  EXPECT_EQ(probe.pointer(), before);
}

// Requests for what this machine cannot do get their refusals, and the
// capabilities say they are absent.
TEST_F(HostSessionTest, RequestsForAbsentFeaturesGetTheirRefusals) {
  admitted();
  auto hello = viewer.wait_type("hello");
  for (const char* absent : {"can_resolution", "can_camera", "can_audio"}) {
    EXPECT_FALSE((*hello)[absent].get<bool>()) << absent;
  }
  EXPECT_TRUE((*hello)["can_whiteboard"].get<bool>());
  EXPECT_EQ((*hello)["role"], "host");
  EXPECT_EQ((*hello)["monitors"].size(), 1u);

  struct Case {
    Json request;
    const char* reply;
    Json expected;  // fields the reply must have
  };
  const Case cases[] = {
      // Xvfb's one fixed mode is listed; changing it is not allowed by default.
      {{{"t", "list_modes"}},
       "modes",
       {{"monitor", 0},
        {"modes", Json::array({{{"width", SCREEN_W}, {"height", SCREEN_H}, {"refresh", 0}}})}}},
      {{{"t", "set_res"}, {"width", 800}, {"height", 600}},
       "set_res_result",
       {{"ok", false}, {"message", "the host has disabled remote resolution changes"}}},
      {{{"t", "list_cameras"}}, "cameras", {{"cameras", Json::array()}}},
      {{{"t", "list_mics"}}, "mics", {{"mics", Json::array()}}},
      // No camera or microphone here: nobody is asked about them.
      {{{"t", "start_camera"}, {"name", nullptr}},
       "camera_info",
       {{"error", "the host has no camera available, or it is disabled"}}},
      {{{"t", "start_audio"}, {"name", nullptr}},
       "audio_info",
       {{"error", "the host has no microphone available, or it is disabled"}}},
      {{{"t", "fs_roots"}},
       "fs_error",
       {{"message", "File transfer is turned off on this machine."}, {"request", "fs_roots"}}},
      // The refusal names its request, so the viewer knows which pull failed.
      {{{"t", "fs_pull"}, {"path", "/srv/share/report.pdf"}},
       "fs_error",
       {{"message", "File transfer is turned off on this machine."},
        {"request", "fs_pull"},
        {"path", "/srv/share/report.pdf"}}},
  };
  std::map<std::string, std::size_t> answered;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    send(c.request);
    auto reply = viewer.wait_type(c.reply, answered[c.reply]++);
    ASSERT_TRUE(reply);
    for (const auto& [key, value] : c.expected.items()) EXPECT_EQ((*reply)[key], value) << key;
  }
  EXPECT_TRUE(noted().empty()) << "no question without someone to answer it";

  // Malformed requests are dropped one by one; the session goes on.
  const Json hostile[] = {
      {{"t", "set_res"}, {"width", "wide"}, {"height", {1}}},
      {{"t", "start_stream"}, {"monitor", {{"a", 1}}}, {"codec", 7}},
      {{"t", "set_quality"}, {"fps", {1}}, {"scale", {1e300, -1}}},
      {{"t", "set_quality"}, {"quality", 1e300}, {"scale", {1e300, 1e300}}},
      {{"t", "mouse"}, {"a", 3}, {"x", 1e300}, {"y", -1e300}, {"d", "x"}},
      {{"t", "mouse"}, {"a", "wheel"}, {"d", 9223372036854775807LL}},
      {{"t", "key"}, {"vk", 1e300}, {"sc", -5}, {"down", "yes"}, {"u", 3}},
      {{"t", "key"}, {"vk", 0}, {"sc", 0}, {"u", std::string(100000, 'a')}, {"down", false}},
      {{"t", 5}},
  };
  for (const Json& m : hostile) send(m);
  send(Json{{"t", "list_mics"}});
  ASSERT_TRUE(viewer.wait_type("mics", 1));
  EXPECT_FALSE(host_link->closed());
}

// Consent questions: one at a time, each tagged, each asked once a session;
// closing withdraws the open one at once.
TEST_F(HostSessionTest, ConsentQuestionsAreAskedOneAtATime) {
  settings.set("allow_camera", true);
  settings.set("allow_audio", true);
  admitted<MediaHost>();
  host->set_consent_available(true);
  send(Json{{"t", "start_camera"}});
  send(Json{{"t", "start_audio"}});
  send(Json{{"t", "list_modes"}});  // the receive thread is not held up
  ASSERT_TRUE(viewer.wait_type("modes"));
  ASSERT_TRUE(eventually([&] { return !noted().empty(); }));
  EXPECT_EQ(noted(), std::vector<std::string>{"asked:camera"});
  host->answer_media_consent(last_question, true);
  auto camera = viewer.wait_type("camera_info");
  ASSERT_TRUE(camera);
  EXPECT_EQ((*camera)["error"], "no camera device found");
  ASSERT_TRUE(eventually([&] { return noted().size() == 2; }));
  EXPECT_EQ(noted()[1], "asked:microphone");
  host->answer_media_consent(last_question, false);
  auto mic = viewer.wait_type("audio_info");
  ASSERT_TRUE(mic);
  EXPECT_EQ((*mic)["error"], "the person at this machine did not allow the microphone");

  // The answers stand for the session.
  send(Json{{"t", "start_camera"}});
  ASSERT_TRUE(viewer.wait_type("camera_info", 1));
  EXPECT_EQ(noted().size(), 2u);

  // A stop while the question is open voids the start; closing withdraws it.
  make_links();
  make_host<MediaHost>();
  host->set_consent_available(true);
  {
    std::lock_guard lock(notes_mutex);
    notes.clear();
  }
  send_identity();
  ASSERT_TRUE(viewer.wait_type("authorized", 1));
  send(Json{{"t", "start_camera"}});
  ASSERT_TRUE(eventually([&] { return noted() == std::vector<std::string>{"asked:camera"}; }));
  send(Json{{"t", "stop_camera"}});
  send(Json{{"t", "list_modes"}});
  ASSERT_TRUE(viewer.wait_type("modes", 1));
  host->close("ended by the host");
  EXPECT_EQ(noted(), (std::vector<std::string>{"asked:camera", "withdrawn:camera"}));
  EXPECT_EQ(viewer.of_type("camera_info").size(), 2u) << "nothing for the voided start";
}

// Whether the feature exists and is allowed comes before any question; an
// answer counts only for the question it names; a question nobody answers
// in time is withdrawn, so its dialog goes.
TEST_F(HostSessionTest, ConsentIsAskedOnlyForAnAvailableAllowedFeature) {
  struct Case {
    const char* what;
    bool available;
    bool allowed;
    const char* error;  // the reply to "start_camera"
    bool asked;
  };
  const Case cases[] = {
      {"no camera here", false, true, "the host has no camera available, or it is disabled", false},
      {"not allowed", true, false, "the host has no camera available, or it is disabled", false},
      {"available and allowed", true, true, "no camera device found", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    host.reset();
    {
      std::lock_guard lock(notes_mutex);
      notes.clear();
    }
    {
      std::lock_guard lock(viewer.mutex);
      viewer.messages.clear();
    }
    settings.set("allow_camera", c.allowed);
    make_links();
    if (c.available)
      make_host<MediaHost>();
    else
      make_host();
    host->set_consent_available(true);
    send_identity();
    ASSERT_TRUE(viewer.wait_type("hello"));
    send(Json{{"t", "start_camera"}});
    if (c.asked) {
      ASSERT_TRUE(eventually([&] { return !noted().empty(); }));
      const int id = last_question;
      host->answer_media_consent(id + 1, true);  // some other question's answer
      host->answer_media_consent(id, true);
    }
    auto reply = viewer.wait_type("camera_info");
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["error"], c.error);
    EXPECT_EQ(noted(), c.asked ? std::vector<std::string>{"asked:camera"} : std::vector<std::string>{});
  }

  // Nobody answers: the question is withdrawn and counts as a refusal; a
  // late answer to it changes nothing.
  host.reset();
  {
    std::lock_guard lock(notes_mutex);
    notes.clear();
  }
  {
    std::lock_guard lock(viewer.mutex);
    viewer.messages.clear();
  }
  settings.set("allow_audio", true);
  make_links();
  make_host<MediaHost>();
  host->set_consent_timeout(0.05);
  host->set_consent_available(true);
  send_identity();
  ASSERT_TRUE(viewer.wait_type("hello"));
  send(Json{{"t", "start_audio"}});
  auto refused = viewer.wait_type("audio_info");
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["error"], "the person at this machine did not allow the microphone");
  EXPECT_EQ(noted(), (std::vector<std::string>{"asked:microphone", "withdrawn:microphone"}));
  host->answer_media_consent(last_question, true);
  send(Json{{"t", "start_audio"}});
  ASSERT_TRUE(viewer.wait_type("audio_info", 1));
  EXPECT_EQ(viewer.of_type("audio_info")[1]["error"],
            "the person at this machine did not allow the microphone");
  EXPECT_FALSE(host_link->closed());
}

// Unattended callers are admitted only after a correct one-time code, and a
// device seen for the first time is paired only then.
TEST_F(HostSessionTest, UnattendedCallersNeedACorrectCode) {
  // A code of no step near now.
  auto wrong_code = [](const std::string& secret) {
    const auto now = static_cast<std::uint64_t>(std::time(nullptr)) / twofactor::PERIOD;
    for (std::uint64_t step = now + 10;; ++step) {
      const std::string c = twofactor::code_at(secret, step);
      if (!twofactor::verify(secret, c)) return c;
    }
  };
  struct Case {
    const char* what;
    bool configured;
    bool pre_authorized;
    std::vector<std::string> codes;
    std::vector<std::string> results;  // "ok" or the refusal's text
    const char* closed_with;           // nullptr: authorized
  };
  const std::vector<Case> cases = {
      {"not configured", false, true, {}, {}, REASON_NOT_CONFIGURED},
      {"a device never paired", true, false, {}, {}, REASON_NEEDS_PAIRING},
      {"right at once", true, true, {"right"}, {"ok"}, nullptr},
      {"wrong, then right",
       true,
       true,
       {"wrong", "right"},
       {"that code is not correct", "ok"},
       nullptr},
      {"three wrong",
       true,
       true,
       {"wrong", "wrong", "wrong"},
       {"that code is not correct", "that code is not correct", "too many incorrect codes"},
       REASON_TOO_MANY_CODES},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A secret of its own: an accepted code is spent for its secret.
    const std::string secret = twofactor::generate_secret();
    const std::string wrong = wrong_code(secret);
    host.reset();
    {
      std::lock_guard lock(viewer.mutex);
      viewer.messages.clear();
      viewer.states.clear();
    }
    settings.set("allow_unattended", c.configured);
    settings.set("totp_secret", c.configured ? Json(secret) : Json(nullptr));
    KnownDevices known(dir / (std::string(c.what) + ".json"));
    make_links();
    make_host(true, c.pre_authorized, &known);
    send_identity();
    if (c.configured && c.pre_authorized) {
      ASSERT_TRUE(viewer.wait_type("totp_required"));
      // Nothing else until the code: a stream request is not even admitted.
      send(Json{{"t", "start_stream"}});
      for (std::size_t i = 0; i < c.codes.size(); ++i) {
        const std::string code = c.codes[i] == "right" ? twofactor::current_code(secret) : wrong;
        send(Json{{"t", "totp_code"}, {"code", code}});
        auto result = viewer.wait_type("totp_result", i);
        ASSERT_TRUE(result);
        if (c.results[i] == "ok") {
          EXPECT_TRUE((*result)["ok"].get<bool>());
          EXPECT_FALSE(result->contains("message"));
        } else {
          EXPECT_FALSE((*result)["ok"].get<bool>());
          EXPECT_EQ((*result)["message"], c.results[i]);
        }
      }
    }
    if (c.closed_with) {
      auto bye = viewer.wait_type("bye");
      ASSERT_TRUE(bye);
      EXPECT_EQ((*bye)["reason"], c.closed_with);
      EXPECT_TRUE(viewer.of_type("authorized").empty());
      EXPECT_FALSE(known.get(VIEWER_ID)) << "a caller that never got in is not paired";
    } else {
      ASSERT_TRUE(viewer.wait_type("hello"));
      EXPECT_TRUE(viewer.wait_type("authorized"));
      EXPECT_TRUE(known.get(VIEWER_ID));
      EXPECT_TRUE(viewer.of_type("stream_info").empty()) << "the early request was dropped";
    }
    host.reset();  // before the store it points at
  }
}

// A one-time code counts only where one is awaited: an attended visitor, or
// an unattended one already in, can neither guess nor pause unattended
// access for the machine. A caller paused meanwhile loses its open tries.
TEST_F(HostSessionTest, CodesCountOnlyFromAnUnattendedCallerWaitingForOne) {
  const std::string secret = twofactor::generate_secret();
  settings.set("allow_unattended", true);
  settings.set("totp_secret", secret);
  auto& guard = twofactor::UnattendedGuard::instance();
  // Each pause the session reports, as "caller:minutes".
  auto watch_pauses = [this](std::vector<std::string>& paused) {
    QObject::connect(
        host.get(), &HostSession::unattended_paused, host.get(),
        [&paused](const QString& caller, int minutes, int) {
          paused.push_back(caller.toStdString() + ":" + std::to_string(minutes));
        },
        Qt::DirectConnection);
  };
  struct Case {
    const char* what;
    bool unattended;
    bool paused_before;  // the caller is paused when its code arrives
    int results;         // "totp_result" messages the viewer gets
    const char* closed_with;
  };
  const Case cases[] = {
      {"attended, admitted", false, false, 0, nullptr},
      {"unattended, admitted after its code", true, false, 1, nullptr},
      {"unattended, caller paused meanwhile", true, true, 1, REASON_TOO_MANY_CODES},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    host.reset();
    guard.record_success(VIEWER_ID);
    {
      std::lock_guard lock(viewer.mutex);
      viewer.messages.clear();
    }
    std::vector<std::string> paused;
    make_links();
    make_host(c.unattended, true);
    watch_pauses(paused);
    send_identity();
    if (c.unattended) {
      ASSERT_TRUE(viewer.wait_type("totp_required"));
      if (c.paused_before)
        for (int i = 0; i < twofactor::CALLER_FREE_FAILURES; ++i) guard.record_failure(VIEWER_ID);
      send(Json{{"t", "totp_code"}, {"code", twofactor::current_code(secret)}});
    }
    if (c.closed_with) {
      auto bye = viewer.wait_type("bye");
      ASSERT_TRUE(bye);
      EXPECT_EQ((*bye)["reason"], c.closed_with);
      EXPECT_EQ(viewer.wait_type("totp_result")->at("message"), "too many incorrect codes");
      EXPECT_TRUE(viewer.of_type("authorized").empty());
      continue;
    }
    ASSERT_TRUE(viewer.wait_type("hello"));
    const int failures = guard.failures(VIEWER_ID);
    for (int i = 0; i < 2 * MAX_WRONG_CODES; ++i) send(Json{{"t", "totp_code"}, {"code", "000000"}});
    send(Json{{"t", "list_modes"}});
    ASSERT_TRUE(viewer.wait_type("modes"));
    EXPECT_EQ(static_cast<int>(viewer.of_type("totp_result").size()), c.results);
    EXPECT_TRUE(viewer.of_type("bye").empty());
    EXPECT_EQ(guard.failures(VIEWER_ID), failures) << "no guess was counted";
    EXPECT_TRUE(paused.empty());
  }
  guard.record_success(VIEWER_ID);

  // Three wrong codes from one caller pause that caller, and the owner is told.
  host.reset();
  {
    std::lock_guard lock(viewer.mutex);
    viewer.messages.clear();
  }
  std::vector<std::string> paused;
  make_links();
  make_host(true, true);
  watch_pauses(paused);
  send_identity();
  ASSERT_TRUE(viewer.wait_type("totp_required"));
  for (int i = 0; i < MAX_WRONG_CODES; ++i) send(Json{{"t", "totp_code"}, {"code", "000000"}});
  ASSERT_TRUE(viewer.wait_type("bye"));
  EXPECT_EQ(paused, std::vector<std::string>{std::string(VIEWER_ID) + ":1"});
  EXPECT_GT(guard.paused_for(VIEWER_ID), 0);
  EXPECT_EQ(guard.paused_for("999888777"), 0);
  guard.record_success(VIEWER_ID);
}

// The owner replacing or removing the key, or switching unattended access
// off, while a caller is reading its app: the code that was right a moment
// ago opens nothing, and the call ends without counting as a guess.
TEST_F(HostSessionTest, AKeyChangedWhileItsCodeIsAwaitedRejectsTheCode) {
  auto& guard = twofactor::UnattendedGuard::instance();
  struct Case {
    const char* what;
    const char* key;
    Json value;
    const char* closed_with;
  };
  const Case cases[] = {
      {"key replaced", "totp_secret", twofactor::generate_secret(), REASON_KEY_REPLACED},
      {"key removed", "totp_secret", nullptr, REASON_NOT_CONFIGURED},
      {"unattended access off", "allow_unattended", false, REASON_NOT_CONFIGURED},
      {"code no longer required", "require_totp_unattended", false, REASON_NOT_CONFIGURED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string secret = twofactor::generate_secret();
    host.reset();
    guard.record_success(VIEWER_ID);
    {
      std::lock_guard lock(viewer.mutex);
      viewer.messages.clear();
    }
    settings.update(
        {{"allow_unattended", true}, {"require_totp_unattended", true}, {"totp_secret", secret}});
    make_links();
    make_host(true, true);
    send_identity();
    ASSERT_TRUE(viewer.wait_type("totp_required"));
    settings.set(c.key, c.value);
    send(Json{{"t", "totp_code"}, {"code", twofactor::current_code(secret)}});
    auto result = viewer.wait_type("totp_result");
    ASSERT_TRUE(result);
    EXPECT_FALSE((*result)["ok"].get<bool>());
    EXPECT_EQ((*result)["message"], "rejected");
    auto bye = viewer.wait_type("bye");
    ASSERT_TRUE(bye);
    EXPECT_EQ((*bye)["reason"], c.closed_with);
    EXPECT_TRUE(viewer.of_type("authorized").empty());
    EXPECT_EQ(guard.failures(VIEWER_ID), 0) << "not counted as a guess";
  }
  settings.update({{"allow_unattended", true}, {"require_totp_unattended", true}});
}

// However the Link ends, the host lets go of what the viewer held and stops
// its stream.
TEST_F(HostSessionTest, ALinkEndedByThePeerRunsTheClosingSteps) {
  struct Case {
    const char* what;
    std::function<void()> end;
  };
  const Case cases[] = {
      {"bye",
       [this] {
         send(Json{{"t", "bye"}, {"reason", "done"}});
       }},
      {"the peer falls silent", [this] { viewer_link->close("gone"); }},
  };
  DisplayProbe probe(xvfb.display());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(admitted_with_quick_timeout());
    send(Json{{"t", "start_stream"}, {"codec", "jpeg"}});
    send(Json{{"t", "key"}, {"down", true}, {"vk", 162}, {"sc", 0x1D}});  // left Control
    send(Json{{"t", "mouse"}, {"a", "down"}, {"x", 0.5}, {"y", 0.5}, {"b", "right"}});
    ASSERT_TRUE(eventually([&] { return probe.keys_down() == 1 && probe.buttons() != 0; }));
    ASSERT_TRUE(eventually([&] { return host->streaming(); }));
    c.end();
    EXPECT_TRUE(eventually([&] { return host_link->closed(); }, std::chrono::seconds(15)));
    EXPECT_TRUE(eventually([&] { return probe.keys_down() == 0 && probe.buttons() == 0; }));
    EXPECT_FALSE(host->streaming());
  }
}

// A lock the platform reports: one notice, a wait, then the notice is taken
// back and a reopened capture sends a keyframe.
TEST_F(HostSessionTest, ALockedDesktopIsAnnouncedAndTheStreamComesBack) {
  admitted<LockableHost>();
  auto& lockable = static_cast<LockableHost&>(*host);
  send(Json{{"t", "start_stream"}, {"codec", "jpeg"}});
  ASSERT_TRUE(viewer.wait_type("stream_info", 0));
  ASSERT_TRUE(viewer.frame(0));
  lockable.locked = true;
  auto locked = viewer.wait_type("stream_info", 1);
  ASSERT_TRUE(locked);
  EXPECT_EQ((*locked)["notice"], LOCKED_NOTICE);
  EXPECT_EQ((*locked)["width"], SCREEN_W) << "a copy of the description";
  const std::size_t before = viewer.frame_count();
  lockable.locked = false;
  auto back = viewer.wait_type("stream_info", 2);
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)["notice"], "");
  auto frame = viewer.frame(before);
  ASSERT_TRUE(frame);
  EXPECT_TRUE(decode_fresh(*frame));
  EXPECT_EQ(viewer.of_type("stream_info").size(), 3u);
}

// Another display in front (a user switch, the login screen): this host's
// own capture cannot see it, so the pictures come from the lock-screen
// worker serving that display, and the viewer's keys and pointer go there
// through it, not to the host's own display. Unlocked, the stream is the
// host's own display again.
TEST_F(HostSessionTest, AnotherDisplayInFrontIsShownAndTypedAtThroughTheWorker) {
  constexpr int GREETER_W = 320, GREETER_H = 240;
  const std::string authority = (dir / "greeter.auth").string();
  test::write_x_authority(authority);
  test::ScopedEnv xauthority("XAUTHORITY", authority);
  test::Xvfb greeter{test::XvfbOptions{GREETER_W, GREETER_H, 24, {"-auth", authority}}};
  test::ScopedEnv own_display("DISPLAY", xvfb.display());
  test::draw_on_root(greeter.display(), 0, 0, filled(GREETER_W, GREETER_H, 0xd0, 0x90, 0x20));
  const std::string socket = (dir / "desktop.sock").string();
  test::BackgroundProcess worker(
      test::quelvar_binary(), {"--worker", "--socket", socket},
      {{"DISPLAY", greeter.display()}, {"XAUTHORITY", authority}});
  ASSERT_TRUE(worker.wait_for_stderr("desktop worker listening on")) << worker.stderr_text();
  test::ScopedEnv socket_env("QUELVAR_DESKTOP_SOCKET", socket);

  admitted<LockableHost>();
  auto& lockable = static_cast<LockableHost&>(*host);
  lockable.locked = true;
  send(Json{{"t", "start_stream"}, {"codec", "jpeg"}});
  auto first = viewer.frame(0);
  ASSERT_TRUE(first);
  auto shown = decode_fresh(*first);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->width, GREETER_W);
  EXPECT_EQ(shown->height, GREETER_H);
  EXPECT_TRUE(near_colour(*shown, GREETER_W / 2, GREETER_H / 2, 0xd0, 0x90, 0x20));

  test::RecordingWindow here(xvfb.display());
  test::RecordingWindow there(greeter.display());
  test::Probe pointer_there(greeter.display());
  send(Json{{"t", "mouse"}, {"a", "move"}, {"x", 0.25}, {"y", 0.75}});
  send(Json{{"t", "key"}, {"down", true}, {"vk", 0x41}, {"sc", 0x1E}});
  send(Json{{"t", "key"}, {"down", false}, {"vk", 0x41}, {"sc", 0x1E}});
  send(Json{{"t", "key"}, {"down", true}, {"u", "\u00e9"}});
  EXPECT_TRUE(eventually([&] { return there.text() == "a\u00e9"; })) << there.describe();
  EXPECT_TRUE(eventually([&] {
    const auto [x, y] = pointer_there.pointer();
    return std::abs(x - GREETER_W / 4) <= 1 && std::abs(y - GREETER_H * 3 / 4) <= 1;
  }));
  EXPECT_EQ(here.text(), "") << "the host's own display got the viewer's keys";
  EXPECT_EQ(viewer.of_type("stream_info").size(), 1u) << "no locked notice with a worker";

  const std::size_t before = viewer.frame_count();
  lockable.locked = false;
  ASSERT_TRUE(eventually([&] {
    const std::size_t count = viewer.frame_count();
    if (count <= before) return false;
    const auto latest = decode_fresh(*viewer.frame(count - 1));
    return latest && latest->width == SCREEN_W;
  })) << "the host's own display did not come back";
}

// A display that goes away for good ends the stream with an error the
// viewer sees, rather than a picture that silently stays frozen.
TEST_F(HostSessionTest, CaptureThatCannotBeReopenedEndsTheStreamVisibly) {
  admitted();
  send(Json{{"t", "start_stream"}, {"codec", "jpeg"}});
  ASSERT_TRUE(viewer.frame(0));
  xvfb.stop();
  auto ended = viewer.wait_type("stream_info", 1);
  ASSERT_TRUE(ended);
  EXPECT_EQ((*ended)["error"], CAPTURE_GAVE_UP);
}

// -- Resolution, on an Xorg whose monitor can change modes ----------------------

std::string monitor_geometry(const std::string& name) {
  const auto result = test::run_process("xrandr", {"--listmonitors"});
  std::istringstream lines(result.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.size() > name.size() && line.ends_with(" " + name)) {
      std::istringstream words(line);
      std::string index, flags, geometry;
      words >> index >> flags >> geometry;
      // "1024/271x768/203+0+0": the pixels and the place.
      const auto slash = geometry.find('/'), x = geometry.find('x');
      const auto slash2 = geometry.find('/', x), plus = geometry.find('+');
      return geometry.substr(0, slash) + "x" + geometry.substr(x + 1, slash2 - x - 1) +
             geometry.substr(plus);
    }
  }
  return "";
}

class HostResolutionTest : public HostSessionTest {
 protected:
  void SetUp() override {
    HostSessionTest::SetUp();
    try {
      xorg = std::make_unique<test::DummyXorg>();
    } catch (const std::exception& e) {
      GTEST_SKIP() << "Xorg with the dummy video driver cannot start on this machine: " << e.what();
    }
    settings.update({{"allow_resolution", true}, {"codec", "jpeg"}});
  }
  void TearDown() override {
    HostSessionTest::TearDown();
    xorg.reset();
  }
  bool nothing_recorded() {
    return settings.get("resolution_before_sharing", Json::object()).empty();
  }

  std::unique_ptr<test::DummyXorg> xorg;
};

// Each request changes the streamed monitor, and the stream follows at once
// on a capture and an encoder of the new size; a refused one changes nothing.
TEST_F(HostResolutionTest, RequestsChangeTheMonitorAndTheStreamFollows) {
  admitted();
  EXPECT_TRUE((*viewer.wait_type("hello"))["can_resolution"].get<bool>());
  send(Json{{"t", "list_modes"}});
  auto modes = viewer.wait_type("modes");
  ASSERT_TRUE(modes);
  EXPECT_EQ((*modes)["monitor"], 0);
  EXPECT_GT((*modes)["modes"].size(), 10u);
  EXPECT_FALSE(modes->contains("reason"));
  EXPECT_EQ((*modes)["current"]["width"], 1024);
  EXPECT_EQ((*modes)["current"]["height"], 768);
  EXPECT_EQ((*modes)["current"]["bpp"], 32);

  send(Json{{"t", "start_stream"}, {"codec", "jpeg"}, {"fps", 30}});
  auto first = viewer.wait_type("stream_info", 0);
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["width"], 1024);

  struct Case {
    Json request;
    bool ok;
    const char* message;
    const char* geometry;  // of DUMMY0 afterwards
  };
  const Case cases[] = {
      {{{"width", 1280}, {"height", 720}}, true, "ok", "1280x720+0+0"},
      {{{"width", 1111}, {"height", 777}}, true, "ok", "1111x777+0+0"},
      {{{"width", 2560}, {"height", 1440}}, true, "ok", "1920x1080+0+0"},
      {{{"width", 639}, {"height", 2000}}, false, "invalid size", "1920x1080+0+0"},
      {{{"restore", true}}, true, "ok", "1024x768+0+0"},
  };
  std::size_t infos = 1, results = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.dump());
    Json request = c.request;
    request["t"] = "set_res";
    send(request);
    auto result = viewer.wait_type("set_res_result", results++);
    ASSERT_TRUE(result);
    EXPECT_EQ((*result)["ok"], c.ok);
    EXPECT_EQ((*result)["message"], c.message);
    EXPECT_EQ(monitor_geometry("DUMMY0"), c.geometry);
    if (!c.ok) continue;
    const int w = std::stoi(c.geometry),
              h = std::stoi(std::string(c.geometry).substr(std::string(c.geometry).find('x') + 1));
    EXPECT_EQ((*result)["current"]["width"], w);
    auto info = viewer.wait_type("stream_info", infos++);
    ASSERT_TRUE(info);
    EXPECT_EQ((*info)["width"], w);
    EXPECT_EQ((*info)["height"], h);
    // The picture that follows has the new size.
    const std::size_t from = viewer.frame_count();
    std::size_t next = from;
    EXPECT_TRUE(eventually([&] {
      auto frame = viewer.frame(next++);
      std::optional<Picture> picture;
      if (frame) picture = decode_fresh(*frame);
      return picture && picture->width == w && picture->height == h;
    }));
  }
  EXPECT_TRUE(nothing_recorded());
}

// However the session ends, the monitor gets its mode back and the record goes.
TEST_F(HostResolutionTest, TheResolutionIsPutBackHoweverTheSessionEnds) {
  struct Case {
    const char* what;
    std::function<void()> end;
  };
  const Case cases[] = {
      {"bye",
       [this] {
         send(Json{{"t", "bye"}, {"reason", "done"}});
       }},
      {"the viewer disappears without a word", [this] { viewer_link->close("gone"); }},
      {"the host closes", [this] { host->close(QStringLiteral("done")); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(admitted_with_quick_timeout());
    const std::size_t results = viewer.of_type("set_res_result").size();
    send(Json{{"t", "set_res"}, {"width", 1280}, {"height", 720}});
    auto result = viewer.wait_type("set_res_result", results);
    ASSERT_TRUE(result);
    ASSERT_TRUE((*result)["ok"].get<bool>()) << (*result)["message"];
    ASSERT_EQ(monitor_geometry("DUMMY0"), "1280x720+0+0");
    EXPECT_FALSE(nothing_recorded());
    c.end();
    EXPECT_TRUE(eventually([&] { return host_link->closed(); }, std::chrono::seconds(15)));
    EXPECT_TRUE(eventually([&] { return monitor_geometry("DUMMY0") == "1024x768+0+0"; }));
    EXPECT_TRUE(nothing_recorded());
  }
}

// The switch in the settings decides, and is announced.
TEST_F(HostResolutionTest, ChangesNeedTheOwnersPermission) {
  settings.set("allow_resolution", false);
  admitted();
  EXPECT_FALSE((*viewer.wait_type("hello"))["can_resolution"].get<bool>());
  send(Json{{"t", "set_res"}, {"width", 1280}, {"height", 720}});
  auto result = viewer.wait_type("set_res_result");
  ASSERT_TRUE(result);
  EXPECT_EQ((*result)["message"], "the host has disabled remote resolution changes");
  EXPECT_EQ(monitor_geometry("DUMMY0"), "1024x768+0+0");
  EXPECT_TRUE(nothing_recorded());
}

}  // namespace
}  // namespace qvr
