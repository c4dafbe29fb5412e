/*
 * A background thread polls two UDP sockets, one facing each peer, queues each accepted datagram
 * with a due time drawn from the seeded options, and sends it out the opposite socket when due.
 * Queue, options, filter and random source are shared with the test thread under one mutex.
 * TestRelayServer runs its own thread that pairs two roles by token and forwards between them.
 */
#include "support/impairment_relay.h"

#include <poll.h>
#include <sys/socket.h>

#include <chrono>

#include "qvr/base/threads.h"

namespace qvr::test {
namespace {

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// One datagram from fd, or nothing when none is waiting.
std::optional<std::pair<Endpoint, std::string>> receive(int fd) {
  // One 64 KiB buffer per thread; any recvfrom failure, including nothing waiting, gives nothing.
  thread_local std::string buffer(65536, '\0');
  sockaddr_in from{};
  socklen_t len = sizeof from;
  const ssize_t n = ::recvfrom(fd, buffer.data(), buffer.size(), MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(&from), &len);
  if (n < 0) return std::nullopt;
  return std::pair{Endpoint::from_sockaddr(from), buffer.substr(0, static_cast<std::size_t>(n))};
}

}  // namespace

ImpairmentRelay::ImpairmentRelay(Endpoint a, Endpoint b, Options options)
    : a_(a), b_(b), options_(options), rng_(options.seed) {
  raise_socket_buffers(sock_a_.fd());
  raise_socket_buffers(sock_b_.fd());
  thread_ = start_thread("qvr-test-relay", [this] { run(); });
}

ImpairmentRelay::~ImpairmentRelay() {
  stop_ = true;
  join_thread(thread_);
}

// Reseeding makes the same seed replay the same random choices from here on.
void ImpairmentRelay::set_options(Options options) {
  std::lock_guard lock(mutex_);
  options_ = options;
  rng_.seed(options.seed);
}

void ImpairmentRelay::set_filter(Filter filter) {
  std::lock_guard lock(mutex_);
  filter_ = std::move(filter);
}

void ImpairmentRelay::inject(int direction, std::string_view datagram) {
  if (direction == 0) {
    sock_b_.send_to(b_, datagram);
  } else {
    sock_a_.send_to(a_, datagram);
  }
}

// The filter runs before any random draw, so filtered datagrams do not shift the sequence. With
// delay 0.05 and reorder_delay 0.005, a datagram seen at 10.0 is due at 10.05, or 10.055 if held
// back; each duplicate copy draws its own reorder chance.
void ImpairmentRelay::schedule(int direction, std::string datagram, double now) {
  std::lock_guard lock(mutex_);
  if (filter_ && filter_(direction, datagram)) return;
  std::uniform_real_distribution<double> chance(0.0, 1.0);
  if (chance(rng_) < options_.drop) return;
  const int copies = chance(rng_) < options_.duplicate ? 2 : 1;
  for (int i = 0; i < copies; ++i) {
    double due = now + options_.delay;
    if (chance(rng_) < options_.reorder) due += options_.reorder_delay;
    // order_ keeps datagrams with equal due times in arrival order.
    queue_.push(Pending{due, order_++, direction, datagram});
  }
}

void ImpairmentRelay::run() {
  pollfd fds[2] = {{sock_a_.fd(), POLLIN, 0}, {sock_b_.fd(), POLLIN, 0}};
  while (!stop_) {
    ::poll(fds, 2, 1);
    const double now = now_seconds();
    // Bounded bursts so that both directions and the queue get their turn.
    for (int burst = 0; burst < 256; ++burst) {
      bool any = false;
      // Datagrams from any other address are read and discarded.
      if (auto got = receive(sock_a_.fd()); got && got->first == a_) {
        schedule(0, std::move(got->second), now);
        any = true;
      }
      if (auto got = receive(sock_b_.fd()); got && got->first == b_) {
        schedule(1, std::move(got->second), now);
        any = true;
      }
      if (!any) break;
    }
    std::vector<Pending> due;
    {
      std::lock_guard lock(mutex_);
      // A fresh clock reading also releases datagrams that fell due during the burst.
      while (!queue_.empty() && queue_.top().due <= now_seconds()) {
        due.push_back(queue_.top());
        queue_.pop();
      }
    }
    // Sent outside the lock; forwarded_ counts each copy but not datagrams a test injects
    // directly.
    for (const auto& p : due) {
      inject(p.direction, p.datagram);
      ++forwarded_;
    }
  }
}

TestRelayServer::TestRelayServer() {
  thread_ = start_thread("qvr-test-relay", [this] { run(); });
}

TestRelayServer::~TestRelayServer() {
  stop_ = true;
  join_thread(thread_);
}

void TestRelayServer::run() {
  pollfd fd{sock_.fd(), POLLIN, 0};
  while (!stop_) {
    if (::poll(&fd, 1, 20) <= 0) continue;
    while (auto got = receive(sock_.fd())) {
      const std::string& d = got->second;
      // 21 bytes at least: 4 for "QVRR", 16 for the token, 1 for the role.
      if (d.size() < 21 || d.compare(0, 4, "QVRR") != 0) continue;
      const std::string token = d.substr(4, 16);
      const int role = static_cast<unsigned char>(d[20]);
      if (role > 1) continue;
      // The first token and each role's first address stick; payloads sent before the other role
      // is known are dropped.
      if (token_.empty()) token_ = token;
      if (token != token_) continue;
      if (!roles_[role]) roles_[role] = got->first;
      if (!(*roles_[role] == got->first)) continue;
      if (roles_[1 - role]) sock_.send_to(*roles_[1 - role], "QVRP" + d.substr(21));
    }
  }
}

}  // namespace qvr::test
