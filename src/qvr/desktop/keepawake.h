// Keeping this machine awake while a visitor works on it: no sleep, no idle
// action, and on request no screen saver or display power-off either.
#pragma once

#include <functional>
#include <memory>

#include "qvr/platform/keep_awake.h"

namespace qvr {

class SleepBlocker {
 public:
  using Opener = std::function<std::unique_ptr<platform::AwakeHold>()>;

  // The login manager's "idle:sleep" inhibitor and the X screen saver.
  SleepBlocker();
  // Other sources of the two holds (none: that hold is never taken).
  SleepBlocker(Opener machine, Opener display);
  ~SleepBlocker();
  SleepBlocker(const SleepBlocker&) = delete;
  SleepBlocker& operator=(const SleepBlocker&) = delete;

  // True when the machine (or at least its display) is now kept awake. A
  // second start replaces the first: the display hold is taken or let go
  // to match `keep_display_on`.
  bool start(bool keep_display_on = false);
  // Lets the machine sleep again; nothing when not started.
  void stop();
  bool active() const { return machine_ || display_; }
  bool display_on() const { return display_ != nullptr; }

 private:
  Opener open_machine_;
  Opener open_display_;
  std::unique_ptr<platform::AwakeHold> machine_;
  std::unique_ptr<platform::AwakeHold> display_;
};

}  // namespace qvr
