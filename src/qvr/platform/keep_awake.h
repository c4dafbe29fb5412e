// What keeps this machine and its display awake while someone works on it
// from afar: the login manager's inhibitor lock against idling and sleep,
// and the X screen saver (with display power saving) held off. Each hold
// lasts as long as its object; letting go of it lets the machine sleep.
#pragma once

#include <memory>
#include <string>

namespace qvr::platform {

class AwakeHold {
 public:
  virtual ~AwakeHold() = default;
};

// A "block" inhibitor of logind (on the system bus) for `what`
// ("idle:sleep"), held as the descriptor logind hands back; none when there
// is no logind or it refuses.
std::unique_ptr<AwakeHold> inhibit_logind(const std::string& what, const std::string& why);

// The screen saver of $DISPLAY suspended; none without a display or its
// screen-saver extension.
std::unique_ptr<AwakeHold> suspend_screen_saver();

}  // namespace qvr::platform
