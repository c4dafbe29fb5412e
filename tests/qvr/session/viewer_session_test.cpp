// The viewer session over a real Link on loopback, facing a bare Link that
// plays the host: it sends real encoded frames on the screen and camera
// channels and scripted control messages, and records what the viewer asks.
#include "qvr/session/viewer_session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "qvr/base/config.h"
#include "qvr/base/encoding.h"
#include "qvr/media/codec_test_util.h"
#include "qvr/net/protocol.h"
#include "qvr/net/transport.h"
#include "qvr/session/deviceid.h"
#include "support/temp_dir.h"

namespace qvr {
namespace {

using namespace std::chrono_literals;

// The intake of screen frames with chosen ids: a Link numbers its frames
// itself, and a gap cannot be made on loopback without losing a datagram.
class TestViewer : public ViewerSession {
 public:
  using ViewerSession::on_media;
  using ViewerSession::ViewerSession;
  // `quiesce()` runs here, while the object is still a whole `TestViewer`, before
  // `ViewerSession`'s destructor starts.
  ~TestViewer() override { quiesce(); }
};

// A "bgr24" copy of a shown frame, whichever of the two layouts it has.
Picture picture_of(const QImage& image) {
  // H.264 output comes as `Format_RGB32` (4 bytes per pixel) and is copied as `bgra`, then reduced
  // with `copy_bgr(as_bgr(...))`. Tile output is already 3-byte `bgr24` and is returned as copied.
  // Each row copies `p.stride()` bytes from the image's scanline.
  const bool x32 = image.format() == QImage::Format_RGB32;
  Picture p(image.width(), image.height(), x32 ? PixelFormat::bgra : PixelFormat::bgr24);
  for (int y = 0; y < image.height(); ++y)
    std::memcpy(p.row(y), image.constScanLine(y), p.stride());
  return x32 ? copy_bgr(as_bgr(p)) : p;
}

// `send_media` and `send_camera` take a `std::string`, so encoded payloads are turned into one
// byte for byte.
std::string text_of(const Bytes& bytes) { return {bytes.begin(), bytes.end()}; }

// Everything both ends said: the viewer's signals and the JSON messages the
// host side received, each list guarded by one lock.
struct Recorder {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<Json> to_host;
  std::vector<QImage> frames, camera_frames;
  std::vector<std::thread::id> camera_threads;
  std::vector<std::pair<std::string, QVariantList>> signals_seen;
  // Runs on the decode thread inside frame_ready, before it is recorded.
  std::function<void()> on_frame;

  // `fn` runs with the mutex held, and the notify comes after the lock is released, so woken
  // waiters find the mutex free.
  template <class Fn>
  void record(Fn fn) {
    {
      std::lock_guard lock(mutex);
      fn();
    }
    cv.notify_all();
  }
  // Also looks now and then, for state that changes without a notice (the
  // session's phase).
  bool wait_for(const std::function<bool()>& done, std::chrono::seconds limit = 15s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock(mutex);
    while (!cv.wait_for(lock, 10ms, done))
      if (std::chrono::steady_clock::now() > deadline) return false;
    return true;
  }
  // Reads `to_host` without locking: callers hold `rec.mutex`, or call it from inside a `wait_for`
  // predicate.
  int count_type(const std::string& type) {
    int n = 0;
    for (const auto& m : to_host) n += message_type(m) == type;
    return n;
  }
  // Returns the arguments of the first signal with that name, or `nullopt` if none was seen.
  std::optional<QVariantList> find_signal(const std::string& name) {
    for (const auto& [n, args] : signals_seen)
      if (n == name) return args;
    return std::nullopt;
  }
  std::vector<QVariantList> signal_args(const std::string& name) {
    std::vector<QVariantList> out;
    for (const auto& [n, args] : signals_seen)
      if (n == name) out.push_back(args);
    return out;
  }

  LinkCallbacks host_callbacks() {
    LinkCallbacks c;
    c.on_message = [this](const std::string& raw) {
      auto m = unpack_message(raw);
      // A message that does not unpack as JSON is still recorded, as the string "non-json", so
      // size-based waits grow by one per message received.
      record([&] { to_host.push_back(m && m->kind == MSG_JSON ? m->json : Json("non-json")); });
    };
    return c;
  }
  // Direct connections run the slots on whichever thread emits (receive or decode thread) with no
  // Qt event loop needed. `note` packs any signal's arguments into a `QVariantList` under the
  // given name.
  void watch(ViewerSession& v) {
    const auto direct = Qt::DirectConnection;
    auto note = [this](const char* name) {
      return [this, name](auto... args) {
        record(
            [&] { signals_seen.emplace_back(name, QVariantList{QVariant::fromValue(args)...}); });
      };
    };
    QObject::connect(&v, &ViewerSession::authorized, &v, note("authorized"), direct);
    QObject::connect(&v, &ViewerSession::disconnected, &v, note("disconnected"), direct);
    QObject::connect(&v, &ViewerSession::stream_info, &v, note("stream_info"), direct);
    QObject::connect(&v, &ViewerSession::host_info, &v, note("host_info"), direct);
    QObject::connect(&v, &ViewerSession::totp_required, &v, note("totp_required"), direct);
    QObject::connect(&v, &ViewerSession::totp_result, &v, note("totp_result"), direct);
    QObject::connect(&v, &ViewerSession::fs_error, &v, note("fs_error"), direct);
    QObject::connect(&v, &ViewerSession::fs_refused, &v, note("fs_refused"), direct);
    QObject::connect(&v, &ViewerSession::camera_info, &v, note("camera_info"), direct);
    QObject::connect(&v, &ViewerSession::file_offer, &v, note("file_offer"), direct);
    QObject::connect(&v, &ViewerSession::print_job_incoming, &v, note("print_job"), direct);
    QObject::connect(
        &v, &ViewerSession::frame_ready, &v,
        [this](const QImage& image) {
          // `on_frame` runs before the frame is recorded, so a frame held by `hold_decoder` is not
          // counted in `frames` until it is released.
          if (on_frame) on_frame();
          record([&] { frames.push_back(image); });
        },
        direct);
    QObject::connect(
        &v, &ViewerSession::camera_frame_ready, &v,
        [this](const QImage& image) {
          record([&] {
            camera_frames.push_back(image);
            // The emitting thread's id is kept so the camera test can check that pictures are not
            // decoded on the Link's receive thread.
            camera_threads.push_back(std::this_thread::get_id());
          });
        },
        direct);
  }
};

class ViewerSessionTest : public ::testing::Test {
 protected:
  // The device key cache is cleared so no test sees a key left by an earlier one.
  void SetUp() override { deviceid::reset_device_key_cache(); }
  void TearDown() override {
    // The decode thread may be parked in `hold_decoder`'s wait, so it is released before the
    // viewer is destroyed.
    release_decoder();
    viewer.reset();
    deviceid::reset_device_key_cache();
  }

