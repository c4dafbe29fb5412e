// The lock-screen worker on a display of its own, with its own X authority
// file (as a display manager's greeter has), driven over its socket the way
// a host session drives it; and the helper service's loop keeping one worker
// on whatever display a scripted login manager puts in front.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include "qvr/base/picture.h"
#include "qvr/desktop/desktopbridge.h"
#include "qvr/media/codec.h"
#include "service/desktop_worker.h"
#include "service/helper_service.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"

// Last: Xlib defines macros (Bool, Status) that other headers refuse.
#include "support/x11_recorder.h"

namespace qvr {
namespace {

using namespace std::chrono_literals;

constexpr int kWidth = 320, kHeight = 240;

// Polls the condition every 20 ms until the timeout, then checks it once more, so a condition that
// turns true just at the deadline still counts as met.
bool wait_until(const std::function<bool()>& condition, std::chrono::seconds timeout = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return condition();
}

// Builds a picture of known pixels: channel 0 ramps with x (0 at x=0, 254 at x=319 for width 320),
// channel 1 ramps with y, and channel 2 alternates 30 and 200 in bands 16 columns wide, so a
// shifted or swapped image cannot match.
Picture stripes(int width, int height) {
  Picture p(width, height);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      std::uint8_t* px = p.row(y) + 3 * x;
      px[0] = static_cast<std::uint8_t>(x * 255 / width);
      px[1] = static_cast<std::uint8_t>(y * 255 / height);
      px[2] = (x / 16) % 2 ? 200 : 30;
    }
  return p;
}

// Each test gets its own temporary directory, a host display, a greeter display guarded by an
// authority file, and a socket path; the worker is started only when a test asks for it.
class WorkerTest : public ::testing::Test {
 protected:
  static std::string authority_file(const test::TempDir& dir) {
    const std::string path = (dir / "greeter.auth").string();
    test::write_x_authority(path);
    // The authority path is also exported into the test's own environment, so the test's own
    // connections to the greeter display find the same file.
    setenv("XAUTHORITY", path.c_str(), 1);
    return path;
  }

  // Runs the worker binary against the greeter display, then waits for its listening message
  // before any client connects; on failure the worker's stderr is shown.
  void start_worker() {
    worker_ = std::make_unique<test::BackgroundProcess>(
        test::quelvar_binary(), std::vector<std::string>{"--worker", "--socket", socket_},
        std::map<std::string, std::string>{{"DISPLAY", greeter_.display()},
                                           {"XAUTHORITY", authority_}});
    ASSERT_TRUE(worker_->wait_for_stderr("desktop worker listening on"))
        << worker_->stderr_text();
  }

  // A raw connection, for what the bridge itself would never send.
  int connect_raw() {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address was zero-filled and at most size minus one bytes are copied, so an overlong path
    // is cut but stays terminated.
    std::strncpy(address.sun_path, socket_.c_str(), sizeof(address.sun_path) - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }

  test::TempDir dir_;
  // Members are built in declaration order: the directory must exist before the authority file is
  // written into it, and the file must exist before the greeter server is started with it.
  std::string authority_ = authority_file(dir_);
  // The host display is 640 pixels wide and has no authority file; the service test moves the
  // worker here and expects that width.
  test::Xvfb host_{test::XvfbOptions{640, 480, 24, {}}};
  test::Xvfb greeter_{test::XvfbOptions{kWidth, kHeight, 24, {"-auth", authority_}}};
  std::string socket_ = (dir_ / "desktop.sock").string();
  std::unique_ptr<test::BackgroundProcess> worker_;
};

TEST_F(WorkerTest, FramesShowTheDisplayInFrontAndInputArrivesThere) {
  const Picture drawn = stripes(kWidth, kHeight);
  test::draw_on_root(greeter_.display(), 0, 0, drawn);
  start_worker();
  DesktopBridge bridge(socket_);
  ASSERT_TRUE(bridge.available()) << bridge.last_error();
  EXPECT_EQ(bridge.state()["desktop"], "Default");

  auto raw = bridge.frame(0, 80, "raw");
  ASSERT_TRUE(raw);
  ASSERT_EQ(raw->reply["width"], kWidth);
  ASSERT_EQ(raw->reply["height"], kHeight);
  ASSERT_EQ(raw->reply["format"], "bgra");
  // Four bytes per pixel: 320 × 240 × 4 = 307,200 bytes.
  ASSERT_EQ(raw->payload.size(), std::size_t{kWidth * kHeight * 4});
  // Only the first three bytes of each pixel are compared; the fourth byte is not checked.
  int differing = 0;
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x)
      for (int c = 0; c < 3; ++c)
        differing += raw->payload[(y * kWidth + x) * 4 + c] != drawn.row(y)[3 * x + c];
  EXPECT_EQ(differing, 0) << "raw frames are the display's own pixels";
  EXPECT_FALSE(bridge.frame(0, 80, "raw")) << "an unchanged display sends nothing";

