#include "service/desktop_worker.h"

#include <errno.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <list>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "qvr/base/json.h"
#include "qvr/base/log.h"
#include "qvr/base/options.h"
#include "qvr/base/threads.h"
#include "qvr/desktop/desktopbridge.h"
#include "qvr/desktop/inputinject.h"
#include "qvr/desktop/lockstate.h"
#include "qvr/media/capture.h"
#include "qvr/media/codec.h"

namespace qvr::service {
namespace {

const Logger logger("qvr.worker");

// How often a waiting thread looks at the stop flag.
constexpr int STOP_POLL_MS = 250;

std::optional<gid_t> group_id(const std::string& name) {
  std::vector<char> buffer(16384);
  group entry{};
  group* found = nullptr;
  if (getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
    return std::nullopt;
  return found->gr_gid;
}

// A request's field as an integer within [low, high]; `fallback` when absent
// or null; none when it is anything else.
std::optional<long long> int_field(const Json& message, const char* key, long long fallback,
                                   long long low, long long high) {
  const auto it = message.find(key);
  if (it == message.end() || it->is_null()) return fallback;
  if (!it->is_number_integer() && !it->is_number_unsigned()) return std::nullopt;
  const long long value = it->is_number_unsigned()
                              ? static_cast<long long>(std::min<std::uint64_t>(
                                    it->get<std::uint64_t>(), std::uint64_t{1} << 62))
                              : it->get<long long>();
  if (value < low || value > high) return std::nullopt;
  return value;
}

// One checked input event, ready for the injector.
struct Event {
  enum Kind { mouse, key, release_all } kind = mouse;
  std::string action = "move";
  std::optional<double> nx, ny;
  std::string button = "left";
  long long delta = 0;
  bool horizontal = false;
  int vk = 0, scan = 0;
  bool down = true;
  std::string text;
};

std::optional<double> fraction(const Json& event, const char* key, bool& ok) {
  const auto it = event.find(key);
  if (it == event.end() || it->is_null()) return std::nullopt;
  if (!it->is_number() || !(it->get<double>() >= 0.0 && it->get<double>() <= 1.0)) ok = false;
  return ok ? std::optional<double>(it->get<double>()) : std::nullopt;
}

template <typename T>
bool optional_field(const Json& event, const char* key, T& out) {
  const auto it = event.find(key);
  if (it == event.end() || it->is_null()) return true;
  if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) return false;
  } else {
    if (!it->is_string() || it->get_ref<const std::string&>().size() > 64) return false;
  }
  out = it->get<T>();
  return true;
}

// The batch, or none when any event is malformed: then nothing is injected.
std::optional<std::vector<Event>> check_batch(const Json& request) {
  const auto it = request.find("events");
  if (it == request.end() || it->is_null()) return std::vector<Event>{};
  if (!it->is_array() || it->size() > static_cast<std::size_t>(MAX_EVENTS)) return std::nullopt;
  std::vector<Event> batch;
  for (const Json& e : *it) {
    if (!e.is_object()) return std::nullopt;
    const auto kind = e.find("kind");
    if (kind == e.end() || !kind->is_string()) return std::nullopt;
    Event event;
    bool ok = true;
    if (*kind == "mouse") {
      ok = optional_field(e, "action", event.action) && optional_field(e, "button", event.button) &&
           optional_field(e, "horizontal", event.horizontal);
      event.nx = fraction(e, "nx", ok);
      event.ny = fraction(e, "ny", ok);
      const auto delta = int_field(e, "delta", 0, -1'000'000, 1'000'000);
      ok = ok && delta && (event.action == "move" || event.action == "down" ||
                           event.action == "up" || event.action == "wheel");
      event.delta = delta.value_or(0);
    } else if (*kind == "key") {
      event.kind = Event::key;
      const auto vk = int_field(e, "vk", 0, 0, 255);
      const auto scan = int_field(e, "scan", 0, 0, 0xE1FF);
      ok = vk && scan && optional_field(e, "down", event.down) &&
           optional_field(e, "char", event.text);
      event.vk = static_cast<int>(vk.value_or(0));
      event.scan = static_cast<int>(scan.value_or(0));
    } else if (*kind == "release_all") {
      event.kind = Event::release_all;
    } else {
      continue;  // a kind this worker does not know is passed over
    }
    if (!ok) return std::nullopt;
    batch.push_back(std::move(event));
  }
  return batch;
}

std::string error_message(const std::string& text) { return frame_message(Json{{"error", text}}); }

std::atomic<bool> g_stop{false};

void on_stop_signal(int) { g_stop = true; }

}  // namespace

