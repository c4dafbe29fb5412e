// The graphical session in front on the machine's first seat, as the login
// manager knows it: what the helper service needs to start a worker on it.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace qvr::platform {

struct ActiveDisplay {
  std::string session;     // the login manager's session ID
  std::string display;     // ":0"
  std::string xauthority;  // the X authority file of that display, "" when none is needed
  bool greeter = false;    // the display manager's login screen
  bool operator==(const ActiveDisplay&) const = default;
};

class ActiveDisplaySource {
 public:
  virtual ~ActiveDisplaySource() = default;
  // None when no graphical session is in front (a text console, nobody).
  virtual std::optional<ActiveDisplay> active() = 0;
};

// seat0 through logind on the system bus; none without a login manager.
std::unique_ptr<ActiveDisplaySource> open_seat_display_source();

// The X authority file a process was started with (its XAUTHORITY), else the
// one the X server of `display` was started with ("-auth"); "" when neither.
std::string find_xauthority(int leader_pid, const std::string& display);

}  // namespace qvr::platform