  // Same display, same connection, but a new format, so a picture is sent again.
  auto jpeg = bridge.frame(0, 80, "jpeg");
  ASSERT_TRUE(jpeg) << "another format is another picture for this connection";
  const auto decoded = jpeg_decode(ByteSpan(jpeg->payload.data(), jpeg->payload.size()));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->width, kWidth);
  // JPEG is lossy, so a tolerance of 24 is allowed; at (200, 100) channel 2 is 30, since 200 / 16
  // = 12 is even.
  EXPECT_NEAR(decoded->row(100)[3 * 200 + 2], drawn.row(100)[3 * 200 + 2], 24);

  {
    // Scoped so this second connection closes before input is tested.
    DesktopBridge second(socket_);
    EXPECT_TRUE(second.frame(0, 80, "raw")) << "a new connection gets the picture first";
  }

  test::RecordingWindow window(greeter_.display());
  test::Probe probe(greeter_.display());
  // Coordinates are fractions of the display: 0.25 × 320 = 80 and 0.75 × 240 = 180, checked below
  // within one pixel.
  bridge.send_input(Json::array({Json{{"kind", "mouse"}, {"action", "move"}, {"nx", 0.25},
                                      {"ny", 0.75}}}),
                    0);
  std::pair<int, int> at;
  EXPECT_TRUE(wait_until([&] {
    at = probe.pointer();
    return std::abs(at.first - kWidth / 4) <= 1 && std::abs(at.second - kHeight * 3 / 4) <= 1;
  })) << at.first << "," << at.second;
  // A press and then a release of the same key; the recording window must end up holding exactly
  // "a".
  bridge.send_input(Json::array({Json{{"kind", "key"}, {"vk", 0x41}, {"scan", 0x1E}},
                                 Json{{"kind", "key"}, {"vk", 0x41}, {"scan", 0x1E}, {"down", false}}}),
                    0);
  EXPECT_TRUE(wait_until([&] { return window.text() == "a"; })) << window.describe();
}