bool peer_allowed(uid_t uid, gid_t gid, const std::string& group_name) {
  if (uid == 0 || uid == geteuid()) return true;
  const auto group = group_id(group_name);
  if (!group) return false;
  if (gid == *group) return true;
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return false;
  int count = 64;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  if (getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) < 0) {
    groups.resize(static_cast<std::size_t>(count));
    if (getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) < 0) return false;
  }
  groups.resize(static_cast<std::size_t>(count));
  return std::find(groups.begin(), groups.end(), *group) != groups.end();
}

struct DesktopWorker::Impl {
  WorkerOptions options;
  int listen_fd = -1;

  // The display: one capture, one injector, one request at a time.
  std::mutex desktop_mutex;
  std::unique_ptr<ScreenCapture> capture;
  int capture_monitor = -1;
  // Counts the pictures the capture has taken, so each connection can tell
  // whether the latest is one it was already sent.
  std::uint64_t generation = 0;
  InputInjector injector;
  DesktopLock lock{{}, platform::open_grab_lock_source};

  struct Client {
    int fd = -1;
    std::thread thread;
    std::atomic<bool> done{false};
  };
  std::mutex clients_mutex;
  std::list<Client> clients;

  // What one connection was sent last.
  struct Seen {
    std::uint64_t generation = 0;
    int monitor = -1;
    std::string format;
  };

  std::string desktop_name() {
    if (!options.desktop.empty()) return options.desktop;
    return lock.state().locked ? DESKTOP_LOCKER : DESKTOP_DEFAULT;
  }

  Json state_reply() {
    const std::string name = desktop_name();
    return Json{{"desktop", name}, {"locked", is_locked_desktop(name)}};
  }

  // The whole framed reply: a raw picture goes from the capture straight
  // into the message, one copy of up to a whole screen rather than two.
  std::string frame(const Json& request, Seen& seen) {
    const auto monitor = int_field(request, "monitor", 0, 0, MAX_MONITOR_NUMBER);
    if (!monitor) return error_message("no such monitor");
    auto quality = int_field(request, "quality", 70, 0, 100);
    if (!quality) return error_message("the picture quality must be a number from 0 to 100");
    if (*quality == 0) quality = 70;
    const int q = static_cast<int>(std::clamp<long long>(*quality, 20, 95));
    std::string format = "jpeg";
    if (!optional_field(request, "format", format) || (format != "jpeg" && format != "raw"))
      return error_message("unknown picture format");

    const Picture* picture = nullptr;
    try {
      if (!capture || capture_monitor != *monitor) {
        if (capture) capture->close();
        capture.reset();
        capture = std::make_unique<ScreenCapture>(static_cast<int>(*monitor));
        capture_monitor = static_cast<int>(*monitor);
      }
      if (capture->grab_frame()) ++generation;
      picture = capture->frame();
    } catch (const std::exception&) {
      logger.exception(Level::warning, std::current_exception(), "the desktop could not be captured");
      if (capture) capture->close();
      capture.reset();
      return error_message(ERROR_NO_CAPTURE);
    }
    if (picture == nullptr) return error_message(ERROR_NO_CAPTURE);
    Json reply{{"desktop", desktop_name()}};
    if (seen.generation == generation && seen.monitor == *monitor && seen.format == format) {
      reply["unchanged"] = true;
      reply["bytes"] = 0;
      return frame_message(reply);
    }
    Bytes jpeg;
    std::string_view payload;
    if (format == "raw") {
      payload = std::string_view(reinterpret_cast<const char*>(picture->pixels.data()),
                                 picture->pixels.size());
      reply["format"] = picture->format == PixelFormat::bgra ? "bgra" : "bgr24";
    } else {
      try {
        jpeg = jpeg_encode(as_bgr(*picture), q);
        payload = std::string_view(reinterpret_cast<const char*>(jpeg.data()), jpeg.size());
      } catch (const std::exception&) {
        logger.exception(Level::warning, std::current_exception(), "JPEG encoding failed");
        return error_message(ERROR_NO_CAPTURE);
      }
      reply["format"] = "jpeg";
    }
    reply["width"] = picture->width;
    reply["height"] = picture->height;
    reply["bytes"] = payload.size();
    seen = Seen{generation, static_cast<int>(*monitor), format};
    return frame_message(reply, payload);
  }

