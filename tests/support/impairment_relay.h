// A user-space path between two UDP endpoints that loses, duplicates,
// reorders and delays datagrams from a seeded random source, and lets a test
// drop chosen datagrams or inject its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <queue>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "qvr/net/transport.h"

namespace qvr::test {

struct ImpairmentOptions {
  std::uint64_t seed = 1;
  double drop = 0;       // probability a datagram is lost
  double duplicate = 0;  // probability it is delivered twice
  double reorder = 0;    // probability it is held back so later ones overtake it
  double delay = 0;      // seconds added to every datagram
  double reorder_delay = 0.005;
};

class ImpairmentRelay {
 public:
  using Options = ImpairmentOptions;
  // Direction 0: from a towards b; 1: from b towards a. True drops it.
  using Filter = std::function<bool(int direction, std::string_view datagram)>;

  // a and b are the two peers' sockets; each sends to the relay endpoint
  // facing it.
  ImpairmentRelay(Endpoint a, Endpoint b, Options options = {});
  ~ImpairmentRelay();
  ImpairmentRelay(const ImpairmentRelay&) = delete;
  ImpairmentRelay& operator=(const ImpairmentRelay&) = delete;

  Endpoint facing_a() const { return sock_a_.local_endpoint(); }
  Endpoint facing_b() const { return sock_b_.local_endpoint(); }
  void set_options(Options options);
  void set_filter(Filter filter);
  // Sends a datagram as if it came along the path in that direction.
  void inject(int direction, std::string_view datagram);
  std::uint64_t forwarded() const { return forwarded_.load(); }

 private:
  struct Pending {
    double due;
    std::uint64_t order;
    int direction;
    std::string datagram;
    bool operator>(const Pending& o) const { return due != o.due ? due > o.due : order > o.order; }
  };
  void run();
  void schedule(int direction, std::string datagram, double now);

  Endpoint a_, b_;
  UdpSocket sock_a_ = UdpSocket::bind();
  UdpSocket sock_b_ = UdpSocket::bind();
  std::mutex mutex_;
  Options options_;
  Filter filter_;
  std::mt19937_64 rng_;
  std::priority_queue<Pending, std::vector<Pending>, std::greater<>> queue_;
  std::uint64_t order_ = 0;
  std::atomic<std::uint64_t> forwarded_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The relay side of a rendezvous server, enough to carry one Link: binds each
// role's address from its first "QVRR" datagram and forwards payloads to the
// other role behind "QVRP".
class TestRelayServer {
 public:
  TestRelayServer();
  ~TestRelayServer();
  TestRelayServer(const TestRelayServer&) = delete;
  TestRelayServer& operator=(const TestRelayServer&) = delete;
  Endpoint endpoint() const { return sock_.local_endpoint(); }

 private:
  void run();
  UdpSocket sock_ = UdpSocket::bind();
  std::string token_;
  std::optional<Endpoint> roles_[2];
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace qvr::test
