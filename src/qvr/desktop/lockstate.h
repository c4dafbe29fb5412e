// Whether this desktop session is locked, and whether its own display is the
// one in front. A locker on the session's own display (the usual X11 case)
// is a window like any other: capture shows it and injected keys reach it.
// Only while another display has the seat (a user switch, the login screen)
// does this process's own capture show nothing useful.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "qvr/platform/lock_state.h"

namespace qvr {

// The input desktop names the host uses: its own display unlocked, its own
// display under a locker, another display (named by whoever can see it).
inline constexpr const char* DESKTOP_DEFAULT = "Default";
inline constexpr const char* DESKTOP_LOCKER = "locker";

// True unless the name is "default" in any letter case; an empty name (a
// desktop nobody here could name) counts as locked.
bool is_locked_desktop(std::string_view name);

struct DesktopState {
  bool locked = false;
  // This session's display is the one in front.
  bool here = true;
  // The source that told, "" when none could.
  std::string source;

  // DESKTOP_DEFAULT, DESKTOP_LOCKER, or "" while another display is in front.
  std::string name() const;
};

// Any thread may ask; readings are cached briefly so a capture loop can ask
// every round.
class DesktopLock {
 public:
  using Opener = std::function<std::unique_ptr<platform::LockSource>()>;
  static constexpr std::chrono::milliseconds REFRESH{250};
  static constexpr std::chrono::seconds REOPEN{5};

  // The platform's sources: the login manager, else the screen-saver service;
  // a locker's keyboard grab is looked for besides either, because many X
  // lockers tell neither of them.
  DesktopLock();
  // `primary` in order of preference (the first that opens is used), and the
  // source consulted besides it while it reports no lock.
  DesktopLock(std::vector<Opener> primary, Opener extra);
  ~DesktopLock();
  DesktopLock(const DesktopLock&) = delete;
  DesktopLock& operator=(const DesktopLock&) = delete;

  DesktopState state();

 private:
  DesktopState read_locked();
  void open_locked();

  std::mutex mutex_;
  std::vector<Opener> primary_openers_;
  Opener extra_opener_;
  std::unique_ptr<platform::LockSource> primary_;
  std::unique_ptr<platform::LockSource> extra_;
  bool opened_ = false;
  std::chrono::steady_clock::time_point opened_at_{};
  std::chrono::steady_clock::time_point read_at_{};
  DesktopState last_;
  bool read_once_ = false;
};

}  // namespace qvr