  Json input(const Json& request) {
    const auto monitor = int_field(request, "monitor", 0, 0, MAX_MONITOR_NUMBER);
    if (!monitor) return Json{{"error", "no such monitor"}};
    const auto batch = check_batch(request);
    if (!batch) return Json{{"error", ERROR_MALFORMED_BATCH}};
    const std::vector<Monitor> monitors = list_monitors();
    if (!monitors.empty())
      injector.set_monitor(pick_monitor(monitors, static_cast<int>(*monitor)));
    for (const Event& e : *batch) {
      switch (e.kind) {
        case Event::mouse:
          injector.mouse(e.action, e.nx, e.ny, e.button, e.delta, e.horizontal);
          break;
        case Event::key:
          injector.key(e.vk, e.scan, e.down, e.text);
          break;
        case Event::release_all:
          injector.release_all();
          break;
      }
    }
    return Json{{"desktop", desktop_name()}, {"ok", true}};
  }

  // The framed reply to one request.
  std::string handle(const Json& request, Seen& seen) {
    const auto op = request.find("op");
    const std::string name = op != request.end() && op->is_string() ? op->get<std::string>() : "";
    std::lock_guard lock(desktop_mutex);
    if (name == "state") return frame_message(state_reply());
    if (name == "frame") return frame(request, seen);
    if (name == "input") return frame_message(input(request));
    return error_message("unknown request '" + name.substr(0, 64) + "'");
  }

  // Waits for the next request's first byte, looking at the stop flag.
  static bool wait_readable(int fd, const std::atomic<bool>& stop) {
    while (!stop) {
      pollfd p{fd, POLLIN, 0};
      const int n = ::poll(&p, 1, STOP_POLL_MS);
      if (n > 0) return true;
      if (n < 0 && errno != EINTR) return false;
    }
    return false;
  }

  void serve_client(int fd, const std::atomic<bool>& stop) {
    Seen seen;
    while (wait_readable(fd, stop)) {
      unsigned char head[4];
      if (!read_exact(fd, head, sizeof head, BRIDGE_TIMEOUT_MS)) break;
      const std::uint32_t length = (std::uint32_t{head[0]} << 24) | (std::uint32_t{head[1]} << 16) |
                                   (std::uint32_t{head[2]} << 8) | std::uint32_t{head[3]};
      if (length > MAX_REQUEST) {
        logger.warning("a client sent a request of %u bytes; connection closed", length);
        break;
      }
      std::string body(length, '\0');
      if (!read_exact(fd, body.data(), length, BRIDGE_TIMEOUT_MS)) break;
      const auto request = parse_json(body);
      if (!request || !request->is_object()) {
        logger.warning("a client sent a request that is not a JSON object; connection closed");
        break;
      }
      if (!write_all(fd, handle(*request, seen), BRIDGE_TIMEOUT_MS)) break;
    }
    // Nothing a client held down outlives it.
    std::lock_guard lock(desktop_mutex);
    injector.release_all();
  }

  void reap(bool all) {
    std::lock_guard lock(clients_mutex);
    for (auto it = clients.begin(); it != clients.end();) {
      if (all) ::shutdown(it->fd, SHUT_RDWR);
      if (all || it->done) {
        join_thread(it->thread);
        ::close(it->fd);
        it = clients.erase(it);
      } else {
        ++it;
      }
    }
  }

