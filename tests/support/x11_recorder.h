// An X client window that records the keys and buttons it receives, and a
// probe of what the server holds down: how tests see input arrive on a
// display. Include after gtest and Qt: Xlib's macros (None, KeyPress) clash
// with their names.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qvr::test {

struct DisplayCloser {
  void operator()(Display* d) const { XCloseDisplay(d); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

inline DisplayPtr open_display(const std::string& name) {
  DisplayPtr d(XOpenDisplay(name.c_str()));
  if (!d) throw std::runtime_error("cannot open " + name);
  return d;
}

struct KeyRecord {
  unsigned keycode;
  KeySym sym;
  std::string text;
};

struct ButtonRecord {
  unsigned button;
  bool press;
  int x, y;
};

// A client window over the whole screen, holding the keyboard focus, whose
// own thread reads its events as an application's loop would and records
// the key presses (looked up through an input context, as toolkits do) and
// the button events.
class RecordingWindow {
 public:
  // Over the whole screen in black, unless given a place and a colour.
  explicit RecordingWindow(const std::string& display, int x = 0, int y = 0, int width = 0,
                           int height = 0, unsigned long background = 0)
      : display_(open_display(display)) {
    Display* d = display_.get();
    const int screen = DefaultScreen(d);
    window_ = XCreateSimpleWindow(d, RootWindow(d, screen), x, y,
                                  width > 0 ? width : DisplayWidth(d, screen),
                                  height > 0 ? height : DisplayHeight(d, screen), 0, 0, background);
    XSelectInput(
        d, window_,
        KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | StructureNotifyMask);
    // Without an input method server, "none" makes Xlib's own UTF-8 lookup.
    XSetLocaleModifiers("@im=none");
    im_ = XOpenIM(d, nullptr, nullptr, nullptr);
    if (im_ == nullptr) throw std::runtime_error("no input method");
    ic_ = XCreateIC(im_, XNInputStyle, XIMPreeditNothing | XIMStatusNothing, XNClientWindow,
                    window_, XNFocusWindow, window_, nullptr);
    if (ic_ == nullptr) throw std::runtime_error("no input context");
    XMapWindow(d, window_);
    XEvent event;
    do {
      XNextEvent(d, &event);
    } while (event.type != MapNotify);
    XSetInputFocus(d, window_, RevertToPointerRoot, CurrentTime);
    // A key held past the repeat delay on a slow machine would otherwise
    // add presses the test did not make.
    XAutoRepeatOff(d);
    // Xlib reads the keymap at its first lookup and only then asks to hear
    // of changes; a change made while it reads would be lost to it for good.
    // Applications read theirs at start-up, and so does this window.
    XKeysymToKeycode(d, XK_a);
    XSync(d, False);
    reader_ = std::thread([this] { read_events(); });
  }

  ~RecordingWindow() {
    stop_ = true;
    reader_.join();
    XDestroyIC(ic_);
    XCloseIM(im_);
  }

  std::vector<KeyRecord> keys() {
    std::lock_guard lock(mutex_);
    return keys_;
  }
  std::vector<ButtonRecord> buttons() {
    std::lock_guard lock(mutex_);
    return buttons_;
  }
  // What arrived, key by key, for failure messages.
  std::string describe() {
    std::string all;
    for (const KeyRecord& k : keys()) {
      all += std::to_string(k.keycode) + ":" + std::to_string(k.sym) + "[" + k.text + "] ";
    }
    return all;
  }
  std::string text() {
    std::string all;
    for (const KeyRecord& k : keys()) all += k.text;
    return all;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    keys_.clear();
    buttons_.clear();
  }

 private:
  void read_events() {
    Display* d = display_.get();
    while (!stop_) {
      pollfd p{ConnectionNumber(d), POLLIN, 0};
      poll(&p, 1, 20);
      while (XPending(d) > 0) {
        XEvent event;
        XNextEvent(d, &event);
        if (XFilterEvent(&event, None)) continue;
        record(event);
      }
    }
  }

  void record(XEvent& event) {
    if (event.type == MappingNotify) {
      XRefreshKeyboardMapping(&event.xmapping);
    } else if (event.type == KeyPress) {
      char text[64];
      KeySym sym = NoSymbol;
      Status status = 0;
      const int length = Xutf8LookupString(ic_, &event.xkey, text, sizeof text - 1, &sym, &status);
      std::lock_guard lock(mutex_);
      keys_.push_back({event.xkey.keycode, sym, std::string(text, std::max(length, 0))});
    } else if (event.type == ButtonPress || event.type == ButtonRelease) {
      std::lock_guard lock(mutex_);
      buttons_.push_back({event.xbutton.button, event.type == ButtonPress, event.xbutton.x_root,
                          event.xbutton.y_root});
    }
  }

  DisplayPtr display_;
  Window window_ = 0;
  XIM im_ = nullptr;
  XIC ic_ = nullptr;
  std::thread reader_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<KeyRecord> keys_;
  std::vector<ButtonRecord> buttons_;
};

// The pressed keys and the pointer as the server sees them, from a third
// connection.
class Probe {
 public:
  explicit Probe(const std::string& display) : display_(open_display(display)) {}

  std::pair<int, int> pointer() { return query().first; }
  unsigned buttons_down() {
    return query().second & (Button1Mask | Button2Mask | Button3Mask | Button4Mask | Button5Mask);
  }
  std::vector<int> keys_down() {
    char map[32];
    XQueryKeymap(display_.get(), map);
    std::vector<int> down;
    for (int i = 0; i < 256; ++i) {
      if (map[i / 8] & (1 << (i % 8))) down.push_back(i);
    }
    return down;
  }
  int keycode(KeySym sym) { return XKeysymToKeycode(display_.get(), sym); }
  std::vector<KeySym> keyboard_mapping() {
    int min = 0, max = 0, per = 0;
    XDisplayKeycodes(display_.get(), &min, &max);
    KeySym* syms = XGetKeyboardMapping(display_.get(), min, max - min + 1, &per);
    std::vector<KeySym> all(syms, syms + (max - min + 1) * per);
    XFree(syms);
    return all;
  }

 private:
  std::pair<std::pair<int, int>, unsigned> query() {
    Window root = 0, child = 0;
    int x = 0, y = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(display_.get(), DefaultRootWindow(display_.get()), &root, &child, &x, &y, &wx,
                  &wy, &mask);
    return {{x, y}, mask};
  }
  DisplayPtr display_;
};

}  // namespace qvr::test
