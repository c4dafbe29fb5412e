// Where the platform tells whether the desktop session is locked, and whether
// its own display is the one in front. Three sources, from the most to the
// least informed: the login manager's record of this session, the desktop's
// screen-saver service, and a locker seen holding the keyboard on this
// display. The desktop layer picks among them.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace qvr::platform {

struct LockReading {
  bool locked = false;
  // False while another display has the seat (a user switch, the login
  // screen): this session's own capture and input then reach nobody.
  bool active = true;
};

class LockSource {
 public:
  virtual ~LockSource() = default;
  // "logind", "screensaver" or "keyboard grab", for the log.
  virtual const char* name() const = 0;
  // None when the source no longer answers.
  virtual std::optional<LockReading> read() = 0;
};

// This process's session as the login manager (logind, on the system bus)
// knows it; none when there is no such session or no login manager.
std::unique_ptr<LockSource> open_logind_lock_source();
// The freedesktop screen-saver service on the session bus; none when absent.
std::unique_ptr<LockSource> open_screensaver_lock_source();
// A locker on this X display, recognised by the keyboard grab it holds under
// a window that covers the whole screen; none without a display.
std::unique_ptr<LockSource> open_grab_lock_source();

}  // namespace qvr::platform