// Each table entry with an error string must throw exactly that message; an entry with a null
// error must be accepted. After either outcome the same bridge must still answer.
TEST_F(WorkerTest, MalformedRequestsAreRefusedWithoutHarmingTheNext) {
  start_worker();
  DesktopBridge bridge(socket_);
  // Refused with a reply; the same connection answers the next request.
  struct Refused {
    Json request;
    const char* error;
  } refused[] = {
      {{{"op", "format_disk"}}, "unknown request 'format_disk'"},
      {{{"op", 7}}, "unknown request ''"},
      {{{"op", "frame"}, {"monitor", 64}}, "no such monitor"},
      {{{"op", "frame"}, {"monitor", -1}}, "no such monitor"},
      {{{"op", "frame"}, {"monitor", "0"}}, "no such monitor"},
      {{{"op", "frame"}, {"quality", "high"}}, "the picture quality must be a number from 0 to 100"},
      {{{"op", "frame"}, {"format", "png"}}, "unknown picture format"},
      {{{"op", "input"}, {"events", Json::array()}}, nullptr},
      {{{"op", "input"}, {"events", "keys"}}, ERROR_MALFORMED_BATCH},
      {{{"op", "input"}, {"events", Json::array({{{"kind", "key"}, {"vk", 300}}})}},
       ERROR_MALFORMED_BATCH},
      {{{"op", "input"}, {"events", Json::array({{{"kind", "key"}, {"vk", 65}, {"char", std::string(65, 'x')}}})}},
       ERROR_MALFORMED_BATCH},
      {{{"op", "input"}, {"events", Json::array({{{"kind", "mouse"}, {"nx", 2.5}}})}},
       ERROR_MALFORMED_BATCH},
      {{{"op", "input"}, {"events", Json::array({{{"kind", "mouse"}, {"action", "explode"}}})}},
       ERROR_MALFORMED_BATCH},
      {{{"op", "input"}, {"events", Json::array({1, 2})}}, ERROR_MALFORMED_BATCH},
      {{{"op", "input"}, {"monitor", 99}}, "no such monitor"},
  };
  Json too_many = Json::array();
  // The loop bound `<=` gives one event more than MAX_EVENTS, just over the limit.
  for (int i = 0; i <= MAX_EVENTS; ++i) too_many.push_back({{"kind", "release_all"}});
  try {
    bridge.request({{"op", "input"}, {"events", too_many}});
    ADD_FAILURE() << "257 events were taken";
  } catch (const BridgeError& e) {
    EXPECT_STREQ(e.what(), ERROR_MALFORMED_BATCH);
  }
  for (const auto& c : refused) {
    try {
      bridge.request(c.request);
      EXPECT_EQ(c.error, nullptr) << c.request.dump();
    } catch (const BridgeError& e) {
      ASSERT_NE(c.error, nullptr) << c.request.dump() << ": " << e.what();
      EXPECT_EQ(std::string(e.what()), c.error) << c.request.dump();
    }
    EXPECT_TRUE(bridge.available()) << "after " << c.request.dump();
  }

  // Broken framing ends that connection only.
  const std::string broken[] = {
      std::string("\x00\x10\x00\x01", 4),          // 1,048,577 bytes announced
      std::string("\x00\x00\x00\x03xyz", 7),       // not JSON
      std::string("\x00\x00\x00\x02[]", 6),        // not an object
      std::string("\x00\x00\x00\x05{\"op\"", 9),  // cut short
  };
  // Each framing fault uses its own raw connection, and a fresh bridge afterwards proves the
  // worker still serves others.
  for (const std::string& bytes : broken) {
    const int fd = connect_raw();
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    // Closing the write side gives the worker end-of-file, so the cut-short message cannot leave
    // it waiting for more bytes.
    shutdown(fd, SHUT_WR);
    char reply[16];
    // A read of 0 means the worker closed the connection without writing anything back.
    EXPECT_EQ(read(fd, reply, sizeof reply), 0) << "closed without a reply";
    close(fd);
    DesktopBridge next(socket_);
    EXPECT_TRUE(next.available()) << next.last_error();
  }
}

TEST_F(WorkerTest, APeerOfAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  start_worker();
  // The socket's own mode keeps strangers out; opened up by mistake, the
  // worker's check of its peer must still do it.
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(socket_.c_str(), 0666), 0);
  // A child that becomes "nobody" and asks for the state.
  const pid_t child = fork();
  if (child == 0) {
    // Supplementary groups and the gid are dropped while still root; once setuid succeeds, setgid
    // would no longer be permitted.
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
    DesktopBridge bridge(socket_);
    try {
      bridge.state();
      _exit(1);  // answered: not refused
    } catch (const BridgeError& e) {
      // Exit 0 only when the refusal text mentions "may not use"; the parent decodes the codes
      // below.
      _exit(std::string(e.what()).find("may not use") != std::string::npos ? 0 : 2);
    }
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: answered, 2: refused another way, 10: no setuid";
  // The worker must also log the refused uid.
  EXPECT_TRUE(worker_->wait_for_stderr("refused a connection from uid 65534"));
  EXPECT_TRUE(DesktopBridge(socket_).available()) << "root still gets in";
  // The peer check is exercised directly as well: uid 0 is accepted, while uid 65534 with a group
  // that does not exist is rejected.
  EXPECT_TRUE(service::peer_allowed(0, 0, "quelvar"));
  EXPECT_FALSE(service::peer_allowed(65534, 65534, "no-such-group-here"));
}

