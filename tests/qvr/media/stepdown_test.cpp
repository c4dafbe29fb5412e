#include "qvr/media/stepdown.h"

#include <gtest/gtest.h>

#include <vector>

namespace qvr {
namespace {

constexpr double INTERVAL = 1.0 / 60;

// A simulated encoder whose time per frame grows with the pixels it
// encodes: `full` seconds at the full size. Runs `seconds` of frames at 60
// a second (or rounds with nothing to encode when `full` is 0),
// and gives the level after each second.
struct Encoding {
  StepDown rule;
  double now = 0;
  std::vector<int> levels;

  void phase(double full, double seconds, int slow_every = 0, double slow = 0) {
    for (int frame = 1; frame <= static_cast<int>(seconds * 60); ++frame) {
      now += INTERVAL;
      if (full == 0) {
        rule.idle(now);
      } else {
        double cost = full * rule.scale() * rule.scale();
        if (slow_every && frame % slow_every == 0) cost = slow;
        rule.note(cost, INTERVAL, now);
      }
      if (frame % 60 == 0) levels.push_back(rule.level());
    }
  }
};

// The rule on a slow encoder: busy pictures step the size down until the
// encoder keeps up, and it stays there while the screen stays busy; a calm
// screen (small changes, or none at all) brings the size back, one step
// every few seconds; lone slow frames change nothing.
TEST(StepDownTest, ShrinksUntilTheEncoderKeepsUpAndGrowsBackWhenTheScreenCalms) {
  struct Case {
    const char* what;
    double busy;   // seconds a full-size frame takes while the screen is busy
    double calm;   // ... once it calmed (0: nothing to encode)
    int level;     // where the busy screen settles
  } cases[] = {
      {"fast enough", 0.012, 0.001, 0},
      {"one step", 0.020, 0.001, 1},          // 0.020 x 0.56 = 0.011 fits
      {"two steps", 0.030, 0.001, 2},         // 0.030 x 0.56 = 0.017 does not
      {"hopeless", 0.500, 0.001, StepDown::MAX_LEVEL},
      {"still screen after", 0.030, 0.0, 2},  // rounds with no encode at all
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Encoding run;
    run.phase(c.busy, 5);
    EXPECT_EQ(run.levels.back(), c.level);
    run.phase(c.busy, 10);  // no seesaw while busy
    for (int level : run.levels) EXPECT_LE(level, c.level);
    EXPECT_EQ(run.levels.back(), c.level);
    run.levels.clear();
    run.phase(c.calm, 3.0 * StepDown::CALM_SECONDS + 1);
    EXPECT_EQ(run.levels.back(), 0);
    // One step at a time.
    for (std::size_t i = 1; i < run.levels.size(); ++i)
      EXPECT_GE(run.levels[i], run.levels[i - 1] - 1);
  }

  // A keyframe now and then, four times the interval, among quick frames.
  Encoding spikes;
  spikes.phase(0.004, 10, 20, 4 * INTERVAL);
  for (int level : spikes.levels) EXPECT_EQ(level, 0);

  // The viewer asking for a size again starts over at the full size.
  Encoding reset;
  reset.phase(0.5, 2);
  ASSERT_GT(reset.rule.level(), 0);
  reset.rule.reset(reset.now);
  EXPECT_EQ(reset.rule.level(), 0);
  EXPECT_DOUBLE_EQ(reset.rule.scale(), 1.0);
}

TEST(StepDownTest, SteppedSizesStayEvenAndAtLeastTwoPixels) {
  struct Case {
    int width, height;
    double scale;
    int out_width, out_height;
  } cases[] = {
      {1920, 1080, 1.0, 1920, 1080}, {1920, 1080, 0.75, 1440, 810},
      {1795, 1010, 0.5625, 1008, 568}, {3, 3, 0.42, 2, 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stepped_size(c.width, c.height, c.scale), std::pair(c.out_width, c.out_height))
        << c.width << "x" << c.height << " at " << c.scale;
  }
}

}  // namespace
}  // namespace qvr
