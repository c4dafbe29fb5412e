/*
 * Collects each stage's millisecond samples into one bounded vector per stage. Once a report
 * period has passed and frames were counted, it turns them into a line of mean and p95 per stage.
 * Taking a report clears the samples and the frame count and starts a new period.
 */
#include "qvr/media/stagetimes.h"

#include <algorithm>
#include <cstdio>
#include <numeric>

namespace qvr {
namespace {

// A bounded sample per period: a stalled report cannot grow without end.
constexpr std::size_t MAX_SAMPLES = 4096;

}  // namespace

StageTimes::StageTimes(std::initializer_list<const char*> stages, double report_every_seconds)
    : names_(stages.begin(), stages.end()),
      samples_(names_.size()),
      report_every_(report_every_seconds) {}

void StageTimes::add(std::size_t stage, double milliseconds) {
  // An index past the last stage, or a sample beyond the cap, is dropped without notice, so a
  // period's figures cover only the first 4096 samples of a stage.
  if (stage >= samples_.size() || samples_[stage].size() >= MAX_SAMPLES) return;
  samples_[stage].push_back(static_cast<float>(milliseconds));
}

void StageTimes::add_since(std::size_t stage, Clock::time_point start) {
  add(stage, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
}

std::string StageTimes::take_report() {
  const auto now = Clock::now();
  if (frames_ == 0 || std::chrono::duration<double>(now - period_start_).count() < report_every_) {
    return {};
  }
  std::string report = std::to_string(frames_) + " frames";
  const char* separator = ": ";
  for (std::size_t i = 0; i < names_.size(); ++i) {
    std::vector<float>& s = samples_[i];
    if (s.empty()) continue;
    const double mean = std::accumulate(s.begin(), s.end(), 0.0) / static_cast<double>(s.size());
    // The p95 is the element at index size*95/100 after partial sorting: with 20 samples that is
    // index 19, the largest. nth_element reorders s, which is then cleared below.
    const auto p95 = s.begin() + static_cast<std::ptrdiff_t>(s.size() * 95 / 100);
    std::nth_element(s.begin(), p95, s.end());
    char part[96];
    std::snprintf(part, sizeof part, "%s%s %.1f/%.1f ms", separator, names_[i].c_str(), mean,
                  static_cast<double>(*p95));
    report += part;
    separator = ", ";
    s.clear();
  }
  frames_ = 0;
  period_start_ = now;
  return report;
}

}  // namespace qvr
