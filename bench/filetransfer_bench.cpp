// File throughput over a real Link on loopback, beside the reliable
// channel's own throughput for 1 MB messages measured in the same run.
//
//   filetransfer_bench [MiB]   (default 1024; the file lives in /dev/shm)
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include "qvr/data/filetransfer.h"
#include "qvr/net/protocol.h"
#include "qvr/net/transport.h"

namespace {

using namespace qvr;
using Clock = std::chrono::steady_clock;

// Sums user and system time of this whole process, so both transfer ends and every thread count;
// seconds and microseconds are added separately and then joined.
double cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// std::atol skips the spaces after "VmRSS:" and stops at " kB", which yields the kilobytes; with
// no such line the result is 0.
long rss_kb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

// Two Links on loopback UDP sockets, each aimed at the other's local endpoint; the handlers to_a
// and to_b can be assigned after construction.
struct Pair {
  std::unique_ptr<Link> a, b;
  std::function<void(const std::string&)> to_a, to_b;
  Pair() {
    UdpSocket sa = UdpSocket::bind(), sb = UdpSocket::bind();
    Endpoint ea = sa.local_endpoint(), eb = sb.local_endpoint();
    LinkCallbacks ca, cb;
    // The handler is looked up on each message, so one assigned later still receives, and messages
    // arriving while it is empty are dropped.
    ca.on_message = [this](const std::string& m) { if (to_a) to_a(m); };
    cb.on_message = [this](const std::string& m) { if (to_b) to_b(m); };
    a = std::make_unique<Link>(std::move(sa), std::make_unique<DirectEncap>(eb), true, "bench", ca);
    b = std::make_unique<Link>(std::move(sb), std::make_unique<DirectEncap>(ea), false, "bench", cb);
    b->start();
    a->start();
    // Both links must be established before any traffic; otherwise the whole program exits with
    // status 1.
    if (!a->wait_established(10) || !b->wait_established(10)) {
      std::fprintf(stderr, "the links did not come up\n");
      std::exit(1);
    }
  }
};

// One-way 1 MB messages, window-limited as the file sender is.
double reliable_mb_per_s(size_t total) {
  Pair p;
  std::atomic<size_t> got{0};
  p.to_b = [&](const std::string& m) { got += m.size(); };
  const std::string msg(1 << 20, 'x');
  auto start = Clock::now();
  // Total is a multiple of 1 MiB here, so exactly total / 2^20 messages go out; e.g. 512 MiB sends
  // 512.
  for (size_t sent = 0; sent < total; sent += msg.size()) {
    while (p.a->backlog() > 6) std::this_thread::sleep_for(std::chrono::microseconds(200));
    p.a->send_message(msg);
  }
  while (got < total) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Rates use decimal MB (10^6 bytes) even though messages are 2^20 bytes.
  return total / 1e6 / std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
  const size_t bytes = mib << 20;
  const std::string dir = "/dev/shm/qvr-ft-bench-" + std::to_string(getpid());
  std::filesystem::create_directories(dir + "/in");
  {
    std::ofstream out(dir + "/file.bin", std::ios::binary);
    std::string block(1 << 20, '\0');
    // Every 1 MiB block gets the same pattern, i * 7 truncated to a char, so the file is mib
    // copies of one block.
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 7);
    for (size_t i = 0; i < mib; ++i) out.write(block.data(), block.size());
  }

  // The channel figure is capped at 512 MiB, so large files do not double the run time.
  const double channel = reliable_mb_per_s(std::min<size_t>(bytes, 512u << 20));

  Pair p;
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::string result;
  long peak_rss = rss_kb();
  std::unique_ptr<FileTransferManager> sender, receiver;
  // Binds a link to the two send functions a FileTransferManager takes: one for JSON control
  // messages, one for packed file chunks.
  auto send_on = [](Link& link) {
    return std::pair{[&link](const Json& j) { return link.send_message(pack_json(j)); },
                     [&link](std::uint32_t t, std::uint64_t o, std::string_view d) {
                       return link.send_message(pack_file_chunk(t, o, d));
                     }};
  };
  // Captures the pointer variable by reference: messages arriving before sender_ptr or
  // receiver_ptr is set are ignored.
  auto deliver = [](FileTransferManager*& mgr) {
    return [&mgr](const std::string& raw) {
      auto msg = unpack_message(raw);
      if (!msg || !mgr) return;
      if (msg->kind == MSG_JSON) mgr->handle_json(msg->json);
      else if (msg->kind == MSG_FILE_CHUNK)
        if (auto c = unpack_file_chunk(msg->data)) mgr->handle_chunk(c->transfer_id, c->offset, c->data);
    };
  };
  FileTransferManager* sender_ptr = nullptr;
  FileTransferManager* receiver_ptr = nullptr;
  p.to_a = deliver(sender_ptr);
  p.to_b = deliver(receiver_ptr);
  FileTransferCallbacks rcb;
  // Each offer is accepted at once, with no prompt.
  rcb.on_offer = [&](std::uint32_t tid, const std::string&, std::int64_t) { receiver->accept(tid); };
  // Progress callbacks are where resident memory is sampled, so the peak is only as fine as their
  // frequency.
  rcb.on_progress = [&](std::uint32_t, std::int64_t, std::int64_t, const std::string&) {
    long rss = rss_kb();
    std::lock_guard lock(m);
    peak_rss = std::max(peak_rss, rss);
  };
  rcb.on_finished = [&](std::int64_t, bool ok, const std::string& message, const std::string&,
                        const std::filesystem::path&) {
    std::lock_guard lock(m);
    done = true;
    result = ok ? "saved" : message;
    cv.notify_all();
  };
  auto [sj, sc] = send_on(*p.a);
  auto [rj, rc] = send_on(*p.b);
  // The two ends get opposite ID parity, even and odd.
  sender = std::make_unique<FileTransferManager>(sj, sc, FileTransferManager::IdParity::even, dir);
  receiver = std::make_unique<FileTransferManager>(rj, rc, FileTransferManager::IdParity::odd,
                                                   dir + "/in", rcb);
  // Lets the sender pace its chunks by the link's backlog, as reliable_mb_per_s does.
  sender->set_backlog_probe([&] { return static_cast<int>(p.a->backlog()); });
  sender_ptr = sender.get();
  receiver_ptr = receiver.get();

  const double cpu0 = cpu_seconds();
  const long rss0 = rss_kb();
  auto start = Clock::now();
  sender->send_file(dir + "/file.bin");
  {
    std::unique_lock lock(m);
    // Timing ends when the receiver reports finished, whether it succeeded or not.
    cv.wait(lock, [&] { return done; });
  }
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = cpu_seconds() - cpu0;
  const double file_rate = bytes / 1e6 / secs;

  std::printf("%-44s %10s\n", "figure", "value");
  std::printf("%-44s %10.1f\n", "reliable channel, 1 MB messages (MB/s)", channel);
  std::printf("%-44s %10.1f\n", "file transfer incl. verification (MB/s)", file_rate);
  std::printf("%-44s %9.0f%%\n", "file / channel", 100 * file_rate / channel);
  std::printf("%-44s %10.2f\n", "CPU seconds per GB, both ends", cpu / (bytes / 1e9));
  std::printf("%-44s %10ld\n", "resident memory growth during transfer (KB)", peak_rss - rss0);
  std::printf("%-44s %10s\n", "result", result.c_str());
  sender->shutdown();
  receiver->shutdown();
  std::filesystem::remove_all(dir);
  // Exit status is 0 only when the receiver reported the file saved.
  return result == "saved" ? 0 : 1;
}
