// quelvar-link: one end of a Link on a UDP socket, for measuring the
// transport between two machines or two processes.
//
//   quelvar-link --port P --peer HOST:PORT --password PW (--initiator | --responder)
//                [--relay HOST:PORT --token HEX32 --role 0|1]
//                [--messages N --size BYTES] [--frames N --frame-size BYTES] [--seconds S]
//
// The responder echoes every reliable message and every frame back on its
// own channel until the initiator says goodbye. The initiator sends the load,
// waits for the echoes, prints the figures and closes.
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "qvr/base/log.h"
#include "qvr/net/protocol.h"
#include "qvr/net/transport.h"

namespace {

using namespace qvr;

// The command line after parsing. A role of -1 means "not given", and parse rejects that when a
// relay is used.
struct Options {
  std::uint16_t port = 0;
  std::optional<Endpoint> peer;
  std::string password;
  std::optional<bool> initiator;
  std::optional<Endpoint> relay;
  std::string token;
  int role = -1;
  long messages = 0;
  long size = 1024;
  long frames = 0;
  long frame_size = 100 * 1024;
  double seconds = 60;
};

// Each pair of hex digits becomes one byte: "0aff" gives 0x0a, 0xff. Odd lengths are refused, and
// empty text gives an empty string.
std::optional<std::string> unhex(const std::string& text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    char* end = nullptr;
    const std::string pair = text.substr(i, 2);
    const long v = std::strtol(pair.c_str(), &end, 16);
    // The pair is rejected if strtol stopped before its end, as it does at a non-hex character.
    if (*end != '\0') return std::nullopt;
    out.push_back(static_cast<char>(v));
  }
  return out;
}

std::optional<Options> parse(int argc, char** argv) {
  Options o;
  // The whole text must be a base-10 number within [low, high]. Empty text is refused explicitly,
  // because strtol would read it as 0.
  auto number = [](const char* text, long low, long high) -> std::optional<long> {
    char* end = nullptr;
    const long v = std::strtol(text, &end, 10);
    if (*text == '\0' || *end != '\0' || v < low || v > high) return std::nullopt;
    return v;
  };
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    // need() consumes the following argument only when there is one, so a flag's value is never
    // itself read as a flag.
    auto need = [&]() -> const char* {
      if (!value) return nullptr;
      ++i;
      return value;
    };
    if (arg == "--initiator") {
      o.initiator = true;
    } else if (arg == "--responder") {
      o.initiator = false;
    } else if (arg == "--port") {
      auto v = need() ? number(value, 0, 65535) : std::nullopt;
      if (!v) return std::nullopt;
      o.port = static_cast<std::uint16_t>(*v);
    } else if (arg == "--peer" || arg == "--relay") {
      auto e = need() ? Endpoint::parse(value) : std::nullopt;
      if (!e) return std::nullopt;
      (arg == "--peer" ? o.peer : o.relay) = e;
    } else if (arg == "--password") {
      if (!need()) return std::nullopt;
      o.password = value;
    } else if (arg == "--token") {
      auto t = need() ? unhex(value) : std::nullopt;
      // The token must decode to exactly 16 bytes, which means 32 hex digits.
      if (!t || t->size() != 16) return std::nullopt;
      o.token = *t;
    } else if (arg == "--role") {
      auto v = need() ? number(value, 0, 1) : std::nullopt;
      if (!v) return std::nullopt;
      o.role = static_cast<int>(*v);
    } else if (arg == "--messages" || arg == "--size" || arg == "--frames" ||
               arg == "--frame-size") {
      // Counts and sizes are capped at 2^40.
      auto v = need() ? number(value, 0, 1L << 40) : std::nullopt;
      if (!v) return std::nullopt;
      (arg == "--messages" ? o.messages
       : arg == "--size"   ? o.size
       : arg == "--frames" ? o.frames
                           : o.frame_size) = *v;
    } else if (arg == "--seconds") {
      char* end = nullptr;
      if (!need()) return std::nullopt;
      o.seconds = std::strtod(value, &end);
      // strtod must consume the whole value, and the time budget must be positive.
      if (*end != '\0' || o.seconds <= 0) return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  // A direction is required, plus a peer or a relay. A relay also needs both a token and a role.
  if (!o.initiator || (!o.peer && !o.relay)) return std::nullopt;
  if (o.relay && (o.token.empty() || o.role < 0)) return std::nullopt;
  return o;
}

std::mutex print_mutex;
// The mutex keeps lines from the Link's callbacks and from main from interleaving.
void say(const std::string& line) {
  std::lock_guard lock(print_mutex);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// User plus system CPU time of the whole process, all threads included.
double cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Incoming messages are compared byte for byte with this string. Both ends build it the same way,
// so the initiator recognises its own goodbye when the responder echoes it.
const std::string GOODBYE = pack_json(Json{{"t", "bye"}, {"reason", "load done"}});

// Shared between the Link's callbacks and the main thread.
struct Run {
  // Guards every field below. Each change is followed by notify_all on cv.
  std::mutex mutex;
  std::condition_variable cv;
  bool failed = false;
  bool connected = false;
  bool closed = false;
  bool goodbye = false;
  long messages_back = 0;
  long bad_messages = 0;
  long frames_back = 0;
  std::uint64_t bytes_back = 0;

  template <class Pred>
  bool wait(Pred pred, double seconds) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, std::chrono::duration<double>(seconds), pred);
  }
};

