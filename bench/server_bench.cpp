// Rendezvous server capacity on loopback: held TLS signaling connections and
// the server's memory and idle CPU for them, registrations and call set-ups
// per second, honest call set-ups while hostile connections send frames of
// thousands of members at their allowed rate, and relay forwarding beside the
// plain loopback UDP limit.
//
// Usage: server_bench [--connections N] [--calls N] [--seconds S] [--cluster]
// With --cluster: two nodes on one Redis of the bench's own instead, the
// connections spread over both, and call set-ups within a node and across
// nodes side by side, with the Redis commands each costs.
// Every request goes to 127.0.0.1; the load comes from 127.1.x.y sources,
// 20 connections each, since the server admits only 20 per address, and the
// hostile frames from 127.2.0.1 to 127.2.0.10.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "qvr/base/json.h"
#include "qvr/base/threads.h"
#include "qvr/net/tlsutil.h"
#include "support/redis.h"
#include "support/rendezvous.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using qvr::Json;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// CPU seconds (user + system) the process has used so far.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long rss_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

std::string source_address(int n) {
  int group = n / 20;  // 20 connections per source address
  return "127.1." + std::to_string(group / 250) + "." + std::to_string(group % 250 + 1);
}

std::string hostile_address(int n) { return "127.2.0." + std::to_string(1 + n / 20); }

// One light TLS client connection; all of them share one context.
struct Conn {
  int fd = -1;
  SSL* ssl = nullptr;
  std::string id;
  std::string inbox;
};

class Load {
 public:
  Load(int port, std::string pin) : port_(port), pin_(std::move(pin)) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_mode(ctx_, SSL_MODE_RELEASE_BUFFERS);
  }
  ~Load() {
    for (auto& c : conns_) {
      SSL_free(c.ssl);
      ::close(c.fd);
    }
    SSL_CTX_free(ctx_);
  }

  // send_buffer: a small socket send buffer in bytes, or 0 for the default.
  bool open(int n, const std::string& source = "", int send_buffer = 0) {
    Conn c;
    c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (send_buffer > 0)
      ::setsockopt(c.fd, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
    sockaddr_in from{}, to{};
    from.sin_family = to.sin_family = AF_INET;
    ::inet_pton(AF_INET, (source.empty() ? source_address(n) : source).c_str(), &from.sin_addr);
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    to.sin_port = htons(static_cast<uint16_t>(port_));
    int one = 1;
    ::setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::bind(c.fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(c.fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      ::close(c.fd);
      return false;
    }
    c.ssl = SSL_new(ctx_);
    SSL_set_fd(c.ssl, c.fd);
    X509* cert = nullptr;
    bool ok = SSL_connect(c.ssl) == 1 && (cert = SSL_get1_peer_certificate(c.ssl)) != nullptr;
    if (ok) {
      unsigned char* der = nullptr;
      int len = i2d_X509(cert, &der);
      ok = qvr::fingerprint({reinterpret_cast<char*>(der), static_cast<size_t>(len)}) == pin_;
      OPENSSL_free(der);
    }
    X509_free(cert);
    if (!ok) {
      ERR_clear_error();
      SSL_free(c.ssl);
      ::close(c.fd);
      return false;
    }
    conns_.push_back(std::move(c));
    return true;
  }

  Conn& operator[](size_t i) { return conns_[i]; }
  size_t size() const { return conns_.size(); }

  bool send(Conn& c, const Json& message) {
    return send_raw(c, qvr::test::frame_of(qvr::to_wire_json(message)));
  }

  bool send_raw(Conn& c, const std::string& frame) {
    size_t written = 0;
    while (SSL_write_ex(c.ssl, frame.data(), frame.size(), &written) != 1) {
      int error = SSL_get_error(c.ssl, 0);
      ERR_clear_error();
      if (error != SSL_ERROR_WANT_WRITE && error != SSL_ERROR_WANT_READ) return false;
      pollfd p{c.fd, POLLOUT, 0};
      ::poll(&p, 1, 1000);
    }
    return true;
  }

  // The next message on this connection, waiting up to the timeout; the
  // server's nonce at connect is not one the bench needs.
  std::optional<Json> receive(Conn& c, std::chrono::milliseconds timeout = 10s) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
      if (c.inbox.size() >= 4) {
        auto* h = reinterpret_cast<const unsigned char*>(c.inbox.data());
        size_t size = (size_t{h[0]} << 24) | (size_t{h[1]} << 16) | (size_t{h[2]} << 8) | h[3];
        if (c.inbox.size() >= 4 + size) {
          auto message = qvr::parse_json(std::string_view(c.inbox).substr(4, size));
          c.inbox.erase(0, 4 + size);
          if (message && message->value("t", "") != "challenge") return message;
          continue;
        }
      }
      char buf[4096];
      size_t got = 0;
      if (SSL_read_ex(c.ssl, buf, sizeof buf, &got) == 1) {
        c.inbox.append(buf, got);
        continue;
      }
      int error = SSL_get_error(c.ssl, 0);
      ERR_clear_error();
      if (error != SSL_ERROR_WANT_READ) return std::nullopt;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{c.fd, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left.count()));
    }
  }

  // Waits for a message of this type, skipping others.
  std::optional<Json> wait_for(Conn& c, const char* type, std::chrono::milliseconds timeout = 10s) {
    auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      auto message = receive(c, left);
      if (!message) return std::nullopt;
      if (message->value("t", "") == type) return message;
    }
    return std::nullopt;
  }

  // Reads whatever has arrived without waiting.
  void drain(Conn& c) {
    char buf[4096];
    size_t got = 0;
    while (SSL_read_ex(c.ssl, buf, sizeof buf, &got) == 1) {
    }
    ERR_clear_error();
    c.inbox.clear();
  }

  void make_non_blocking() {
    for (auto& c : conns_) ::fcntl(c.fd, F_SETFL, ::fcntl(c.fd, F_GETFL) | O_NONBLOCK);
  }

 private:
  int port_;
  std::string pin_;
  SSL_CTX* ctx_;
  std::vector<Conn> conns_;
};

