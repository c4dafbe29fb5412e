#include "qvr/media/framepacer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace qvr {
namespace {

using Clock = FramePacer::Clock;
using std::chrono::duration;
using std::chrono::duration_cast;

constexpr double INTERVAL = 1.0 / 60;

Clock::time_point at(double seconds) {
  return Clock::time_point{} + duration_cast<Clock::duration>(duration<double>(seconds));
}
double seconds(Clock::time_point t) { return duration<double>(t - Clock::time_point{}).count(); }

// A capture loop fed by a source drawing every `period` seconds: each frame
// is taken when it was drawn or when the pacer allows, whichever is later,
// and a round may run late by `late[i]` seconds. The lag of every frame.
std::vector<double> lags(double period, int frames, const std::vector<double>& late = {}) {
  FramePacer pacer;
  std::vector<double> out;
  for (int i = 0; i < frames; ++i) {
    const double drawn = 1.0 + i * period;
    double taken = std::max(drawn, seconds(pacer.next(INTERVAL)));
    if (static_cast<std::size_t>(i) < late.size()) taken += late[static_cast<std::size_t>(i)];
    pacer.taken(at(taken), INTERVAL);
    out.push_back(taken - drawn);
  }
  return out;
}

TEST(FramePacerTest, ASourceAtTheRequestedRateIsTakenAsItDrawsEvenAfterALateRound) {
  // One round 12 ms late: the next frames catch up instead of keeping a lag.
  const std::vector<double> lag = lags(INTERVAL, 120, {0, 0, 0.012});
  EXPECT_NEAR(lag[2], 0.012, 1e-6);
  for (std::size_t i = 5; i < lag.size(); ++i) EXPECT_NEAR(lag[i], 0.0, 1e-6) << "frame " << i;
}

TEST(FramePacerTest, AFasterSourceIsHeldToAboutTheRequestedRate) {
  struct Case {
    double period;
  } cases[] = {{INTERVAL / 2}, {INTERVAL / 10}, {INTERVAL * 0.95}};
  for (const Case& c : cases) {
    FramePacer pacer;
    std::vector<double> taken;
    double now = 1.0;
    while (now < 11.0) {
      const double allowed = seconds(pacer.next(INTERVAL));
      // The next drawing at or after the allowed time.
      if (allowed > now) now = 1.0 + std::ceil((allowed - 1.0) / c.period - 1e-9) * c.period;
      taken.push_back(now);
      pacer.taken(at(now), INTERVAL);
      now += c.period;
    }
    const double rate = static_cast<double>(taken.size()) / 10.0;
    EXPECT_LE(rate, 1.0 / (INTERVAL * FramePacer::SHARE) + 1) << c.period;
    for (std::size_t i = 1; i < taken.size(); ++i) {
      EXPECT_GE(taken[i] - taken[i - 1], INTERVAL * (FramePacer::SHARE - FramePacer::CREDIT) - 1e-6)
          << c.period << " frame " << i;
    }
  }
}

}  // namespace
}  // namespace qvr
