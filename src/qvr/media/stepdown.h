// When the host's encoder cannot keep up with the frame rate asked for, the
// picture it encodes gets smaller, one step at a time, rather than the stream
// falling behind the screen; when the screen calms down it grows back, one
// step at a time. Times come from the caller, so the rule runs the same on a
// simulated clock.
#pragma once

#include <array>
#include <cstddef>
#include <utility>

namespace qvr {

class StepDown {
 public:
  // Each level keeps this share of the sides of the one above.
  static constexpr double SHRINK = 0.75;
  static constexpr int MAX_LEVEL = 3;
  // A step down needs this many encodes in a row whose mean is over the
  // frame interval (half a second at 60 a second): a burst of a few slow
  // frames, as when a window opens, is no reason.
  static constexpr std::size_t WINDOW = 30;
  // A step up needs this long without an encode over half the interval
  // (nor a step): the encoder then has room for a picture 1.8 times larger.
  static constexpr double CALM_SECONDS = 3.0;
  static constexpr double CALM_SHARE = 0.5;

  // One encode took `seconds`, with frames `interval` seconds apart asked
  // for, at time `now`. True when the level changed.
  bool note(double seconds, double interval, double now);
  // A round with nothing to encode (a still screen): the level rises once
  // the screen has been calm long enough. True when it changed.
  bool idle(double now);
  int level() const { return level_; }
  // The share of each side the current level keeps.
  double scale() const;
  // Back to the full size, as after the viewer asked for a size again.
  void reset(double now);

 private:
  bool change(int by, double now);
  int level_ = 0;
  // The encode times since the last change, the last WINDOW of them.
  std::array<double, WINDOW> times_{};
  std::size_t count_ = 0;
  double last_busy_ = 0;
  double last_change_ = 0;
};

// A width x height output made `scale` times smaller on each side, even and
// at least 2 x 2.
std::pair<int, int> stepped_size(int width, int height, double scale);

}  // namespace qvr
