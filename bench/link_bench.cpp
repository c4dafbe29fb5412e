// Transport throughput on loopback, beside the machine's own limits measured
// in the same run: AES-256-GCM sealing of full records on one core and UDP
// datagrams through the loopback device.
//
//   link_bench [seconds-per-figure]   (default 2)
#include <dirent.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qvr/base/log.h"
#include "qvr/base/threads.h"
#include "qvr/net/crypto.h"
#include "qvr/net/transport.h"
#include "support/impairment_relay.h"

namespace {

using namespace qvr;
using Clock = std::chrono::steady_clock;

// Elapsed seconds on the steady clock; serves both as the loop test in every timed figure and as
// the divisor that turns counts into rates.
double since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

double cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  // Seconds and microseconds are summed separately, so the microsecond sum may exceed one million;
  // dividing by 1e6 still yields the correct total.
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// The threads of this process, to tell one end's CPU from the other's.
std::set<pid_t> tasks() {
  std::set<pid_t> ids;
  // Each entry of /proc/self/task is named by a thread id; "." and ".." are skipped. If the
  // directory cannot be opened, the set is empty.
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') ids.insert(static_cast<pid_t>(std::atol(e->d_name)));
    }
    closedir(d);
  }
  return ids;
}

// User and system CPU seconds of one thread.
double task_cpu(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // The command name in parentheses may contain spaces or ')', so parsing starts after the last
  // ')'. An unreadable file gives empty text and a result of 0.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  // Skipping ") " makes the first token field 3, so fields 14 and 15 of the stat line, user and
  // system time in clock ticks, land at i == 14 and 15.
  std::istringstream fields(text.substr(close + 2));
  std::string f;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14 || i == 15) ticks += std::atof(f.c_str());
  }
  // Ticks become seconds by dividing by the kernel's ticks per second.
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double tasks_cpu(const std::set<pid_t>& ids) {
  double total = 0;
  for (pid_t id : ids) total += task_cpu(id);
  return total;
}

void row(const char* what, double value, const char* unit, const std::string& note = "") {
  std::printf("| %-48s | %12.1f | %-10s | %s\n", what, value, unit, note.c_str());
  // Flushing prints each row as soon as its figure finishes, since the whole run can take many
  // seconds.
  std::fflush(stdout);
}

// Records of a full fragment sealed per second on this core.
double seal_rate(double seconds) {
  RecordCrypto rc(random_nonce(32), random_nonce(32));
  const std::string frame(FRAGMENT_HEADER_LEN + FRAG_PAYLOAD, 'x');
  std::string out;
  long n = 0;
  const auto t0 = Clock::now();
  while (since(t0) < seconds) {
    // The clock is read only once per 1000 seals. The loop can overrun by one batch, which
    // dividing by the real elapsed time accounts for.
    for (int i = 0; i < 1000; ++i) {
      // The same buffer is reused, so each seal pays only for sealing, not for a fresh allocation.
      out.clear();
      rc.seal_into(out, frame);
    }
    n += 1000;
  }
  return static_cast<double>(n) / since(t0);
}