  // Cases of one test run one after another, each with a new session.
  void fresh_case() {
    // The viewer is destroyed first, so none of its threads records while the lists are being
    // cleared. `infos` restarts at zero because each new session's `stream_info` signals count
    // from zero.
    viewer.reset();
    std::lock_guard lock(rec.mutex);
    rec.to_host.clear();
    rec.frames.clear();
    rec.camera_frames.clear();
    rec.camera_threads.clear();
    rec.signals_seen.clear();
    infos = 0;
  }

  // The decode thread stops inside frame_ready for the next picture, as a
  // slow screen would hold it, until released.
  void hold_decoder() {
    // Only the first frame after arming blocks. Once `held` is true, later frames return at once,
    // and the held one waits until `release_decoder` sets `released`.
    rec.on_frame = [this] {
      std::unique_lock lock(hold.mutex);
      if (hold.held) return;
      hold.held = true;
      hold.cv.notify_all();
      hold.cv.wait(lock, [&] { return hold.released; });
    };
  }
  bool decoder_held() {
    std::unique_lock lock(hold.mutex);
    // Waits up to 15 s for the decode thread to park inside `on_frame`.
    return hold.cv.wait_for(lock, 15s, [&] { return hold.held; });
  }
  void release_decoder() {
    {
      std::lock_guard lock(hold.mutex);
      hold.released = true;
    }
    hold.cv.notify_all();
  }

  // The viewer and the host's bare Link, established; the viewer started.
  void connect() {
    // Two loopback sockets. Each Link is pointed at the other's endpoint through `DirectEncap`,
    // and both use the password "pw". Only the host's Link gets the recorder's callbacks.
    UdpSocket sv = UdpSocket::bind(), sh = UdpSocket::bind();
    const Endpoint av = sv.local_endpoint(), ah = sh.local_endpoint();
    viewer_link =
        std::make_shared<Link>(std::move(sv), std::make_unique<DirectEncap>(ah), true, "pw");
    host_link = std::make_shared<Link>(std::move(sh), std::make_unique<DirectEncap>(av), false,
                                       "pw", rec.host_callbacks());
    // Both Links are started before either waits, since each side needs the other running to
    // become established.
    host_link->start();
    viewer_link->start();
    ASSERT_TRUE(viewer_link->wait_established(10));
    ASSERT_TRUE(host_link->wait_established(10));
    viewer = std::make_unique<TestViewer>(viewer_link, settings, nullptr, nullptr, "112233445");
    rec.watch(*viewer);
    viewer->start();
    // The viewer's first message is `identity`, so its arrival shows `start()` has begun the
    // handshake.
    ASSERT_TRUE(rec.wait_for([&] { return rec.count_type("identity") == 1; }));
  }
  // The host proves its identity; the viewer then waits to be admitted.
  void prove_host() {
    // The host signs the host Link's channel binding with the device key and sends it with the
    // public key. The viewer then moves to `AUTH_WAIT_PEER`, which emits no signal and is caught
    // by `wait_for`'s polling.
    host_send(Json{{"t", "identity"},
                   {"pubkey", base64_encode(deviceid::public_bytes())},
                   {"sig", base64_encode(deviceid::sign(host_link->channel_binding()))}});
    ASSERT_TRUE(rec.wait_for([&] { return viewer->auth_phase() == AUTH_WAIT_PEER; }));
  }
  void authorize() {
    prove_host();
    host_send(Json{{"t", "authorized"}});
    // Once authorized, the viewer sends its `hello`. Waiting for it means the session is past the
    // handshake.
    ASSERT_TRUE(rec.wait_for([&] { return rec.count_type("hello") == 1; }));
  }
  void host_send(const Json& m) { ASSERT_TRUE(host_link->send_message(pack_json(m))); }
  void send_stream_info(int width, int height, const char* codec) {
    host_send(Json{{"t", "stream_info"}, {"width", width}, {"height", height}, {"codec", codec}});
    // `infos` counts the `stream_info` messages sent in this case, so the wait ends only when this
    // one has become a signal.
    ++infos;
    ASSERT_TRUE(rec.wait_for([&] { return rec.signal_args("stream_info").size() == infos; }));
  }
  // Everything the viewer sent before this point has reached the host.
  void sync_viewer() {
    // `marks` is counted before sending, so the wait ends only on this call's own `list_modes`,
    // not an earlier one.
    const int marks = rec.count_type("list_modes") + 1;
    ASSERT_TRUE(viewer->request_modes());
    ASSERT_TRUE(rec.wait_for([&] { return rec.count_type("list_modes") == marks; }));
  }
  // Asks for a camera and lets the host answer it: with `error`, a refusal.
  bool ask_camera(const char* error = nullptr) {
    const std::size_t before = rec.signal_args("camera_info").size();
    if (!viewer->request_camera()) return false;
    Json info{{"t", "camera_info"}};
    // With `error`, the answer carries only that field. Otherwise it describes a 160×96 jpeg
    // camera, matching the pictures the tests send.
    if (error) {
      info["error"] = error;
    } else {
      info["width"] = 160;
      info["height"] = 96;
      info["codec"] = "jpeg";
    }
    if (!host_link->send_message(pack_json(info))) return false;
    return rec.wait_for([&] { return rec.signal_args("camera_info").size() == before + 1; });
  }
  // Takes the lock itself, for use outside `wait_for` predicates.
  int req_keys() {
    std::lock_guard lock(rec.mutex);
    return rec.count_type("req_key");
  }
  std::size_t frames_seen() {
    std::lock_guard lock(rec.mutex);
    return rec.frames.size();
  }

