// The X screen saver held off through its extension. The server undoes a
// client's suspension when that client's connection closes, so the hold
// keeps a connection of its own for as long as it lasts.
#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

#include "qvr/base/log.h"
#include "qvr/platform/keep_awake.h"
#include "qvr/platform/x11_display.h"

namespace qvr::platform {
namespace {

const Logger logger("qvr.wakeup");

class ScreenSaverHold : public AwakeHold {
 public:
  explicit ScreenSaverHold(std::unique_ptr<X11Display> display) : display_(std::move(display)) {}
  ~ScreenSaverHold() override {
    if (display_->lost()) return;
    XScreenSaverSuspend(display_->get(), False);
    XFlush(display_->get());
  }

 private:
  std::unique_ptr<X11Display> display_;
};

}  // namespace

std::unique_ptr<AwakeHold> suspend_screen_saver() {
  std::unique_ptr<X11Display> display;
  try {
    display = std::make_unique<X11Display>();
  } catch (const X11Error& e) {
    logger.debug("no display to keep awake: %s", e.what());
    return nullptr;
  }
  int event_base = 0;
  int error_base = 0;
  if (!XScreenSaverQueryExtension(display->get(), &event_base, &error_base)) {
    logger.debug("the display has no screen-saver extension");
    return nullptr;
  }
  XScreenSaverSuspend(display->get(), True);
  if (const int error = display->sync_errors(); error != 0) {
    logger.debug("the display refused to hold off its screen saver: %s",
                 display->error_text(error).c_str());
    return nullptr;
  }
  return std::make_unique<ScreenSaverHold>(std::move(display));
}

}  // namespace qvr::platform