// Full-size datagrams one sender thread gets through loopback to one
// receiver thread per second, both batching system calls as the Link does.
double udp_rate(double seconds) {
  UdpSocket rx = UdpSocket::bind(), tx = UdpSocket::bind();
  raise_socket_buffers(rx.fd());
  raise_socket_buffers(tx.fd());
  const Endpoint to = rx.local_endpoint();
  // A 200 ms receive time-out makes recvmmsg return periodically, so the receiver sees stop even
  // when no datagrams arrive.
  timeval tv{0, 200000};
  setsockopt(rx.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::atomic<bool> stop{false};
  std::atomic<long> received{0};
  std::thread receiver = start_thread("qvr-bench-rx", [&] {
    std::vector<std::string> bufs(32, std::string(2048, '\0'));
    mmsghdr msgs[32];
    iovec iov[32];
    while (!stop) {
      // The headers are rebuilt on every pass because recvmmsg writes its results into them.
      for (int k = 0; k < 32; ++k) {
        iov[k] = {bufs[k].data(), bufs[k].size()};
        msgs[k] = mmsghdr{};
        msgs[k].msg_hdr.msg_iov = &iov[k];
        msgs[k].msg_hdr.msg_iovlen = 1;
      }
      // MSG_WAITFORONE blocks for the first datagram, then takes up to 31 more that are already
      // queued without waiting.
      const int n = recvmmsg(rx.fd(), msgs, 32, MSG_WAITFORONE, nullptr);
      if (n > 0) received += n;
    }
  });
  const std::string datagram(1234, 'd');
  const sockaddr_in sa = to.to_sockaddr();
  mmsghdr msgs[64];
  iovec iov[64];
  // All 64 entries share the one datagram and destination, so each sendmmsg call offers 64
  // datagrams.
  for (int k = 0; k < 64; ++k) {
    iov[k] = {const_cast<char*>(datagram.data()), datagram.size()};
    msgs[k] = mmsghdr{};
    msgs[k].msg_hdr.msg_name = const_cast<sockaddr_in*>(&sa);
    msgs[k].msg_hdr.msg_namelen = sizeof sa;
    msgs[k].msg_hdr.msg_iov = &iov[k];
    msgs[k].msg_hdr.msg_iovlen = 1;
  }
  const auto t0 = Clock::now();
  const long start = received;
  while (since(t0) < seconds) sendmmsg(tx.fd(), msgs, 64, 0);
  const double elapsed = since(t0);
  // Only datagrams received before sending stops are counted; those dropped by a full buffer or
  // still in flight are not, so the figure is a delivered rate.
  const long got = received - start;
  stop = true;
  join_thread(receiver);
  return static_cast<double>(got) / elapsed;
}

struct Pair {
  UdpSocket sa = UdpSocket::bind(), sb = UdpSocket::bind();
  Endpoint ea = sa.local_endpoint(), eb = sb.local_endpoint();
  std::unique_ptr<test::ImpairmentRelay> relay;
  std::mutex mutex;
  std::condition_variable cv;
  // These counters are written from b's callbacks and read by the bench thread, always under
  // mutex.
  long messages = 0, frames = 0;
  std::uint64_t bytes = 0;
  std::unique_ptr<Link> a, b;

  explicit Pair(double loss = 0) {
    // Any loss above zero puts the relay between the two ends, and each Link's encapsulation then
    // targets the relay's facing endpoint instead of the peer socket.
    if (loss > 0) {
      test::ImpairmentOptions o;
      o.seed = 11;
      o.drop = loss;
      relay = std::make_unique<test::ImpairmentRelay>(ea, eb, o);
    }
    LinkCallbacks cb;
    cb.on_message = [this](const std::string& m) {
      std::lock_guard lock(mutex);
      ++messages;
      bytes += m.size();
      cv.notify_all();
    };
    cb.on_media = [this](std::uint32_t, const std::string&) {
      std::lock_guard lock(mutex);
      ++frames;
    };
    // a is the initiator and gets no callbacks; b is the responder whose callbacks do all the
    // counting.
    a = std::make_unique<Link>(std::move(sa),
                               std::make_unique<DirectEncap>(relay ? relay->facing_a() : eb), true,
                               "bench");
    b = std::make_unique<Link>(std::move(sb),
                               std::make_unique<DirectEncap>(relay ? relay->facing_b() : ea), false,
                               "bench", cb);
  }
  std::set<pid_t> a_threads, b_threads;  // the sender's and the receiver's Link threads

  bool connect() {
    // Threads are attributed by taking thread-id snapshots around each start. Relay threads
    // already exist from the constructor, so they fall into neither set.
    const std::set<pid_t> before = tasks();
    b->start();
    const std::set<pid_t> with_b = tasks();
    a->start();
    for (pid_t t : with_b) {
      if (!before.count(t)) b_threads.insert(t);
    }
    for (pid_t t : tasks()) {
      if (!with_b.count(t)) a_threads.insert(t);
    }
    a_threads.insert(gettid());  // the sending thread seals and sends too
    // Both ends must report established for connect to succeed.
    return a->wait_established(10) && b->wait_established(10);
  }
};

// One-way: the initiator sends 1 MB messages, the responder takes them.
void reliable(const char* label, double loss, double seconds) {
  Pair p(loss);
  if (!p.connect()) {
    std::printf("%s: no connection\n", label);
    return;
  }
  const std::string mb(1 << 20, 'r');
  const double cpu0 = cpu_seconds();
  const double sender0 = tasks_cpu(p.a_threads), receiver0 = tasks_cpu(p.b_threads);
  const auto t0 = Clock::now();
  long sent = 0;
  while (since(t0) < seconds) {
    // Enough queued that the window never runs dry, without holding the
    // whole load in memory.
    while (p.a->backlog() > 8 && since(t0) < seconds + 5) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    // The backlog wait is capped at seconds + 5, so a stalled link cannot hang the loop; after the
    // cap, messages are queued regardless.
    p.a->send_message(mb);
    ++sent;
  }
  {
    std::unique_lock lock(p.mutex);
    // This waits up to 30 s for delivery. elapsed includes this drain time, and messages may fall
    // short of sent if the wait times out.
    p.cv.wait_for(lock, std::chrono::seconds(30), [&] { return p.messages >= sent; });
  }
  const double elapsed = since(t0);
  const double cpu = cpu_seconds() - cpu0;
  const double sender = tasks_cpu(p.a_threads) - sender0;
  const double receiver = tasks_cpu(p.b_threads) - receiver0;
  // GB counts bytes received, not sent: for example, 2000 messages of 1048576 bytes give about
  // 2.097 GB.
  const double gb = static_cast<double>(p.bytes) / 1e9;
  row(label, gb * 1e3 / elapsed, "MB/s",
      std::to_string(p.messages) + " messages, " + std::to_string(p.a->retransmissions()) +
          " retransmitted fragments");
  char cpu_note[160];
  std::snprintf(cpu_note, sizeof cpu_note, "sender %.2f + receiver %.2f; whole process %.2f%s",
                sender / gb, receiver / gb, cpu / gb, loss > 0 ? " (with the relay)" : "");
  // The headline sums only the two Links' threads (including the sending thread). The
  // whole-process figure also covers the relay and anything else running.
  row("  CPU seconds per GB moved, both ends", (sender + receiver) / gb, "s/GB", cpu_note);
}

void frames(double seconds) {
  Pair p;
  if (!p.connect()) return;
  const std::string frame(300 * 1024, 'f');
  const auto t0 = Clock::now();
  long sent = 0;
  while (since(t0) < seconds) {
    p.a->send_media(frame);
    ++sent;
  }
  // A 200 ms grace period lets frames in flight arrive. It is counted in elapsed, and the lock is
  // needed because on_media may still run.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const double elapsed = since(t0);
  std::lock_guard lock(p.mutex);
  row("300 KB unreliable frames delivered whole", static_cast<double>(p.frames) / elapsed,
      "frames/s", std::to_string(p.frames) + " of " + std::to_string(sent) + " sent");
}

void handshakes() {
  const int n = 10;
  double total = 0;
  // Each handshake uses a fresh Pair, and only connect is timed. A failed connect returns without
  // printing a row.
  for (int i = 0; i < n; ++i) {
    Pair p;
    const auto t0 = Clock::now();
    if (!p.connect()) return;
    total += since(t0);
  }
  row("handshake (both ends in one process)", total / n * 1e3, "ms", "mean of 10");
}

}  // namespace

int main(int argc, char** argv) {
  set_log_level(Level::warning);
  add_console_sink();
  // A non-numeric argument becomes 0, so every timed loop ends at once.
  const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  std::printf("| %-48s | %12s | %-10s | %s\n", "figure", "value", "unit", "notes");
  const double seal = seal_rate(seconds / 2);
  row("AES-256-GCM seals of 1209-byte frames, 1 core", seal, "records/s",
      "= " + std::to_string(static_cast<int>(seal * FRAG_PAYLOAD / 1e6)) + " MB/s of payload");
  const double udp = udp_rate(seconds / 2);
  row("UDP 1234-byte datagrams through loopback", udp, "dgrams/s",
      "= " + std::to_string(static_cast<int>(udp * FRAG_PAYLOAD / 1e6)) + " MB/s of payload");
  handshakes();
  reliable("reliable 1 MB messages, one way", 0, seconds);
  // The relay is one user-space thread; this row shows what it alone allows.
  reliable("reliable 1 MB messages, via the relay, no loss", 1e-12, seconds);
  reliable("reliable 1 MB messages, one way, 1% loss", 0.01, seconds);
  frames(seconds);
  return 0;
}