void row(const char* what, const std::string& value, const char* note = "") {
  std::printf("| %-48s | %18s | %-34s |\n", what, value.c_str(), note);
}

std::string fmt(double value, const char* format = "%.0f") {
  char buf[64];
  std::snprintf(buf, sizeof buf, format, value);
  return buf;
}

struct UdpSocket {
  int fd;
  int port = 0;
  UdpSocket() {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int size = 8 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &at.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
    socklen_t len = sizeof at;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len);
    port = ntohs(at.sin_port);
  }
  ~UdpSocket() { ::close(fd); }
  void connect_to(int to_port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(to_port));
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
};

// Sends datagrams of the given bytes from one socket for the duration, at
// the given rate per second (0: as fast as it can), while another thread
// counts what arrives at the receiver; gives (sent, received).
std::pair<long, long> blast(UdpSocket& sender, UdpSocket& receiver, const std::string& datagram,
                            double duration, double rate = 0) {
  std::atomic<bool> stop{false};
  std::atomic<long> received{0};
  std::thread counter = qvr::start_thread("qvr-bench-rx", [&] {
    std::vector<char> bufs(64 * 2048);
    std::vector<mmsghdr> msgs(64);
    std::vector<iovec> iov(64);
    for (int i = 0; i < 64; ++i) {
      iov[i] = {bufs.data() + i * 2048, 2048};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    while (!stop) {
      pollfd p{receiver.fd, POLLIN, 0};
      if (::poll(&p, 1, 50) != 1) continue;
      int n = ::recvmmsg(receiver.fd, msgs.data(), 64, MSG_DONTWAIT, nullptr);
      if (n > 0) received += n;
    }
  });
  long sent = 0;
  auto start = Clock::now();
  std::vector<mmsghdr> msgs(32);
  iovec iov{const_cast<char*>(datagram.data()), datagram.size()};
  for (auto& m : msgs) {
    m = {};
    m.msg_hdr.msg_iov = &iov;
    m.msg_hdr.msg_iovlen = 1;
  }
  while (seconds_since(start) < duration) {
    if (rate > 0)
      std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(
                                                std::chrono::duration<double>(sent / rate)));
    int n = ::sendmmsg(sender.fd, msgs.data(), 32, 0);
    if (n > 0) sent += n;
  }
  std::this_thread::sleep_for(200ms);
  stop = true;
  qvr::join_thread(counter);
  return {sent, received.load()};
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<size_t>(p * values.size()))];
}

struct CallRun {
  long calls = 0;
  double seconds = 0;
  std::vector<double> latencies;  // from "connect" sent to "accepted" read, in seconds
};

