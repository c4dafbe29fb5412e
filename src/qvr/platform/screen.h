// What screen capture needs from the platform: the monitor list and two
// grabbers, one that reports an unchanged screen as nothing (preferred) and a
// plain one that always copies. The X11 layer implements it; another
// platform's layer would sit beside it behind the same functions.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "qvr/base/monitor.h"
#include "qvr/base/picture.h"

namespace qvr {

class CaptureError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace platform {

// The preferred grabber could not start because an earlier one of the same
// output is still being torn down; trying again shortly may work.
class GrabberBusy : public CaptureError {
 public:
  using CaptureError::CaptureError;
};

class ScreenGrabber {
 public:
  virtual ~ScreenGrabber() = default;
  // The monitor's pixels, or null when nothing changed. The picture is the
  // grabber's: it stays as it is until the next grab that returns it, or the
  // grabber's end. Throws CaptureError when the grabber is dead.
  virtual const Picture* grab() = 0;
  // Returns once the screen may have changed (at once when a change is
  // already known), wake() was called, or `seconds` passed; false when the
  // time ran out. A grabber that cannot tell changes returns true at once.
  virtual bool wait_for_change(double seconds) = 0;
  // Ends a wait_for_change, now or the next one; any thread may call it.
  virtual void wake() = 0;
  // One grab that must succeed, without using up the change that the next
  // grab() reports.
  virtual bool healthy() = 0;
  virtual PixelFormat pixel_format() const = 0;
  virtual const char* backend() const = 0;
};

// Why no screen can be captured here at all (no display, a Wayland session),
// or "" when capture may work.
std::string screen_unavailable_reason();

// The monitors in the preferred grabber's order; empty when none can be found.
std::vector<Monitor> list_screen_monitors();

// The change-driven grabber of one monitor; none when the display cannot offer
// one (the caller falls back). Throws GrabberBusy, or CaptureError for any
// other failure to open.
std::unique_ptr<ScreenGrabber> open_preferred_grabber(const Monitor& monitor);

// The plain grabber, which copies the monitor's rectangle on every grab.
// Throws CaptureError.
std::unique_ptr<ScreenGrabber> open_fallback_grabber(const Monitor& monitor);

}  // namespace platform
}  // namespace qvr