  test::StateFolders folders;
  test::TempDir dir;
  Settings settings{dir / "viewer.json"};
  // Outlives the Links whose callbacks point at it.
  Recorder rec;
  std::shared_ptr<Link> viewer_link, host_link;
  struct {
    std::mutex mutex;
    std::condition_variable cv;
    bool held = false, released = false;
  } hold;
  std::unique_ptr<TestViewer> viewer;
  std::size_t infos = 0;
};

TEST_F(ViewerSessionTest, AStreamAskedForEarlyGoesOutRightAfterTheViewersHello) {
  connect();
  // Before authorization `request_stream` returns false but keeps the request. The one on the next
  // lines replaces it, and `stop_stream` is dropped.
  EXPECT_FALSE(viewer->request_stream(0, 15, 40, QSize(), "jpeg"));
  prove_host();
  // Still waiting: the later request replaces the earlier one, other
  // requests are dropped.
  EXPECT_FALSE(viewer->request_stream(1, 30, 60, QSize(1280, 720), "h264"));
  EXPECT_FALSE(viewer->stop_stream());
  // The host's `hello` lets the viewer send its queued request. Only after that does
  // `request_stream` return true.
  host_send(Json{{"t", "hello"}, {"role", "host"}, {"h264", true}});
  ASSERT_TRUE(rec.wait_for([&] { return rec.count_type("start_stream") == 1; }));
  EXPECT_TRUE(viewer->request_stream());

  ASSERT_TRUE(rec.wait_for(
      [&] { return rec.count_type("start_stream") == 2 && rec.find_signal("host_info"); }));
  std::lock_guard lock(rec.mutex);
  // Four messages: identity, the viewer's hello, the queued request with its later arguments, and
  // the direct request with its defaults (monitor 0, fps 60, quality 70, no scale, codec "auto").
  ASSERT_EQ(rec.to_host.size(), 4u);
  EXPECT_EQ(message_type(rec.to_host[0]), "identity");
  EXPECT_EQ(rec.to_host[1], (Json{{"t", "hello"}, {"role", "viewer"}, {"h264", h264_available()},
                                        {"mixed", h264_available()}}));
  EXPECT_EQ(rec.to_host[2], (Json{{"t", "start_stream"},
                                  {"monitor", 1},
                                  {"fps", 30},
                                  {"quality", 60},
                                  {"scale", {1280, 720}},
                                  {"codec", "h264"}}));
  EXPECT_EQ(rec.to_host[3], (Json{{"t", "start_stream"},
                                  {"monitor", 0},
                                  {"fps", 60},
                                  {"quality", 70},
                                  {"scale", nullptr},
                                  {"codec", "auto"}}));
  EXPECT_EQ(rec.find_signal("host_info")->at(0).toMap().value("role"), "host");
  EXPECT_EQ(viewer->peer_info().value("role"), "host");
}

TEST_F(ViewerSessionTest, RequestsReachTheHostInTheirWireShape) {
  connect();
  authorize();
  struct Case {
    std::function<bool()> call;
    Json expected;
  };
  TestViewer& v = *viewer;
  // Shapes checked below: `set_quality` omits fields passed as `nullopt` but always sends `scale`,
  // as null when unset. Coordinates are rounded to five decimals (0.1234567 becomes 0.12346) and
  // clamped to 1 (1.5 becomes 1.0). Missing coordinates and the button on "move" are left out, and
  // "h" appears only with a wheel delta. A key carries "u" when it has text, and "vk"/"sc"
  // otherwise.
  const Case cases[] = {
      {[&] { return v.set_quality(std::nullopt, 50); },
       {{"t", "set_quality"}, {"quality", 50}, {"scale", nullptr}}},
      {[&] { return v.set_quality(10, std::nullopt, QSize(800, 600)); },
       {{"t", "set_quality"}, {"fps", 10}, {"scale", {800, 600}}}},
      {[&] { return v.send_mouse("wheel", 0.5, 0.5, "left", -120); },
       {{"t", "mouse"}, {"a", "wheel"}, {"x", 0.5}, {"y", 0.5}, {"d", -120}, {"h", false}}},
      {[&] { return v.send_mouse("move", 0.1234567, 1.5); },
       {{"t", "mouse"}, {"a", "move"}, {"x", 0.12346}, {"y", 1.0}}},
      {[&] { return v.send_mouse("down", 0.25, std::nullopt, "right"); },
       {{"t", "mouse"}, {"a", "down"}, {"b", "right"}}},
      {[&] { return v.send_mouse("wheel", std::nullopt, std::nullopt, "left", 240, true); },
       {{"t", "mouse"}, {"a", "wheel"}, {"d", 240}, {"h", true}}},
      {[&] { return v.send_key(65, 30, true); },
       {{"t", "key"}, {"down", true}, {"vk", 65}, {"sc", 30}}},
      {[&] { return v.send_key(0, 0, false, QString::fromUtf8("\xc3\xa9")); },
       {{"t", "key"}, {"down", false}, {"u", "\xc3\xa9"}}},
      {[&] { return v.restore_resolution(); }, {{"t", "set_res"}, {"restore", true}}},
      {[&] { return v.request_camera(); }, {{"t", "start_camera"}, {"name", nullptr}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected.dump());
    // The count is taken under the lock before the call, so the wait below ends on exactly one new
    // message.
    const std::size_t before = [&] {
      std::lock_guard lock(rec.mutex);
      return rec.to_host.size();
    }();
    ASSERT_TRUE(c.call());
    ASSERT_TRUE(rec.wait_for([&] { return rec.to_host.size() == before + 1; }));
    std::lock_guard lock(rec.mutex);
    EXPECT_EQ(rec.to_host.back(), c.expected);
  }
}

TEST_F(ViewerSessionTest, APulledFileIsTakenWithoutAsking) {
  settings.set("allow_files", true);
  connect();
  authorize();
  const auto into = dir / "pulled";
  std::filesystem::create_directories(into);
  // The pull names 5 bytes. The host's offer below matches it by name and size, so the viewer
  // answers with `file_accept` and no prompt.
  ASSERT_TRUE(viewer->fs_pull("C:\\Share\\report.pdf", 5, QString::fromStdString(into.string())));
  ASSERT_TRUE(rec.wait_for([&] { return rec.count_type("fs_pull") == 1; }));
  host_send(Json{{"t", "file_offer"}, {"id", 2}, {"name", "report.pdf"}, {"size", 5}});
  ASSERT_TRUE(rec.wait_for([&] { return rec.count_type("file_accept") == 1; }));
  std::lock_guard lock(rec.mutex);
  // The message before the accept is the `fs_pull` itself. The accept carries the offer's id, 2.
  EXPECT_EQ(rec.to_host[rec.to_host.size() - 2],
            (Json{{"t", "fs_pull"}, {"path", "C:\\Share\\report.pdf"}}));
  EXPECT_EQ(rec.to_host.back().value("id", -1), 2);
}

// The host decides what it offers: a pulled file is taken without asking
// only under the name and size the listing showed, and only while the pull
// stands.
TEST_F(ViewerSessionTest, AnOfferThatDiffersFromThePullOrFollowsItsRefusalIsAskedAbout) {
  settings.set("allow_files", true);
  struct Case {
    const char* what;
    std::vector<Json> host_says;
  };
  const Json offer{{"t", "file_offer"}, {"id", 2}, {"name", "report.pdf"}, {"size", 5}};
  Json bigger = offer;
  // 5LL << 30 is 5 GiB, against the 5 bytes the pull named.
  bigger["size"] = 5LL << 30;
  const Case cases[] = {
      {"another size", {bigger}},
      {"the pull was refused",
       {Json{{"t", "fs_error"}, {"message", "that file is not available"}}, offer}},
      {"the pull was refused by name",
       {Json{{"t", "fs_error"},
             {"message", "that file is not available"},
             {"request", "fs_pull"},
             {"path", "C:\\Share\\report.pdf"}},
        offer}},
  };
  const auto into = dir / "pulled";
  std::filesystem::create_directories(into);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts a new session, so a pull armed in the previous case cannot carry over.
    fresh_case();
    connect();
    authorize();
    ASSERT_TRUE(viewer->fs_pull("C:\\Share\\report.pdf", 5, QString::fromStdString(into.string())));
    ASSERT_TRUE(rec.wait_for([&] { return rec.count_type("fs_pull") == 1; }));
    for (const auto& m : c.host_says) host_send(m);
    // Waits for either outcome. `sync_viewer` then makes sure a late `file_accept` would already
    // have reached the host before it is counted.
    ASSERT_TRUE(rec.wait_for(
        [&] { return rec.find_signal("file_offer") || rec.count_type("file_accept") > 0; }));
    sync_viewer();
    std::lock_guard lock(rec.mutex);
    EXPECT_EQ(rec.count_type("file_accept"), 0) << "taken without asking";
    EXPECT_TRUE(rec.find_signal("file_offer"));
  }
}

// A host that names what it refused: a refused listing arms nothing, so the
// pull before it stands, and the window learns which request failed.
TEST_F(ViewerSessionTest, ARefusedListingLeavesThePullArmed) {
  settings.set("allow_files", true);
  connect();
  authorize();
  const auto into = dir / "pulled";
  std::filesystem::create_directories(into);
  ASSERT_TRUE(viewer->fs_pull("C:\\Share\\report.pdf", 5, QString::fromStdString(into.string())));
  ASSERT_TRUE(rec.wait_for([&] { return rec.count_type("fs_pull") == 1; }));
  // The refusal names `fs_list`, not `fs_pull`, so the armed pull still covers the matching offer
  // that follows.
  host_send(Json{{"t", "fs_error"},
                 {"message", "that location is not shared by this machine"},
                 {"request", "fs_list"},
                 {"path", "C:\\Windows"}});
  host_send(Json{{"t", "file_offer"}, {"id", 2}, {"name", "report.pdf"}, {"size", 5}});
  ASSERT_TRUE(rec.wait_for([&] { return rec.count_type("file_accept") == 1; }));
  sync_viewer();
  std::lock_guard lock(rec.mutex);
  for (const Json& m : rec.to_host) {
    if (message_type(m) == "file_accept") {
      EXPECT_EQ(m.value("accepted", false), true) << m.dump();
    }
  }
  EXPECT_FALSE(rec.find_signal("file_offer")) << "nobody is asked about the pulled file";
  // `fs_refused` carries the message, the refused request and its path.
  EXPECT_EQ(rec.find_signal("fs_refused"),
            (QVariantList{"that location is not shared by this machine", "fs_list", "C:\\Windows"}));
}

struct CodecCase {
  const char* codec;
  // `make` builds an encoder for the given size. The tile encoder ignores the size, while H.264
  // takes it with 30 fps and quality 90.
  std::function<std::unique_ptr<VideoEncoder>(int width, int height)> make;
};

std::vector<CodecCase> codecs() {
  std::vector<CodecCase> out = {
      {"jpeg", [](int, int) { return std::make_unique<TileEncoder>(90); }}};
  // H.264 is tested only where this build can encode it.
  if (h264_available())
    out.push_back(
        {"h264", [](int w, int h) { return std::make_unique<H264Encoder>(w, h, 30, 90); }});
  return out;
}

TEST_F(ViewerSessionTest, FramesOfEitherCodecArriveAsThePictureTheHostEncoded) {
  connect();
  authorize();
  constexpr int W = 320, H = 192;
  for (const auto& c : codecs()) {
    SCOPED_TRACE(c.codec);
    // Each codec gets its own `stream_info` first, and the viewer's `remote()` must then report
    // that codec.
    send_stream_info(W, H, c.codec);
    EXPECT_EQ(viewer->remote().value("codec"), c.codec);
    auto encoder = c.make(W, H);
    const std::size_t before = frames_seen();
    for (int seed = 0; seed < 3; ++seed) {
      // Seeds 0, 9 and 18 give three different pictures. A PSNR above 28 dB against the source
      // counts as the same picture.
      const Picture source = test::sample_picture(W, H, seed * 9);
      auto encoded = encoder->encode(source);
      ASSERT_TRUE(encoded);
      // `send_media` returns a negative value on failure.
      ASSERT_GE(host_link->send_media(text_of(encoded->payload)), 0);
      ASSERT_TRUE(rec.wait_for([&] { return rec.frames.size() == before + seed + 1; }));
      std::lock_guard lock(rec.mutex);
      const QImage& shown = rec.frames.back();
      // H.264 pictures come in the layout the screen paints without converting.
      EXPECT_EQ(shown.format(),
                c.codec == std::string("h264") ? QImage::Format_RGB32 : QImage::Format_BGR888);
      ASSERT_EQ(shown.size(), QSize(W, H));
      EXPECT_GT(test::psnr(picture_of(shown), source), 28.0);
    }
  }
  // The camera channel, once a camera was asked for, goes through its own decoder.
  ASSERT_TRUE(ask_camera());
  const Picture face = test::sample_picture(160, 96, 5);
  TileEncoder camera(90);
  ASSERT_GE(host_link->send_camera(text_of(camera.encode(face)->payload)), 0);
  ASSERT_TRUE(rec.wait_for([&] { return rec.camera_frames.size() == 1; }));
  std::lock_guard lock(rec.mutex);
  EXPECT_GT(test::psnr(picture_of(rec.camera_frames[0]), face), 28.0);
  // No `req_key` was sent because the Link numbered every media frame in order, leaving no gap.
  EXPECT_EQ(rec.count_type("req_key"), 0) << "nothing was lost";
}

struct CameraCase {
  const char* what;
  std::function<void()> before;  // what happened before the host's frame
  bool shown;
};

// A host sends camera pictures only to a viewer that asked for them and was
// answered; anything else is dropped before any decoder sees it. Pictures
// are decoded off the Link's receive thread.
TEST_F(ViewerSessionTest, CameraFramesAreTakenOnlyWhileACameraWasAskedFor) {
  // Only the last case shows the first picture. The others must drop it before any decoder sees
  // it.
  const std::vector<CameraCase> cases = {
      {"no camera asked for", [] {}, false},
      {"asked for, no answer yet", [this] { ASSERT_TRUE(viewer->request_camera()); }, false},
      {"the host refused it", [this] { ASSERT_TRUE(ask_camera("no camera")); }, false},
      {"stopped again",
       [this] {
         ASSERT_TRUE(ask_camera());
         ASSERT_TRUE(viewer->stop_camera());
       },
       false},
      {"asked for and answered", [this] { ASSERT_TRUE(ask_camera()); }, true},
  };
  const Picture face = test::sample_picture(160, 96, 5);
  for (const CameraCase& c : cases) {
    SCOPED_TRACE(c.what);
    fresh_case();
    connect();
    authorize();
    std::thread::id receive_thread;
    QObject::connect(
        viewer.get(), &ViewerSession::stream_info, viewer.get(),
        [&](const QVariantMap&) {
          // `stream_info` is emitted on the Link's receive thread, so this records that thread's
          // id for the check at the end.
          rec.record([&] { receive_thread = std::this_thread::get_id(); });
        },
        Qt::DirectConnection);
    send_stream_info(160, 96, "jpeg");
    ASSERT_TRUE(rec.wait_for([&] { return receive_thread != std::thread::id(); }));
    c.before();
    TileEncoder camera(90);
    ASSERT_GE(host_link->send_camera(text_of(camera.encode(face)->payload)), 0);
    if (c.shown) {
      ASSERT_TRUE(rec.wait_for([&] { return rec.camera_frames.size() == 1; }));
    }
    // A picture that is shown in any case marks the end of the intake.
    ASSERT_TRUE(ask_camera());
    const Picture other = test::sample_picture(160, 96, 11);
    camera.force_keyframe();
    ASSERT_GE(host_link->send_camera(text_of(camera.encode(other)->payload)), 0);
    ASSERT_TRUE(rec.wait_for([&] {
      return !rec.camera_frames.empty() &&
             test::psnr(picture_of(rec.camera_frames.back()), other) > 28.0;
    }));
    std::lock_guard lock(rec.mutex);
    EXPECT_EQ(rec.camera_frames.size(), c.shown ? 2u : 1u);
    // Every camera picture was decoded on a thread other than the receive thread.
    for (std::thread::id id : rec.camera_threads) EXPECT_NE(id, receive_thread);
  }
}

// Text longer than the host types from one message goes as several, each of
// whole characters, that together are the text.
TEST_F(ViewerSessionTest, LongTypedTextGoesInPiecesOfWholeCharacters) {
  connect();
  authorize();
  const QString emoji = QString::fromUtf8("\xf0\x9f\x98\x80");  // two UTF-16 units
  struct Case {
    const char* what;
    QString text;
    std::size_t messages;
  };
  // The limit is 32 characters per message. 32 copies of U+05D0 fit in one message and 33 need
  // two. 70 emoji are 140 UTF-16 units but 70 characters, split 32 + 32 + 6 into 3 messages.
  const Case cases[] = {
      {"one character", QStringLiteral("x"), 1},
      {"exactly the limit", QString(32, QChar(0x05d0)), 1},
      {"one past the limit", QString(33, QChar(0x05d0)), 2},
      {"characters beyond the BMP", emoji.repeated(70), 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // `sync_viewer` first, so messages left from the previous case are counted before `before` is
    // taken.
    sync_viewer();
    const std::size_t before = [&] {
      std::lock_guard lock(rec.mutex);
      return rec.to_host.size();
    }();
    ASSERT_TRUE(viewer->send_key(0, 0, true, c.text));
    ASSERT_TRUE(rec.wait_for([&] { return rec.to_host.size() >= before + c.messages; }));
    sync_viewer();
    std::lock_guard lock(rec.mutex);
    std::string joined;
    std::size_t keys = 0;
    for (std::size_t i = before; i < rec.to_host.size(); ++i) {
      const Json& m = rec.to_host[i];
      if (message_type(m) != "key") continue;
      ++keys;
      const QString piece = QString::fromStdString(m.at("u").get<std::string>());
      // Characters are counted as code points through UTF-32, so a surrogate pair counts once. No
      // replacement character means no pair was split between pieces.
      EXPECT_LE(piece.toStdU32String().size(), 32u);
      EXPECT_FALSE(piece.contains(QChar(QChar::ReplacementCharacter)));
      EXPECT_TRUE(m.at("down").get<bool>());
      joined += m.at("u").get<std::string>();
    }
    EXPECT_EQ(keys, c.messages);
    EXPECT_EQ(joined, c.text.toStdString());
  }
}

TEST_F(ViewerSessionTest, AGapInFrameIdsAsksForOneKeyframePerHalfSecond) {
  connect();
  authorize();
  TileEncoder encoder(80);
  // One tile keyframe is reused for every id, so only the ids differ between frames.
  const std::string keyframe = text_of(encoder.encode(test::sample_picture(64, 64))->payload);
  // An empty id marks the point where a new `stream_info` is sent instead of a frame.
  constexpr std::optional<std::uint32_t> NEW_STREAM;
  struct Case {
    const char* name;
    std::vector<std::optional<std::uint32_t>> ids;
    int requests;
  };
  // A gap asks for one keyframe, and a second gap within `KEYFRAME_REQUEST_INTERVAL` asks no more.
  // 7, 9, 8 counts as a gap. After a new `stream_info` the next id is free, and 0xffffffff
  // followed by 0 counts as in order.
  const Case cases[] = {
      {"in order", {7, 8, 9}, 0},
      {"one lost", {7, 8, 10}, 1},
      {"a second gap within half a second", {7, 8, 10, 12}, 1},
      {"out of order", {7, 9, 8}, 1},
      {"the first frame of a stream has any id", {7, NEW_STREAM, 50, 51}, 0},
      {"the ids wrap", {0xfffffffe, 0xffffffff, 0}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Waits out the interval so the previous case's request cannot silence this one.
    std::this_thread::sleep_for(KEYFRAME_REQUEST_INTERVAL + 50ms);  // past the last case's
    // A `stream_info` before each case makes the case's first id free.
    send_stream_info(64, 64, "jpeg");
    sync_viewer();
    const int before = req_keys();
    for (const auto& id : c.ids) {
      if (!id) {
        send_stream_info(64, 64, "jpeg");
        continue;
      }
      const std::size_t shown = frames_seen();
      // `on_media` is called directly to deliver a frame with a chosen id. The wait for it to show
      // keeps the frames in order.
      viewer->on_media(*id, keyframe);
      ASSERT_TRUE(rec.wait_for([&] { return rec.frames.size() == shown + 1; }));
    }
    sync_viewer();
    EXPECT_EQ(req_keys() - before, c.requests);
  }
  // Half a second later a new gap asks again.
  std::this_thread::sleep_for(KEYFRAME_REQUEST_INTERVAL + 50ms);
  const int before = req_keys();
  // The last case ended at id 0, so 100 is a gap, and with the interval past it is asked for
  // again.
  viewer->on_media(100, keyframe);
  ASSERT_TRUE(rec.wait_for([&] { return rec.count_type("req_key") == before + 1; }));
}

TEST_F(ViewerSessionTest, AFullQueueDropsTheOldestAndH264WaitsForTheKeyframe) {
  constexpr int W = 192, H = 128;
  // Frame 0 is held on screen while frames 1 to 4 arrive, so frame 1 is
  // dropped. Tiles still paint 2 to 4; H.264 skips them until the keyframe 5
  // comes, and 6 builds on it.
  struct Case {
    const char* codec;
    std::size_t before_keyframe;  // pictures shown before frame 5
    std::size_t shown;            // in all
  };
  std::vector<Case> cases = {{"jpeg", 4, 6}};
  // For H.264, only frame 0 shows before the keyframe, and then 5 and 6 follow, 3 in all. Tiles
  // show 0, 2, 3, 4 and then 5 and 6, 6 in all.
  if (h264_available()) cases.push_back({"h264", 1, 3});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.codec);
    fresh_case();
    connect();
    authorize();
    send_stream_info(W, H, c.codec);
    // `codecs()[1]` is the H.264 entry, which exists whenever the H.264 case is added.
    auto encoder = codecs()[c.codec == std::string("h264") ? 1 : 0].make(W, H);
    Picture last;
    auto send = [&](int seed, bool key = false) {
      last = test::sample_picture(W, H, seed * 11);
      if (key) encoder->force_keyframe();
      auto encoded = encoder->encode(last);
      ASSERT_TRUE(encoded);
      // Frame 0 and forced frames must be keyframes and no others, so frames 1 to 4 and 6 really
      // depend on earlier ones.
      ASSERT_EQ(encoded->keyframe, key || seed == 0);
      ASSERT_GE(host_link->send_media(text_of(encoded->payload)), 0);
    };

    // `fresh_case` does not reset the hold, so it is re-armed here for each codec.
    hold.held = hold.released = false;
    hold_decoder();
    send(0);
    ASSERT_TRUE(decoder_held());
    for (int seed = 1; seed <= 4; ++seed) send(seed);
    // The fourth waiting frame pushes the first out and asks for a keyframe.
    ASSERT_TRUE(rec.wait_for([&] { return rec.count_type("req_key") == 1; }));
    release_decoder();
    ASSERT_TRUE(rec.wait_for([&] { return rec.frames.size() == c.before_keyframe; }));
    send(5, true);
    send(6);
    ASSERT_TRUE(rec.wait_for([&] { return rec.frames.size() == c.shown; }));
    sync_viewer();
    std::lock_guard lock(rec.mutex);
    EXPECT_EQ(rec.frames.size(), c.shown);
    // The last shown picture must be frame 6 (seed 66).
    EXPECT_GT(test::psnr(picture_of(rec.frames.back()), last), 28.0);
  }
}

TEST_F(ViewerSessionTest, HostileFramesAskForAKeyframeAndDecodingGoesOn) {
  connect();
  authorize();
  send_stream_info(128, 128, "jpeg");
  TileEncoder encoder(90);
  const Picture good = test::sample_picture(128, 128, 3);
  const std::string key = text_of(encoder.encode(good)->payload);
  // Builds a 10-byte header: kind, flags, then little-endian 2-byte width, 2-byte height and a
  // 4-byte tail. In the tile cases the count goes in the tail's upper 16 bits (e.g. 5000u << 16).
  auto header = [](char kind, int flags, int w, int h, std::uint32_t tail) {
    Bytes b(10);
    b[0] = static_cast<std::uint8_t>(kind);
    b[1] = static_cast<std::uint8_t>(flags);
    put_le(&b[2], w, 2);
    put_le(&b[4], h, 2);
    put_le(&b[6], tail, 4);  // tile size and count, or the H.264 length
    return text_of(b);
  };
  struct Case {
    const char* name;
    std::string payload;
  };
  // Each payload must cost exactly one `req_key` and no crash. The 65535 × 65535 case reuses the
  // real keyframe's bytes after its 10-byte header.
  const Case cases[] = {
      {"unknown kind", std::string("Z\x01garbage garbage", 17)},
      {"one byte", "T"},
      {"truncated tile header", key.substr(0, 6)},
      {"tiles declaring 65535 x 65535",
       header('T', 1, 65535, 65535, (1u << 16) | TILE) + key.substr(10)},
      {"tile count beyond the limit", header('T', 1, 128, 128, (5000u << 16) | TILE)},
      {"H.264 declaring 4 GiB", header('H', 1, 640, 480, 0xffffffff) + "xxxx"},
      {"H.264 keyframe of garbage", header('H', 1, 640, 480, 64) + std::string(64, '\x5a')},
      {"H.264 too small a header", "H\x01\x02"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case waits out the interval first, or its request would be suppressed by the previous
    // one.
    std::this_thread::sleep_for(KEYFRAME_REQUEST_INTERVAL + 50ms);
    const int before = req_keys();
    ASSERT_GE(host_link->send_media(c.payload), 0);
    ASSERT_TRUE(rec.wait_for([&] { return rec.count_type("req_key") == before + 1; }));
  }
  // A sound keyframe after all that is shown as it was sent.
  send_stream_info(128, 128, "jpeg");
  const std::size_t shown = frames_seen();
  ASSERT_GE(host_link->send_media(key), 0);
  ASSERT_TRUE(rec.wait_for([&] { return rec.frames.size() == shown + 1; }));
  std::lock_guard lock(rec.mutex);
  EXPECT_GT(test::psnr(picture_of(rec.frames.back()), good), 28.0);
}

TEST_F(ViewerSessionTest, OneTimeCodesAreAskedForAnsweredAndJudged) {
  connect();
  prove_host();
  // This comes after `prove_host` but before `authorized`; `send_totp_code` must work in that
  // window.
  host_send(Json{{"t", "totp_required"}});
  ASSERT_TRUE(rec.wait_for([&] { return rec.find_signal("totp_required").has_value(); }));
  EXPECT_TRUE(viewer->awaiting_totp());
  struct Case {
    const char* code;
    Json result;
    bool ok;
    const char* message;
  };
  // An "ok" that is not a JSON bool counts as a failure with an empty message. The viewer keeps
  // `awaiting_totp()` true until a result is ok.
  const Case cases[] = {
      {"000000",
       {{"t", "totp_result"}, {"ok", false}, {"message", "That code is not valid."}},
       false,
       "That code is not valid."},
      {"111111", {{"t", "totp_result"}, {"ok", "yes"}}, false, ""},
      {"123456", {{"t", "totp_result"}, {"ok", true}}, true, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    ++n;
    EXPECT_TRUE(viewer->send_totp_code(c.code)) << "allowed before authorization";
    ASSERT_TRUE(rec.wait_for([&] { return rec.count_type("totp_code") == n; }));
    {
      std::lock_guard lock(rec.mutex);
      EXPECT_EQ(rec.to_host.back(), (Json{{"t", "totp_code"}, {"code", c.code}}));
    }
    host_send(c.result);
    ASSERT_TRUE(
        rec.wait_for([&] { return rec.signal_args("totp_result").size() == std::size_t(n); }));
    std::lock_guard lock(rec.mutex);
    EXPECT_EQ(rec.signal_args("totp_result").back(), (QVariantList{c.ok, c.message}));
    EXPECT_EQ(viewer->awaiting_totp(), !c.ok);
    EXPECT_EQ(viewer->last_totp_result(), std::make_pair(c.ok, QString(c.message)));
  }
  host_send(Json{{"t", "authorized"}});
  ASSERT_TRUE(rec.wait_for([&] { return rec.find_signal("authorized").has_value(); }));
  // After authorization, an `fs_error` without a message is reported as "refused", and a print job
  // with an empty name as "document".
  host_send(Json{{"t", "fs_error"}});
  // The print job is waited for and sent after the error, so the error's signal has been recorded
  // by the time it is checked.
  host_send(Json{{"t", "print_job"}, {"name", ""}});
  ASSERT_TRUE(rec.wait_for([&] { return rec.find_signal("print_job").has_value(); }));
  std::lock_guard lock(rec.mutex);
  EXPECT_EQ(rec.find_signal("fs_error")->at(0), "refused");
  EXPECT_EQ(rec.find_signal("print_job")->at(0), "document");
}

// The names of this process's threads, as the kernel knows them.
std::vector<std::string> thread_names() {
  std::vector<std::string> out;
  // Linux lists each thread of the process under /proc/self/task, with its name in `comm`.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name)) out.push_back(name);
  }
  return out;
}

int decode_threads() {
  int n = 0;
  // Counts threads named "qvr-decode", one per live session.
  for (const auto& name : thread_names()) n += name == "qvr-decode";
  return n;
}

// A thread names itself once it runs, and a closed Link is noticed on the
// decode loop's next idle round: both are waited for.
bool decode_threads_become(int wanted) {
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (decode_threads() != wanted && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  return decode_threads() == wanted;
}

TEST_F(ViewerSessionTest, TheDecodeThreadEndsWithTheSession) {
  for (const bool by_peer : {false, true}) {
    SCOPED_TRACE(by_peer ? "the host said bye" : "the viewer closed");
    fresh_case();
    connect();
    authorize();
    // Authorizing starts the session's decode thread, which must then show up by name.
    EXPECT_TRUE(decode_threads_become(1));
    if (by_peer) {
      host_send(Json{{"t", "bye"}, {"reason", "done"}});
      ASSERT_TRUE(rec.wait_for([&] { return rec.find_signal("disconnected").has_value(); }));
      EXPECT_TRUE(decode_threads_become(0));
    } else {
      viewer->close();
      // `close()` must have stopped the decode thread before it returns, so this checks at once. A
      // bye from the host is only waited for.
      EXPECT_EQ(decode_threads(), 0);
    }
  }
}

}  // namespace
}  // namespace qvr