// Call set-ups between fixed pairs of held connections. Each pair places five
// calls a second (its caller then sends ten messages a second, within the
// twenty the server allows a connection); each thread walks its share of the
// pairs, one whole call at a time.
constexpr double CALLS_PER_PAIR = 5.0;

CallRun paced_calls(Load& callers, Load& callees, size_t first, int pairs, int threads_wanted,
                    double duration);

CallRun honest_calls(Load& load, size_t first, int pairs, int threads_wanted, double duration) {
  return paced_calls(load, load, first, pairs, threads_wanted, duration);
}

// A frame as large as the server reads: one object of as many members as fit.
std::string wide_frame(int* members) {
  std::string body = R"({"t":"ping","ts":1)";
  int n = 0;
  while (body.size() < 65500) body += ",\"m" + std::to_string(n++) + "\":0";
  body += '}';
  *members = n;
  return qvr::test::frame_of(body);
}

// What AES-256-GCM, the cipher TLS 1.3 chooses here, costs over the bytes of
// one frame in 16 KB records: the least any reader of the frame pays.
double gcm_microseconds(size_t bytes) {
  std::string key(32, 'k'), iv(12, 'i'), in(16384, 'x'), out(16384 + 16, '\0');
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const int rounds = 2000;
  auto start = Clock::now();
  for (int r = 0; r < rounds; ++r)
    for (size_t done = 0; done < bytes; done += in.size()) {
      int len = 0;
      EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr,
                         reinterpret_cast<const unsigned char*>(key.data()),
                         reinterpret_cast<const unsigned char*>(iv.data()));
      EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                        reinterpret_cast<const unsigned char*>(in.data()),
                        static_cast<int>(std::min(in.size(), bytes - done)));
      EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + len, &len);
    }
  EVP_CIPHER_CTX_free(ctx);
  return seconds_since(start) * 1e6 / rounds;
}

// Call set-ups between callers in one Load and callees in another (the same
// one for calls within a node), paced as honest_calls paces them.
CallRun paced_calls(Load& callers, Load& callees, size_t first, int pairs, int threads_wanted,
                    double duration) {
  CallRun run;
  std::mutex mutex;
  std::vector<std::thread> threads;
  auto start = Clock::now();
  for (int t = 0; t < threads_wanted; ++t)
    threads.push_back(qvr::start_thread("qvr-bench-call", [&, t] {
      std::vector<double> mine;
      const auto pass = std::chrono::duration_cast<Clock::duration>(
          std::chrono::duration<double>(1.0 / CALLS_PER_PAIR));
      for (long round = 0; seconds_since(start) < duration; ++round) {
        std::this_thread::sleep_until(start + round * pass);
        for (int p = t; p < pairs; p += threads_wanted) {
          Conn& caller = callers[first + 2 * p];
          Conn& callee = callees[first + 2 * p + 1];
          auto t0 = Clock::now();
          callers.send(caller, {{"t", "connect"}, {"to", callee.id}, {"cands", {"127.0.0.1:9"}}});
          auto incoming = callees.wait_for(callee, "incoming");
          if (!incoming) continue;
          std::string sid = incoming->value("sid", "");
          callees.send(callee, {{"t", "accept"}, {"sid", sid}, {"cands", {"127.0.0.1:8"}}});
          if (!callers.wait_for(caller, "accepted")) continue;
          mine.push_back(seconds_since(t0));
          callers.send(caller, {{"t", "bye"}, {"sid", sid}});
          callees.wait_for(callee, "peer_gone");
        }
      }
      std::lock_guard lock(mutex);
      run.latencies.insert(run.latencies.end(), mine.begin(), mine.end());
    }));
  for (auto& t : threads) qvr::join_thread(t);
  run.seconds = seconds_since(start);
  run.calls = static_cast<long>(run.latencies.size());
  return run;
}

// Commands Redis has run for its clients, by name ("eval", "publish", ...).
std::map<std::string, long> redis_calls(const qvr::test::RedisProcess& redis) {
  std::map<std::string, long> calls;
  std::istringstream lines(redis.cli("INFO commandstats"));
  for (std::string line; std::getline(lines, line);) {
    // cmdstat_eval:calls=12,usec=...
    auto colon = line.find(':');
    if (line.rfind("cmdstat_", 0) != 0 || colon == std::string::npos) continue;
    auto eq = line.find("calls=", colon);
    if (eq == std::string::npos) continue;
    calls[line.substr(8, colon - 8)] = std::stol(line.substr(eq + 6));
  }
  return calls;
}

