// Time from connect_to until both sessions are authorized, on the direct
// path and through the relay, between two connection managers on loopback
// with a real rendezvous server process.
//
//   call_bench [calls-per-path]   (default 10)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "qvr/base/log.h"
#include "support/desks.h"
#include "support/rendezvous.h"
#include "support/temp_dir.h"

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  qvr::set_log_level(qvr::Level::warning);
  qvr::test::ServerProcess server;
  if (!server.start()) {
    std::fprintf(stderr, "the rendezvous server did not start\n");
    return 1;
  }
  std::printf("%-8s %6s %10s %10s %10s\n", "path", "calls", "median_s", "min_s", "max_s");
  for (const bool relay : {false, true}) {
    qvr::test::TempDir dir;
    qvr::CallTimings timings;
    if (relay) timings.punch = 0;
    qvr::test::DeskPair desks(server, dir.path(), timings);
    std::vector<double> seconds;
    for (int i = 0; i < calls; ++i) {
      auto result = desks.call();
      if (!result.authorized) {
        std::fprintf(stderr, "call failed: %s\n", result.failure.c_str());
        return 1;
      }
      seconds.push_back(result.seconds);
      desks.hang_up();
    }
    std::sort(seconds.begin(), seconds.end());
    std::printf("%-8s %6d %10.3f %10.3f %10.3f\n", relay ? "relay" : "direct", calls,
                seconds[seconds.size() / 2], seconds.front(), seconds.back());
  }
  return 0;
}
