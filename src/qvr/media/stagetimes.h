// Where a frame's time goes: durations of the named stages of a pipeline
// (grab, encode, send; decode; paint), summed up now and then for the log,
// so that a slow picture can be traced to its stage on a live system.
#pragma once

#include <chrono>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <vector>

namespace qvr {

// Used by one thread.
class StageTimes {
 public:
  using Clock = std::chrono::steady_clock;

  StageTimes(std::initializer_list<const char*> stages, double report_every_seconds = 5.0);

  void add(std::size_t stage, double milliseconds);
  // The time since `start`, in milliseconds, added to the stage.
  void add_since(std::size_t stage, Clock::time_point start);
  // One frame went through every stage.
  void count_frame() { ++frames_; }
  // Once a report period has passed and frames were counted:
  // "120 frames: grab 1.2/2.0 ms, encode 8.1/9.7 ms" (mean/p95 per stage);
  // the figures then start over. Otherwise "".
  std::string take_report();

 private:
  std::vector<std::string> names_;
  std::vector<std::vector<float>> samples_;
  double report_every_;
  Clock::time_point period_start_ = Clock::now();
  long frames_ = 0;
};

}  // namespace qvr