// Deterministic contents, so the initiator can rebuild any message and compare it with its echo.
// Byte i is index*31 + i truncated to a char: for index 1, byte 2 is 33.
std::string message_body(long index, long size) {
  std::string m(static_cast<std::size_t>(size), '\0');
  for (std::size_t i = 0; i < m.size(); ++i) m[i] = static_cast<char>(index * 31 + i);
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  add_console_sink();
  set_log_level(Level::warning);
  const auto options = parse(argc, argv);
  if (!options) {
    std::fprintf(stderr,
                 "usage: quelvar-link --port P --peer HOST:PORT --password PW "
                 "(--initiator | --responder) [--relay HOST:PORT --token HEX32 --role 0|1] "
                 "[--messages N --size BYTES] [--frames N --frame-size BYTES] [--seconds S]\n");
    return 2;
  }
  const Options& o = *options;
  const bool initiator = *o.initiator;

  UdpSocket sock;
  try {
    sock = UdpSocket::bind("0.0.0.0", o.port);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cannot bind port %u: %s\n", o.port, e.what());
    return 2;
  }
  std::unique_ptr<Encap> encap;
  if (o.relay) {
    // Sent three times, 50 ms apart, because a single UDP datagram may be lost.
    auto relay = std::make_unique<RelayEncap>(*o.relay, o.token, static_cast<std::uint8_t>(o.role));
    // Binds this side's relay slot before anything else is sent.
    for (int i = 0; i < 3; ++i) {
      sock.send_to(*o.relay, relay->header());
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    encap = std::move(relay);
  } else {
    encap = std::make_unique<DirectEncap>(*o.peer);
  }

  Run run;
  // The responder's callbacks reach the Link through this pointer. It is set right after
  // construction and before start().
  Link* link_ptr = nullptr;
  // Keyed by the id send_media returned, holding std::hash of the frame's bytes. Guarded by
  // frames_mutex.
  std::map<std::uint32_t, std::size_t> frames_sent;  // initiator: a hash of each frame sent
  std::mutex frames_mutex;

  LinkCallbacks cb;
  cb.on_state = [&](const std::string& state, const std::string& detail) {
    if (state == "connected") {
      say("connected " + detail);
    } else {
      say(state + ": " + detail);
    }
    std::lock_guard lock(run.mutex);
    if (state == "auth_failed") run.failed = true;
    if (state == "connected") run.connected = true;
    if (state == "closed") run.closed = true;
    run.cv.notify_all();
  };
  if (initiator) {
    cb.on_message = [&](const std::string& m) {
      std::lock_guard lock(run.mutex);
      if (m == GOODBYE) {
        run.goodbye = true;
      } else {
        // Echoes are matched by arrival order: the nth echo is compared with body n, so an echo
        // that arrives out of order counts as damaged.
        const long index = run.messages_back;
        if (m != message_body(index, o.size)) ++run.bad_messages;
        ++run.messages_back;
        run.bytes_back += m.size();
      }
      run.cv.notify_all();
    };
    cb.on_media = [&](std::uint32_t id, const std::string& data) {
      bool good;
      {
        std::lock_guard lock(frames_mutex);
        auto it = frames_sent.find(id);
        // A frame counts only if its id was recorded and its contents hash the same as what was
        // sent.
        good = it != frames_sent.end() && it->second == std::hash<std::string>{}(data);
      }
      std::lock_guard lock(run.mutex);
      if (good) ++run.frames_back;
      run.cv.notify_all();
    };
  } else {
    // Echo everything on the channel it came on.
    cb.on_message = [&](const std::string& m) {
      // The goodbye is echoed as well, which ends the initiator's final wait.
      link_ptr->send_message(m);
      if (m == GOODBYE) {
        std::lock_guard lock(run.mutex);
        run.goodbye = true;
        run.cv.notify_all();
      }
    };
    // Every media kind goes back on the same kind it arrived on.
    cb.on_media = [&](std::uint32_t, const std::string& d) { link_ptr->send_media(d); };
    cb.on_camera = [&](std::uint32_t, const std::string& d) { link_ptr->send_camera(d); };
    cb.on_audio = [&](std::uint32_t, const std::string& d) { link_ptr->send_audio(d); };
  }

  Link link(std::move(sock), std::move(encap), initiator, o.password, cb);
  link_ptr = &link;
  const auto t0 = std::chrono::steady_clock::now();
  link.start();
  const bool up = link.wait_established(HANDSHAKE_TIMEOUT + 1);
  const double handshake =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!up) {
    // The short wait lets the Link report its closing state before the process exits.
    run.wait([&] { return run.closed; }, 2);
    return 1;
  }
  // "connected" is printed on the Link's thread; everything else follows it.
  run.wait([&] { return run.connected || run.closed; }, 5);

  if (!initiator) {
    // Until the initiator says goodbye (and its echo had time to leave), or
    // leaves, or the time is up.
    run.wait([&] { return run.goodbye || run.closed; }, o.seconds);
    if (run.goodbye) {
      // Waits at most 200 × 10 ms = 2 s for the queued echoes to drain.
      for (int i = 0; i < 200 && link.backlog() > 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    link.close("done");
    return 0;
  }

  std::printf("handshake: %.1f ms\n", handshake * 1e3);
  const double cpu0 = cpu_seconds();
  const auto start = std::chrono::steady_clock::now();
  auto elapsed = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  // Messages: keep a bounded queue so a large load never sits in memory whole.
  for (long i = 0; i < o.messages && !link.closed(); ++i) {
    // Once more than 32 messages are queued, polls every 200 µs. It gives up waiting when the link
    // closes or the time budget is spent, and then sends anyway.
    while (link.backlog() > 32 && !link.closed() && elapsed() < o.seconds) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    if (!link.send_message(message_body(i, o.size))) break;
  }
  // Only the time left in the budget is allowed. max() avoids a negative wait if sending already
  // used it all.
  run.wait([&] { return run.messages_back >= o.messages || run.closed; },
           std::max(0.0, o.seconds - elapsed()));
  const double message_time = elapsed();
  if (o.messages > 0) {
    // Rates are taken over the time from the first send to the last echo, so sending time is
    // included.
    std::printf("messages: %ld of %ld echoed (%ld damaged) in %.3f s: %.1f messages/s, %.2f MB/s\n",
                run.messages_back, o.messages, run.bad_messages, message_time,
                static_cast<double>(run.messages_back) / message_time,
                static_cast<double>(run.bytes_back) / message_time / 1e6);
  }
  const auto frames_start = std::chrono::steady_clock::now();
  for (long i = 0; i < o.frames && !link.closed(); ++i) {
    const std::string frame = message_body(i, o.frame_size);
    // The lock is held across send_media and the map insert. on_media takes the same lock, so an
    // echo that arrives immediately cannot look for its id before it is recorded.
    std::lock_guard lock(frames_mutex);  // the echo must find it
    const std::int64_t id = link.send_media(frame);
    // A negative id means the frame was not sent, so there is nothing to match an echo against.
    if (id >= 0) frames_sent[static_cast<std::uint32_t>(id)] = std::hash<std::string>{}(frame);
  }
  if (o.frames > 0) {
    // Frames are unreliable: wait for all, or for a quiet second.
    long seen = -1;
    while (!run.closed && elapsed() < o.seconds) {
      if (run.wait([&] { return run.frames_back >= o.frames || run.frames_back != seen; }, 1.0)) {
        std::lock_guard lock(run.mutex);
        if (run.frames_back >= o.frames) break;
        seen = run.frames_back;
        continue;
      }
      break;
    }
    const double frame_time =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - frames_start).count();
    std::printf("frames: %ld of %ld echoed whole in %.3f s: %.1f frames/s\n", run.frames_back,
                o.frames, frame_time, static_cast<double>(run.frames_back) / frame_time);
  }
  const double cpu = cpu_seconds() - cpu0;
  // Both directions as counted by the Link, over its whole life, not only the measured load.
  const double moved = static_cast<double>(link.bytes_sent() + link.bytes_recv());
  std::printf("retransmissions: %llu\n", static_cast<unsigned long long>(link.retransmissions()));
  std::printf("rtt: %.3f ms\n", link.rtt() * 1e3);
  // Seconds of CPU per gigabyte on the wire: 0.5 s for 250 MB gives 0.5 / 0.25 = 2 s/GB.
  std::printf("cpu: %.3f s for %.1f MB on the wire (%.2f s/GB)\n", cpu, moved / 1e6,
              moved > 0 ? cpu / (moved / 1e9) : 0.0);
  std::fflush(stdout);
  // Goodbye, so the responder stops echoing and leaves too.
  link.send_message(GOODBYE);
  // Waits up to 3 s for the echoed goodbye or for the link to close.
  run.wait([&] { return run.goodbye || run.closed; }, 3);
  link.close("done");
  return 0;
}