  void accept_one(const std::atomic<bool>& stop) {
    const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    ucred peer{};
    socklen_t size = sizeof peer;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
      ::close(fd);
      return;
    }
    if (!options.open && !peer_allowed(peer.uid, peer.gid, HELPER_GROUP)) {
      logger.warning("refused a connection from uid %u: not root and not in the %s group",
                     static_cast<unsigned>(peer.uid), HELPER_GROUP);
      write_all(fd, frame_message(Json{{"error", "this user may not use the desktop helper"}}),
                100);
      ::close(fd);
      return;
    }
    std::lock_guard lock(clients_mutex);
    if (clients.size() >= static_cast<std::size_t>(MAX_WORKER_CLIENTS)) {
      logger.warning("too many clients; connection from uid %u closed",
                     static_cast<unsigned>(peer.uid));
      ::close(fd);
      return;
    }
    logger.debug("client connected (uid %u, pid %d)", static_cast<unsigned>(peer.uid), peer.pid);
    Client& client = clients.emplace_back();
    client.fd = fd;
    client.thread = start_thread("qvr-worker-client", [this, &client, &stop] {
      serve_client(client.fd, stop);
      client.done = true;
    });
  }
};

DesktopWorker::DesktopWorker(WorkerOptions options) : impl_(std::make_unique<Impl>()) {
  if (options.socket.empty()) options.socket = desktop_socket_path();
  impl_->options = std::move(options);
}

DesktopWorker::~DesktopWorker() {
  impl_->reap(true);
  if (impl_->listen_fd >= 0) {
    ::close(impl_->listen_fd);
    ::unlink(impl_->options.socket.c_str());
  }
  std::lock_guard lock(impl_->desktop_mutex);
  if (impl_->capture) impl_->capture->close();
}

void DesktopWorker::listen() {
  const std::string& path = impl_->options.socket;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof(address.sun_path))
    throw std::runtime_error("socket path too long: " + path);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  std::error_code ignored;
  if (!folder.empty() && !std::filesystem::exists(folder)) {
    std::filesystem::create_directories(folder, ignored);
    ::chmod(folder.c_str(), 0755);
  }
  // A socket left by an earlier worker is replaced; anything else is not ours.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) throw std::runtime_error(path + " exists and is not a socket");
    ::unlink(path.c_str());
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  // Born owner-only; opened to the group once its owner is set.
  const mode_t old_mask = ::umask(0177);
  const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  ::umask(old_mask);
  if (bound != 0 || ::listen(fd, 8) != 0) {
    const int error = errno;
    ::close(fd);
    throw std::runtime_error("cannot listen on " + path + ": " + std::strerror(error));
  }
  impl_->listen_fd = fd;
  if (impl_->options.open) {
    ::chmod(path.c_str(), 0666);
  } else if (const auto group = group_id(HELPER_GROUP)) {
    if (::chown(path.c_str(), geteuid(), *group) == 0) ::chmod(path.c_str(), 0660);
  }
  logger.info("desktop worker listening on %s", path.c_str());
}

void DesktopWorker::serve_forever(const std::atomic<bool>& stop) {
  while (!stop) {
    pollfd p{impl_->listen_fd, POLLIN, 0};
    const int n = ::poll(&p, 1, STOP_POLL_MS);
    if (n > 0) impl_->accept_one(stop);
    impl_->reap(false);
  }
  impl_->reap(true);
}

namespace {

const OptionSpec WORKER_OPTIONS[] = {
    {"--socket", nullptr, "PATH", "the socket to serve (default /run/quelvar/desktop.sock)"},
    {"--open", nullptr, nullptr, "no peer check - for local testing only"},
    {"--desktop", nullptr, "NAME", "what the display in front is (\"greeter\")"},
    {"--verbose", "-v", nullptr, nullptr},
};
const OptionParser WORKER_PARSER("quelvar --worker", "Quelvar lock-screen worker", WORKER_OPTIONS);

}  // namespace

int worker_main(const std::vector<std::string>& args) {
  WorkerOptions options;
  const OptionsEnd end =
      WORKER_PARSER.parse(args, [&](const std::string& name, const std::string& value) {
        if (name == "--socket") options.socket = value;
        if (name == "--open") options.open = true;
        if (name == "--desktop") options.desktop = value.substr(0, 64);
        return std::string();
      });
  if (!end.proceed) {
    std::fputs(end.output.c_str(), end.exit_code == 0 ? stdout : stderr);
    return end.exit_code;
  }
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);
  try {
    DesktopWorker worker(options);
    worker.listen();
    worker.serve_forever(g_stop);
  } catch (const std::exception& e) {
    logger.error("the desktop worker cannot serve: %s", e.what());
    return 1;
  }
  logger.info("desktop worker stopped");
  return 0;
}

}  // namespace qvr::service