long redis_used_kb(const qvr::test::RedisProcess& redis) {
  std::istringstream lines(redis.cli("INFO memory"));
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("used_memory:", 0) == 0) return std::stol(line.substr(12)) / 1024;
  return 0;
}

// Commands sent by the nodes themselves (not those a script runs inside).
long node_commands(const std::map<std::string, long>& before, const std::map<std::string, long>& after) {
  long total = 0;
  for (const auto& [name, calls] : after) {
    if (name == "info") continue;
    auto was = before.find(name);
    total += calls - (was == before.end() ? 0 : was->second);
  }
  return total;
}

// Two nodes on one Redis: connections spread over both, call set-ups within
// a node and across nodes in the same run, the Redis commands each costs,
// and every node's memory per connection.
int cluster_bench(int connections, double seconds) {
  qvr::test::RedisProcess redis;
  if (!redis.start()) {
    std::fprintf(stderr, "redis-server did not start\n");
    return 1;
  }
  qvr::test::TempDir certs;
  std::vector<std::unique_ptr<qvr::test::ServerProcess>> nodes;
  for (int n = 0; n < 2; ++n) {
    nodes.push_back(std::make_unique<qvr::test::ServerProcess>(
        std::vector<std::string>{"--cluster", redis.url()}, certs.path()));
    if (!nodes.back()->start() || !nodes.back()->wait_for_log("cluster messages link", 10s)) {
      std::fprintf(stderr, "a node did not start:\n%s", nodes.back()->log().c_str());
      return 1;
    }
  }
  std::printf("| %-48s | %18s | %-34s |\n", "measure (two nodes, one Redis)", "value", "note");
  std::printf("|%s|%s|%s|\n", std::string(50, '-').c_str(), std::string(20, '-').c_str(),
              std::string(36, '-').c_str());
  std::vector<long> rss_before;
  for (auto& node : nodes) rss_before.push_back(rss_kb(node->pid()));
  long redis_before = redis_used_kb(redis);

  // Half the connections on each node; the limit per address holds across
  // the nodes, so each node's share comes from addresses of its own.
  std::vector<std::unique_ptr<Load>> loads;
  auto start = Clock::now();
  int held = 0;
  for (int n = 0; n < 2; ++n) {
    loads.push_back(std::make_unique<Load>(nodes[n]->tcp_port(), nodes[n]->fingerprint()));
    Load& load = *loads.back();
    for (int i = 0; i < connections / 2; ++i) {
      if (!load.open(i, source_address(i + n * (connections / 2 + 20)))) {
        std::printf("connection %d to node %d failed\n", i, n);
        break;
      }
      Conn& c = load[load.size() - 1];
      load.send(c, {{"t", "register"}, {"id", nullptr}});
      auto reply = load.wait_for(c, "registered");
      if (reply) c.id = reply->value("id", "");
    }
    held += static_cast<int>(load.size());
  }
  double setup = seconds_since(start);
  for (auto& load : loads) load->make_non_blocking();
  std::this_thread::sleep_for(500ms);
  row("TLS connections held, each registered", fmt(held),
      (fmt(loads[0]->size()) + " + " + fmt(loads[1]->size()) + " on the two nodes").c_str());
  row("connect + TLS handshake + register per second", fmt(held / setup));
  for (int n = 0; n < 2; ++n) {
    long after = rss_kb(nodes[n]->pid());
    std::string label = "node " + std::to_string(n) + " memory per connection (KB)";
    row(label.c_str(), fmt(double(after - rss_before[n]) / loads[n]->size(), "%.1f"),
        ("RSS " + fmt(rss_before[n] / 1024.0, "%.1f") + " -> " + fmt(after / 1024.0, "%.1f") + " MB")
            .c_str());
  }
  row("Redis memory per connection (KB)",
      fmt(double(redis_used_kb(redis) - redis_before) / held, "%.2f"));

  // The nodes' own traffic to Redis while nothing happens: heartbeats and
  // renewals, taken off what the calls cost.
  const double phase = std::max(seconds, 5.0);
  auto idle0 = redis_calls(redis);
  std::this_thread::sleep_for(std::chrono::duration<double>(phase));
  double background = node_commands(idle0, redis_calls(redis)) / phase;

  const int pairs = std::min<int>(200, static_cast<int>(std::min(loads[0]->size(), loads[1]->size())) / 2);
  const int callers = 4;
  for (auto& load : loads)
    for (size_t i = 0; i < load->size(); ++i) load->drain((*load)[i]);
  auto same0 = redis_calls(redis);
  CallRun same = paced_calls(*loads[0], *loads[0], 0, pairs, callers, phase);
  auto same1 = redis_calls(redis);
  CallRun cross = paced_calls(*loads[0], *loads[1], 0, pairs, callers, phase);
  auto cross1 = redis_calls(redis);

  auto per_call = [&](const std::map<std::string, long>& a, const std::map<std::string, long>& b,
                      const CallRun& run) {
    double used = node_commands(a, b) - background * run.seconds;
    return std::max(0.0, used) / std::max(1L, run.calls);
  };
  double same_p95 = percentile(same.latencies, 0.95);
  double cross_p95 = percentile(cross.latencies, 0.95);
  row("same-node call set-ups per second", fmt(same.calls / same.seconds),
      ("p50 " + fmt(percentile(same.latencies, 0.5) * 1e3, "%.2f") + " ms, p95 " +
       fmt(same_p95 * 1e3, "%.2f") + " ms, of " + fmt(pairs * CALLS_PER_PAIR) + " offered")
          .c_str());
  row("cross-node call set-ups per second", fmt(cross.calls / cross.seconds),
      ("p50 " + fmt(percentile(cross.latencies, 0.5) * 1e3, "%.2f") + " ms, p95 " +
       fmt(cross_p95 * 1e3, "%.2f") + " ms")
          .c_str());
  row("  cross-node p95 / same-node p95", fmt(cross_p95 / std::max(same_p95, 1e-9), "%.2f"),
      "target: under 2");
  // What a call sends to Redis: scripts and publishes. (Renewals are a
  // few scripts every few seconds; the reads and writes inside scripts are
  // counted below, lumped with the renewals' own, which come in bursts.)
  auto round_trips = [&](const std::map<std::string, long>& a, std::map<std::string, long> b,
                         const CallRun& run) {
    long sent = b["eval"] - a.at("eval") + b["publish"] - (a.count("publish") ? a.at("publish") : 0);
    return double(sent) / std::max(1L, run.calls);
  };
  row("Redis commands sent per same-node call", fmt(round_trips(same0, same1, same), "%.2f"),
      "connect, accept, bye");
  row("Redis commands sent per cross-node call", fmt(round_trips(same1, cross1, cross), "%.2f"),
      ("EVAL " + fmt(double(cross1["eval"] - same1["eval"]) / std::max(1L, cross.calls), "%.2f") +
       ", PUBLISH " +
       fmt(double(cross1["publish"] - same1["publish"]) / std::max(1L, cross.calls), "%.2f"))
          .c_str());
  row("  all Redis operations per cross-node call", fmt(per_call(same1, cross1, cross), "%.1f"),
      "with those inside scripts; rough");
  row("Redis operations at rest per second", fmt(background, "%.0f"),
      "heartbeats, renewals, counts; bursty");
  for (auto& node : nodes) node->stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // rows appear as they are measured
  int connections = 10000;
  int calls = 4000;
  double seconds = 3.0;
  bool cluster = false;
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]) == "--cluster") cluster = true;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string name = argv[i];
    if (name == "--cluster") {
      --i;
      continue;
    }
    if (name == "--connections") connections = std::stoi(argv[i + 1]);
    else if (name == "--calls") calls = std::stoi(argv[i + 1]);
    else if (name == "--seconds") seconds = std::stod(argv[i + 1]);
  }
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  if (static_cast<rlim_t>(connections) + 100 > limit.rlim_cur) {
    connections = static_cast<int>(limit.rlim_cur) - 100;
    std::printf("open-file limit: holding %d connections\n", connections);
  }

  if (cluster) return cluster_bench(connections, seconds);

  qvr::test::ServerProcess server;
  if (!server.start()) {
    std::fprintf(stderr, "the server did not start:\n%s", server.log().c_str());
    return 1;
  }
  pid_t pid = server.pid();
  std::fprintf(stderr, "server pid %d\n", static_cast<int>(pid));
  std::printf("| %-48s | %18s | %-34s |\n", "measure", "value", "note");
  std::printf("|%s|%s|%s|\n", std::string(50, '-').c_str(), std::string(20, '-').c_str(),
              std::string(36, '-').c_str());
  long rss_before = rss_kb(pid);

  // 1. Held connections, each registered.
  Load load(server.tcp_port(), server.fingerprint());
  auto start = Clock::now();
  double cpu0 = cpu_seconds(pid);
  for (int i = 0; i < connections; ++i) {
    if (!load.open(i)) {
      std::printf("connection %d failed\n", i);
      break;
    }
    Conn& c = load[load.size() - 1];
    load.send(c, {{"t", "register"}, {"id", nullptr}});
    auto reply = load.receive(c);
    if (reply) c.id = reply->value("id", "");
  }
  double setup = seconds_since(start);
  double setup_cpu = cpu_seconds(pid) - cpu0;
  int held = static_cast<int>(load.size());
  load.make_non_blocking();
  std::this_thread::sleep_for(500ms);
  long rss_after = rss_kb(pid);
  row("TLS connections held, each registered", fmt(held));
  row("connect + TLS handshake + register per second", fmt(held / setup),
      ("server CPU " + fmt(setup_cpu * 1e6 / held) + " us each").c_str());
  row("server memory per connection (KB)", fmt(double(rss_after - rss_before) / held, "%.1f"),
      ("RSS " + fmt(rss_before / 1024.0, "%.1f") + " -> " + fmt(rss_after / 1024.0, "%.1f") + " MB").c_str());

  // 2. Idle load: first silent, then every connection pings once per 20 s,
  // spread evenly. Each connection's deadline timer first fires when its
  // handshake time (10 s) is up and then moves to the idle time-out; wait
  // for that to pass, it is no part of the steady state.
  std::this_thread::sleep_for(10500ms);
  cpu0 = cpu_seconds(pid);
  start = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  row("server CPU with every connection silent (% of a core)",
      fmt((cpu_seconds(pid) - cpu0) / seconds_since(start) * 100, "%.2f"));
  double idle_window = std::max(seconds * 2, 5.0);
  double interval = 20.0 / held;
  cpu0 = cpu_seconds(pid);
  start = Clock::now();
  long pings = 0;
  for (size_t i = 0; seconds_since(start) < idle_window; i = (i + 1) % load.size()) {
    auto due = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(pings * interval));
    std::this_thread::sleep_until(due);
    load.send(load[i], {{"t", "ping"}, {"ts", 1.5}});
    load.drain(load[(i + load.size() / 2) % load.size()]);
    ++pings;
  }
  double idle_cpu = (cpu_seconds(pid) - cpu0) / seconds_since(start);
  row("server CPU at idle load (% of a core)", fmt(idle_cpu * 100, "%.2f"),
      (fmt(pings / idle_window) + " pings/s = one per 20 s each").c_str());
  for (size_t i = 0; i < load.size(); ++i) load.drain(load[i]);

  // 3. Registrations: each connection asks again for its own ID.
  start = Clock::now();
  cpu0 = cpu_seconds(pid);
  for (size_t i = 0; i < load.size(); ++i) load.send(load[i], {{"t", "register"}, {"id", load[i].id}});
  int answered = 0;
  for (size_t i = 0; i < load.size(); ++i)
    if (auto r = load.receive(load[i]); r && r->value("t", "") == "registered") ++answered;
  double reg_time = seconds_since(start);
  double reg_cpu = cpu_seconds(pid) - cpu0;
  row("registrations per second", fmt(answered / reg_time),
      ("server CPU " + fmt(reg_cpu * 1e6 / answered, "%.1f") + " us each").c_str());

  // 4. Call set-ups (connect, incoming, accept, accepted) and bye, in waves
  // below the 500 calls the server holds at once.
  int wave = std::min<int>(400, static_cast<int>(load.size()) / 2);
  int done_calls = 0, rounds = 0;
  start = Clock::now();
  cpu0 = cpu_seconds(pid);
  while (done_calls < calls && wave > 0) {
    size_t base = (static_cast<size_t>(rounds) * 2 * wave) % (load.size() - 2 * wave + 1);
    for (int k = 0; k < wave; ++k)
      load.send(load[base + k], {{"t", "connect"}, {"to", load[base + wave + k].id}, {"cands", {"127.0.0.1:9"}}});
    std::vector<std::string> sids(wave);
    for (int k = 0; k < wave; ++k) {
      auto incoming = load.receive(load[base + wave + k]);
      sids[k] = incoming ? incoming->value("sid", "") : "";
      load.send(load[base + wave + k], {{"t", "accept"}, {"sid", sids[k]}, {"cands", {"127.0.0.1:8"}}});
    }
    for (int k = 0; k < wave; ++k) {
      Conn& caller = load[base + k];
      for (int m = 0; m < 2; ++m) {  // "calling" then "accepted"
        auto r = load.receive(caller);
        if (r && r->value("t", "") == "accepted") ++done_calls;
      }
      load.send(caller, {{"t", "bye"}, {"sid", sids[k]}});
    }
    for (int k = 0; k < wave; ++k) load.receive(load[base + wave + k]);  // "peer_gone"
    ++rounds;
  }
  double call_time = seconds_since(start);
  double call_cpu = cpu_seconds(pid) - cpu0;
  row("call set-ups per second (with bye)", fmt(done_calls / call_time),
      ("server CPU " + fmt(call_cpu * 1e6 / std::max(1, done_calls), "%.1f") + " us per call").c_str());

  // 5. Honest call set-ups, first quiet, then while 20 connections from each
  // of 10 addresses send frames of thousands of members at the rate the
  // server allows a connection (20 a second). The hostile connections
  // register first, so they are not the ones the server closes to make room.
  for (size_t i = 0; i < load.size(); ++i) load.drain(load[i]);
  // Held connections other than the two the relay uses afterwards.
  const int pairs = std::min<int>(200, (static_cast<int>(load.size()) - 2) / 2);
  const int callers = 4;
  const double phase = std::max(seconds, 5.0);
  cpu0 = cpu_seconds(pid);
  CallRun quiet = honest_calls(load, 2, pairs, callers, phase);
  double quiet_cpu = (cpu_seconds(pid) - cpu0) / quiet.seconds;

  // Small send buffers: what the server has not read yet stays with the
  // senders, so the frames they count as sent are (nearly) the ones it reads.
  Load hostile(server.tcp_port(), server.fingerprint());
  for (int i = 0; i < 200; ++i) {
    if (!hostile.open(i, hostile_address(i), 65536)) {
      std::printf("hostile connection %d failed\n", i);
      break;
    }
    Conn& c = hostile[hostile.size() - 1];
    hostile.send(c, {{"t", "register"}, {"id", nullptr}});
    hostile.receive(c);
  }
  hostile.make_non_blocking();
  int members = 0;
  const std::string frame = wide_frame(&members);
  std::atomic<bool> stop{false};
  std::atomic<long> sent{0};
  std::vector<std::thread> senders;
  const auto hostile_start = Clock::now();
  for (int t = 0; t < 2; ++t)
    senders.push_back(qvr::start_thread("qvr-bench-wide", [&, t] {
      for (long round = 0; !stop; ++round) {
        std::this_thread::sleep_until(hostile_start + round * 50ms);  // 20 frames a second each
        for (size_t i = static_cast<size_t>(t); i < hostile.size() && !stop; i += 2) {
          if (hostile.send_raw(hostile[i], frame)) ++sent;
          hostile.drain(hostile[i]);
        }
      }
    }));
  std::this_thread::sleep_for(1s);  // past the first second of the flood
  long sent0 = sent;
  CallRun pressed = honest_calls(load, 2, pairs, callers, phase);
  long sent_while_measured = sent - sent0;
  // The frames alone: in the steady state the senders send what the server
  // reads, as their small buffers hold only a frame or two.
  long sent1 = sent;
  double cpu1 = cpu_seconds(pid);
  auto alone_start = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(phase));
  const double alone_seconds = seconds_since(alone_start);
  const double alone_cpu = cpu_seconds(pid) - cpu1;
  const long alone_frames = sent - sent1;
  stop = true;
  for (auto& t : senders) qvr::join_thread(t);
  // A connection's frames are read in order: its pong says the server has
  // read every frame sent before its ping.
  int drained = 0;
  for (size_t i = 0; i < hostile.size(); ++i) hostile.send(hostile[i], {{"t", "ping"}, {"ts", 0}});
  for (size_t i = 0; i < hostile.size(); ++i)
    drained += hostile.wait_for(hostile[i], "pong", 120s) ? 1 : 0;

  double quiet_p95 = percentile(quiet.latencies, 0.95);
  double pressed_p95 = percentile(pressed.latencies, 0.95);
  row("honest call set-ups per second, quiet", fmt(quiet.calls / quiet.seconds),
      ("p50 " + fmt(percentile(quiet.latencies, 0.5) * 1e3, "%.2f") + " ms, p95 " +
       fmt(quiet_p95 * 1e3, "%.2f") + " ms, of " + fmt(pairs * CALLS_PER_PAIR) + " offered")
          .c_str());
  row("honest call set-ups per second, 200 hostile", fmt(pressed.calls / pressed.seconds),
      ("p50 " + fmt(percentile(pressed.latencies, 0.5) * 1e3, "%.2f") + " ms, p95 " +
       fmt(pressed_p95 * 1e3, "%.2f") + " ms")
          .c_str());
  row("  honest p95, hostile / quiet", fmt(pressed_p95 / std::max(quiet_p95, 1e-9), "%.2f"),
      "target: under 2");
  row("hostile frames offered per second", fmt(200 * 20.0),
      (fmt(frame.size() / 1024.0, "%.0f") + " KB, " + std::to_string(members) +
       " members, 10 x 20 conns")
          .c_str());
  row("hostile frames read per second", fmt(alone_frames / alone_seconds),
      (fmt(sent_while_measured / pressed.seconds) + "/s during the calls; " +
       std::to_string(drained) + " conns drained")
          .c_str());
  double per_frame_us = alone_cpu * 1e6 / std::max(1L, alone_frames);
  double gcm_us = gcm_microseconds(frame.size());
  row("server CPU per hostile frame (us)", fmt(per_frame_us, "%.1f"),
      ("AES-256-GCM of it here " + fmt(gcm_us, "%.1f") + " us: x" +
       fmt(per_frame_us / std::max(gcm_us, 1e-9), "%.1f"))
          .c_str());
  row("server CPU with only the hostile frames (% of a core)",
      fmt(alone_cpu / alone_seconds * 100, "%.0f"),
      ("with the quiet calls alone " + fmt(quiet_cpu * 100, "%.0f") + "%").c_str());

  // 6. Relay forwarding of 1,234-byte payloads between two bound roles.
  std::string token;
  {
    Conn& a = load[0];
    Conn& b = load[1];
    for (int i = 0; i < 2; ++i) {
      load.drain(a);
      load.drain(b);
    }
    load.send(a, {{"t", "connect"}, {"to", b.id}});
    auto incoming = load.receive(b);
    std::string sid = incoming ? incoming->value("sid", "") : "";
    load.send(b, {{"t", "relay"}, {"sid", sid}});
    for (int m = 0; m < 3 && token.empty(); ++m)
      if (auto r = load.receive(b); r && r->value("t", "") == "relay_info") token = r->value("token", "");
  }
  std::string token_bytes;
  for (size_t i = 0; i + 1 < token.size(); i += 2) token_bytes += static_cast<char>(std::stoi(token.substr(i, 2), nullptr, 16));
  UdpSocket role0, role1;
  role0.connect_to(server.udp_port());
  role1.connect_to(server.udp_port());
  std::string to_relay = "QVRR" + token_bytes + std::string(1, '\0') + std::string(1234, 'r');
  std::string bind1 = "QVRR" + token_bytes + std::string(1, '\1');
  ::send(role1.fd, bind1.data(), bind1.size(), 0);
  std::this_thread::sleep_for(100ms);
  for (double rate : {100000.0, 0.0}) {
    cpu0 = cpu_seconds(pid);
    auto [sent, got] = blast(role0, role1, to_relay, seconds, rate);
    double cpu = cpu_seconds(pid) - cpu0;
    std::string label = rate > 0 ? "relay at 100,000/s offered: forwarded per second"
                                 : "relay unpaced: forwarded per second";
    row(label.c_str(), fmt(got / seconds),
        (fmt(sent / seconds) + "/s sent, server CPU " + fmt(cpu / seconds * 100) + "%").c_str());
    row("  forwarded per CPU-second of the server", fmt(got / std::max(cpu, 1e-9)));
  }

  UdpSocket direct_a, direct_b;
  direct_a.connect_to(direct_b.port);
  auto [direct_sent, direct_got] = blast(direct_a, direct_b, std::string(1234 + 4, 'd'), seconds);
  row("loopback limit: direct datagrams per second", fmt(direct_got / seconds),
      (fmt(direct_sent / seconds) + "/s sent, same size, no relay").c_str());

  int code = server.stop();
  std::printf("server exit code %d\n", code);
  return 0;
}