// The login manager's answer, set by the test.
class ScriptedSeat : public platform::ActiveDisplaySource {
 public:
  // Locked because the service loop calls this from its own thread while the test thread changes
  // the answer through set.
  std::optional<platform::ActiveDisplay> active() override {
    std::lock_guard lock(mutex_);
    return active_;
  }
  void set(std::optional<platform::ActiveDisplay> active) {
    std::lock_guard lock(mutex_);
    active_ = std::move(active);
  }

 private:
  std::mutex mutex_;
  std::optional<platform::ActiveDisplay> active_;
};

// A scripted seat drives the service loop through four steps: greeter in front, worker crash,
// switch to the host display, and nobody in front. Each step is checked through the socket and the
// launcher's pid.
TEST_F(WorkerTest, TheServiceKeepsOneWorkerOnTheDisplayInFront) {
  ScriptedSeat seat;
  seat.set(platform::ActiveDisplay{"c1", greeter_.display(), authority_, true});
  std::vector<std::string> command = service::worker_command(socket_);
  // The launched command uses the binary under test.
  command[0] = test::quelvar_binary();
  service::WorkerLauncher launcher(command);
  std::atomic<bool> stop{false};
  // The loop runs until the stop flag is set; the flag is read through the predicate on each check
  // the loop makes.
  std::thread loop([&] { service::run_forever(seat, launcher, [&] { return stop.load(); }); });

  // Each call opens a new connection, so it always gets a first picture. No frame, or any bridge
  // error while a worker is starting or absent, counts as width 0.
  const auto frame_width = [&]() -> int {
    DesktopBridge bridge(socket_);
    try {
      auto frame = bridge.frame(0, 70, "raw");
      return frame ? frame->reply["width"].get<int>() : 0;
    } catch (const BridgeError&) {
      return 0;
    }
  };
  EXPECT_TRUE(wait_until([&] { return frame_width() == kWidth; }));
  EXPECT_EQ(DesktopBridge(socket_).state()["desktop"], "greeter");

  const pid_t first = launcher.pid();
  ASSERT_GT(first, 0);
  // After a hard kill, the launcher must start a worker with a different pid, and that worker must
  // serve frames again.
  kill(first, SIGKILL);
  EXPECT_TRUE(wait_until([&] { return launcher.pid() > 0 && launcher.pid() != first; }));
  EXPECT_TRUE(wait_until([&] { return frame_width() == kWidth; })) << "restarted after a crash";

  const pid_t second = launcher.pid();
  // Another display, with no authority file, is now in front; the width of 640 shows the new
  // worker is on the host display.
  seat.set(platform::ActiveDisplay{"c2", host_.display(), "", false});
  EXPECT_TRUE(wait_until([&] { return frame_width() == 640; })) << "moved to the other display";
  EXPECT_NE(launcher.pid(), second);
  // Signal 0 only tests whether the process exists; -1 means the old worker was ended and reaped,
  // not left as a zombie.
  EXPECT_EQ(kill(second, 0), -1) << "the old worker is gone";

  // With no display in front, the launcher must report no worker (pid zero or below).
  seat.set(std::nullopt);
  EXPECT_TRUE(wait_until([&] { return launcher.pid() <= 0; })) << "nobody in front, no worker";

  seat.set(platform::ActiveDisplay{"c2", host_.display(), "", false});
  EXPECT_TRUE(wait_until([&] { return launcher.pid() > 0; }));
  const pid_t last = launcher.pid();
  // Stopping the loop must end the last worker too; afterwards the launcher reports -1 and the pid
  // no longer exists.
  stop = true;
  loop.join();
  EXPECT_EQ(launcher.pid(), -1);
  EXPECT_EQ(kill(last, 0), -1) << "the worker ends with the service";
}

}  // namespace
}  // namespace qvr
