// Hole punching and address discovery through real NAT routers: two devices
// in private networks behind masquerading (endpoint-independent) routers and
// the rendezvous server on the public segment between them. Punching is timed
// from both sides starting together until each has stopped with its winner;
// one datagram's round trip on the punched path shows what of that is the
// network's. Gathering is timed with the server answering, with nothing on
// its port, and with no machine at its address.
//
// Usage: punch_bench [--runs N]
// Needs root: the network lives in network namespaces of its own, and all
// of its traffic stays inside them.
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "qvr/base/config.h"
#include "qvr/base/log.h"
#include "qvr/net/natraversal.h"
#include "qvr/net/transport.h"
#include "support/natlab.h"
#include "support/rendezvous.h"

namespace {

using Clock = std::chrono::steady_clock;
using qvr::Connector;
using qvr::test::NatLab;
using qvr::test::NetLab;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Summary {
  double median, low, high;
};

Summary summarise(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  double median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  return {median, values.front(), values.back()};
}

void print_row(const char* what, int runs, const Summary& s) {
  std::printf("%-46s %4d %9.1f %9.1f %9.1f\n", what, runs, s.median * 1000, s.low * 1000,
              s.high * 1000);
}

// Seconds one gather takes from a device's network.
double time_gather(const std::string& ns, const std::string& host, int udp_port) {
  double took = 0;
  NetLab::run_in(ns, [&] {
    Connector c;
    auto start = Clock::now();
    c.gather(host, udp_port, "bench-gather-tok");
    took = seconds_since(start);
  });
  return took;
}

// One datagram from one device's socket to the address it punched, received
// on the other device's socket (whose 0.2 s receive time-out bounds the wait).
bool pass_one(int from, const qvr::PeerAddress& to, int at) {
  const sockaddr_in sa =
      qvr::Endpoint::parse(to.host + ":" + std::to_string(to.port))->to_sockaddr();
  static const char ping[] = "round-trip";
  ::sendto(from, ping, sizeof ping, 0, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  char buf[2048];
  for (;;) {
    ssize_t n = ::recv(at, buf, sizeof buf, 0);
    if (n < 0) return false;
    if (n == sizeof ping && std::memcmp(buf, ping, sizeof ping) == 0) return true;
  }
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 20;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[++i]));
  // The per-punch info lines would drown the table.
  qvr::set_log_level(qvr::Level::warning);

  try {
    NatLab lab(qvr::test::NatMode::endpoint_independent);
    qvr::test::ServerProcess server({"--host", lab.server_address()});
    bool started = false;
    NetLab::run_in(lab.server_ns(), [&] { started = server.start(); });
    if (!started) {
      std::fprintf(stderr, "the server did not start:\n%s", server.log().c_str());
      return 1;
    }
    std::printf("%-46s %4s %9s %9s %9s\n", "milliseconds", "runs", "median", "min", "max");

    // Punching: both devices gather (untimed), swap their lists, then start
    // punching together; a run ends when both hold a winner and have stopped.
    std::vector<double> first_done, both_done, round_trips;
    int failures = 0;
    for (int run = 0; run < runs; ++run) {
      std::string token = "punch-bench-" + std::to_string(1000 + run);
      std::vector<std::string> cands[2];
      std::unique_ptr<Connector> connectors[2];
      const std::string ns[2] = {lab.a().ns, lab.b().ns};
      for (int side : {0, 1}) {
        NetLab::run_in(ns[side], [&] {
          connectors[side] = std::make_unique<Connector>();
          cands[side] =
              connectors[side]->gather(lab.server_address(), server.udp_port(), "bench-gather-tok");
        });
      }
      std::promise<void> go;
      std::shared_future<void> gate = go.get_future().share();
      auto punch = [&](int side) {
        std::optional<qvr::PeerAddress> won;
        Clock::time_point finished;
        NetLab::run_in(ns[side], [&] {
          gate.wait();
          won = connectors[side]->punch(cands[1 - side], token, qvr::PUNCH_TIMEOUT);
          finished = Clock::now();
        });
        return std::make_pair(won, finished);
      };
      auto fa = std::async(std::launch::async, punch, 0);
      auto fb = std::async(std::launch::async, punch, 1);
      const auto start = Clock::now();
      go.set_value();
      auto [a_won, a_end] = fa.get();
      auto [b_won, b_end] = fb.get();
      if (!a_won || !b_won) {
        ++failures;
        continue;
      }
      const auto [first, last] = std::minmax(a_end, b_end);
      first_done.push_back(std::chrono::duration<double>(first - start).count());
      both_done.push_back(std::chrono::duration<double>(last - start).count());

      for (auto& c : connectors) c->drain();
      const auto sent = Clock::now();
      if (pass_one(connectors[0]->sock(), *a_won, connectors[1]->sock()) &&
          pass_one(connectors[1]->sock(), *b_won, connectors[0]->sock()))
        round_trips.push_back(seconds_since(sent));
    }
    if (!both_done.empty()) {
      const int done = static_cast<int>(both_done.size());
      print_row("punch until the first side stopped", done, summarise(first_done));
      print_row("punch until both hold the winner and stopped", done, summarise(both_done));
    }
    if (!round_trips.empty())
      print_row("reference: one round trip on the punched path",
                static_cast<int>(round_trips.size()), summarise(round_trips));
    if (failures) std::printf("punch runs without a winner on a side: %d\n", failures);

    // Address discovery: the server answers; nothing listens on the port;
    // no machine has the address at all.
    struct Target {
      const char* what;
      std::string host;
      int port;
      int runs;
    } targets[] = {
        {"gather, server reachable", lab.server_address(), server.udp_port(), runs},
        {"gather, server host up but port closed", lab.server_address(), server.tcp_port(), 5},
        {"gather, server address unreachable", "11.77.0.99", server.udp_port(), 5},
    };
    for (const auto& t : targets) {
      std::vector<double> took;
      for (int i = 0; i < t.runs; ++i) {
        took.push_back(time_gather(lab.a().ns, t.host, t.port));
        // The server grants each source address 5 probes a second.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
      print_row(t.what, t.runs, summarise(took));
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "punch_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
