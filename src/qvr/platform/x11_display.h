// One Xlib connection that turns X errors and a lost server into values the
// owner checks, instead of Xlib's default of printing and ending the process.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

// Xlib's own header defines macros (None, Bool, Status) that break other
// headers, so users of this one include it themselves where they need it.
typedef struct _XDisplay Display;

namespace qvr::platform {

class X11Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class X11Display {
 public:
  // Connects to `name`, or to $DISPLAY when it is empty. Throws X11Error.
  explicit X11Display(const std::string& name = "");
  ~X11Display();
  X11Display(const X11Display&) = delete;
  X11Display& operator=(const X11Display&) = delete;

  Display* get() const { return display_; }
  // The default screen's root window (an X Window id).
  unsigned long root() const;
  // The server went away (or the connection broke); every later call on this
  // connection returns at once and nothing it returns is good.
  bool lost() const;
  // The first X error code since the last call (0 for none), and forgets it.
  int take_error();
  // Waits for the server to process every request sent, then take_error().
  int sync_errors();
  std::string error_text(int code) const;
  // Throws X11Error when the connection was lost or an error is waiting.
  void check(const char* what);

  struct ConnectionState;

 private:
  Display* display_ = nullptr;
  std::shared_ptr<ConnectionState> state_;
};

}  // namespace qvr::platform
