/*
 * Tracks a resolution level from encode times and clock readings the caller supplies. note and
 * idle decide; change applies a step and restarts both the averaging window and the calm timer.
 */
#include "qvr/media/stepdown.h"

#include <algorithm>
#include <cmath>

namespace qvr {

bool StepDown::change(int by, double now) {
  // A step beyond 0..MAX_LEVEL is clamped, yet it still restarts the window and the timers, and it
  // reports no change.
  const int level = std::clamp(level_ + by, 0, MAX_LEVEL);
  count_ = 0;
  last_change_ = now;
  last_busy_ = now;
  if (level == level_) return false;
  level_ = level;
  return true;
}

bool StepDown::note(double seconds, double interval, double now) {
  if (seconds > interval * CALM_SHARE) last_busy_ = now;
  times_[count_++ % WINDOW] = seconds;
  if (count_ >= WINDOW) {
    double sum = 0;
    for (double t : times_) sum += t;
    // count_ is reset only by change, so after any step (or failed step) WINDOW fresh encodes must
    // arrive before the ring's mean is judged again.
    if (sum / WINDOW > interval) return change(+1, now);
  }
  return idle(now);
}

bool StepDown::idle(double now) {
  if (level_ == 0 || now - std::max(last_busy_, last_change_) < CALM_SECONDS) return false;
  return change(-1, now);
}

double StepDown::scale() const { return std::pow(SHRINK, level_); }

void StepDown::reset(double now) {
  level_ = 0;
  change(0, now);
}

std::pair<int, int> stepped_size(int width, int height, double scale) {
  if (scale >= 1.0) return {width, height};
  // At level 2 the scale is 0.5625: 1920x1080 gives 1080 and 607.5, truncated to 607, and & ~1
  // makes it 606.
  return {std::max(2, static_cast<int>(width * scale)) & ~1,
          std::max(2, static_cast<int>(height * scale)) & ~1};
}

}  // namespace qvr
