/*
 * Routes Xlib's process-wide error and I/O-error callbacks to a per-connection record, found by
 * Display pointer in a mutex-guarded registry, so each X11Display reports its first X error and a
 * lost server instead of the process ending. The constructor installs the handlers once, opens the
 * connection and registers its state; the destructor closes it and removes only its own entry.
 * Callers issue requests, then call sync_errors() or check() to read and clear the recorded error,
 * while lost() lets sync_errors skip the round trip on a dead connection.
 */
#include "qvr/platform/x11_display.h"

#include <X11/Xlib.h>

#include <map>
#include <memory>
#include <mutex>

namespace qvr::platform {

// Shared by the registry and the owning X11Display, so handlers write it and the owner reads it,
// both under registry_mutex.
struct X11Display::ConnectionState {
  int first_error = 0;
  bool lost = false;
};

namespace {

using ConnectionState = X11Display::ConnectionState;

// Xlib's handlers are process-wide; they find the connection here. Handlers
// run inside Xlib calls on the thread using that connection.
std::mutex registry_mutex;
std::map<Display*, std::shared_ptr<ConnectionState>>& registry() {
  static std::map<Display*, std::shared_ptr<ConnectionState>> connections;
  return connections;
}
XErrorHandler previous_error_handler = nullptr;
XIOErrorHandler previous_io_handler = nullptr;

int on_error(Display* display, XErrorEvent* event) {
  {
    std::lock_guard lock(registry_mutex);
    auto it = registry().find(display);
    if (it != registry().end()) {
      // Only the first code is kept until take_error() resets it to 0; later errors in between are
      // dropped.
      if (it->second->first_error == 0) it->second->first_error = event->error_code;
      return 0;
    }
  }
  // Connections not opened through X11Display fall through to the handler that was installed
  // before.
  return previous_error_handler ? previous_error_handler(display, event) : 0;
}

int on_io_error(Display* display) {
  {
    std::lock_guard lock(registry_mutex);
    auto it = registry().find(display);
    if (it != registry().end()) {
      it->second->lost = true;
      return 0;
    }
  }
  return previous_io_handler ? previous_io_handler(display) : 0;
}

// Called after the I/O error handler returns; Xlib's own version calls exit().
// Returning leaves the connection marked dead, which lost() reports.
void on_io_error_exit(Display* display, void*) {
  std::lock_guard lock(registry_mutex);
  auto it = registry().find(display);
  if (it != registry().end()) it->second->lost = true;
}

void install_handlers() {
  static std::once_flag once;
  // call_once keeps a second X11Display from installing again and saving on_error as the previous
  // handler, which would make on_error call itself for unregistered displays.
  std::call_once(once, [] {
    previous_error_handler = XSetErrorHandler(on_error);
    previous_io_handler = XSetIOErrorHandler(on_io_error);
  });
}

}  // namespace

X11Display::X11Display(const std::string& name) : state_(std::make_shared<ConnectionState>()) {
  install_handlers();
  display_ = XOpenDisplay(name.empty() ? nullptr : name.c_str());
  if (display_ == nullptr) {
    const char* shown = XDisplayName(name.empty() ? nullptr : name.c_str());
    throw X11Error(std::string("cannot connect to the X display \"") + (shown ? shown : "") + "\"");
  }
  {
    std::lock_guard lock(registry_mutex);
    registry()[display_] = state_;
  }
  // Set per connection, so a broken connection returns to the caller instead of exiting.
  XSetIOErrorExitHandler(display_, on_io_error_exit, nullptr);
}

X11Display::~X11Display() {
  if (display_ == nullptr) return;
  XCloseDisplay(display_);
  // Another thread may already have been handed the same address by
  // XOpenDisplay; only our own entry goes.
  std::lock_guard lock(registry_mutex);
  auto it = registry().find(display_);
  if (it != registry().end() && it->second == state_) registry().erase(it);
}

unsigned long X11Display::root() const { return DefaultRootWindow(display_); }

bool X11Display::lost() const {
  std::lock_guard lock(registry_mutex);
  return state_->lost;
}

int X11Display::take_error() {
  std::lock_guard lock(registry_mutex);
  const int code = state_->first_error;
  state_->first_error = 0;
  return code;
}

int X11Display::sync_errors() {
  if (!lost()) XSync(display_, False);
  return take_error();
}

std::string X11Display::error_text(int code) const {
  char text[256] = {};
  XGetErrorText(display_, code, text, sizeof text);
  return text;
}

void X11Display::check(const char* what) {
  if (lost()) throw X11Error(std::string("the X display connection was lost during ") + what);
  if (int code = take_error()) {
    throw X11Error(std::string("X error during ") + what + ": " + error_text(code));
  }
}

}  // namespace qvr::platform
