// When the host's capture loop may take its next frame. The frame rate is
// held on average by a virtual schedule that each frame moves on by nine
// tenths of an interval, and a frame may come half an interval before its
// slot. A source drawing at the requested rate is then taken as each of its
// frames arrives: with a strict interval between two frames, the first late
// frame would lock the loop onto a phase behind the source, and every later
// change would wait out that lag.
#pragma once

#include <algorithm>
#include <chrono>

namespace qvr {

class FramePacer {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr double SHARE = 0.9;
  static constexpr double CREDIT = 0.5;

  // A frame was taken at `at`, with frames `interval` seconds apart asked for.
  void taken(Clock::time_point at, double interval) {
    schedule_ = std::max(schedule_, at) + part(interval, SHARE);
  }
  // The earliest time the next frame may be taken.
  Clock::time_point next(double interval) const { return schedule_ - part(interval, CREDIT); }

 private:
  static Clock::duration part(double interval, double share) {
    return std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(interval * share));
  }
  Clock::time_point schedule_{};
};

}  // namespace qvr
