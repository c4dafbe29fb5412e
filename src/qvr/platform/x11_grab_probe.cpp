// A locker on this display, told apart from everything else that grabs the
// keyboard for a moment (menus, drags): it holds the grab under a window on
// top of everything that covers the whole screen and bypasses the window
// manager. The grab is tried only once such a window is there, so an
// ordinary desktop is never disturbed by the probe.
#include <X11/Xlib.h>

#include "qvr/base/log.h"
#include "qvr/platform/lock_state.h"
#include "qvr/platform/x11_display.h"

namespace qvr::platform {
namespace {

const Logger logger("qvr.desktop");

class GrabSource : public LockSource {
 public:
  GrabSource() = default;
  const char* name() const override { return "keyboard grab"; }

  std::optional<LockReading> read() override {
    if (display_.lost()) return std::nullopt;
    LockReading reading;
    reading.locked = covering_window_on_top() && keyboard_taken();
    display_.take_error();
    if (display_.lost()) return std::nullopt;
    return reading;
  }

 private:
  bool covering_window_on_top() {
    Display* d = display_.get();
    XWindowAttributes root_attributes;
    if (!XGetWindowAttributes(d, display_.root(), &root_attributes)) return false;
    Window root_return = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(d, display_.root(), &root_return, &parent, &children, &count)) return false;
    bool covering = false;
    // Children come bottom first; the topmost viewable one decides.
    for (unsigned i = count; i-- > 0;) {
      XWindowAttributes a;
      if (!XGetWindowAttributes(d, children[i], &a) || a.map_state != IsViewable) continue;
      covering = a.override_redirect && a.x <= 0 && a.y <= 0 &&
                 a.x + a.width >= root_attributes.width &&
                 a.y + a.height >= root_attributes.height;
      break;
    }
    if (children != nullptr) XFree(children);
    return covering;
  }

  bool keyboard_taken() {
    Display* d = display_.get();
    const int result =
        XGrabKeyboard(d, display_.root(), False, GrabModeAsync, GrabModeAsync, CurrentTime);
    if (result == GrabSuccess) {
      XUngrabKeyboard(d, CurrentTime);
      XFlush(d);
      return false;
    }
    return result == AlreadyGrabbed;
  }

  X11Display display_;
};

}  // namespace

std::unique_ptr<LockSource> open_grab_lock_source() {
  try {
    return std::make_unique<GrabSource>();
  } catch (const X11Error& e) {
    logger.debug("no display to look for a screen locker on: %s", e.what());
    return nullptr;
  }
}

}  // namespace qvr::platform
