// Input injection on X11 through the XTEST extension: fake motion, button
// and key events on the default screen, as if from the core devices.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <linux/input-event-codes.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "qvr/base/log.h"
#include "qvr/platform/input.h"
#include "qvr/platform/x11_display.h"
#include "qvr/platform/x11_keytable.h"

namespace qvr::platform {
namespace {

Logger logger("qvr.input");

// An evdev keymap numbers its keycodes as the kernel numbers its keys, plus 8.
constexpr int EVDEV_OFFSET = 8;

using Clock = std::chrono::steady_clock;

// A program looks a key's symbol up in the keymap as it stands when it gets
// to the event, not as it stood when the key was sent, and the server tells
// nobody when that was. A borrowed key is therefore pointed at another
// character only once the programs had this long to read its last use:
// longer than any program that keeps up with its input lags behind.
constexpr auto REUSE_AFTER = std::chrono::milliseconds(250);

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

class XTestInput final : public InputBackend {
 public:
  XTestInput();

  void move_to(int x, int y) override;
  void button(MouseButton button, bool down) override;
  void wheel(int clicks, bool horizontal) override;
  std::optional<KeyHandle> find_key(int vk, int scan) override;
  void key(KeyHandle key, bool down) override;
  std::optional<std::chrono::milliseconds> type_char(char32_t c) override;
  bool flush() override;
  void sync() override;
  void restore() override;

 private:
  // A keycode with no symbols in the server's mapping, which we may point at
  // any keysym for as long as we need it. Left mapped after use, because the
  // client receiving the key may look it up only later; taken back by
  // restore() or, REUSE_AFTER after its last use, when another character
  // needs the slot.
  struct Spare {
    KeyCode keycode = 0;
    KeySym sym = NoSymbol;
    std::uint64_t last_use = 0;
    Clock::time_point used_at{};  // when the server had its last events
    bool held = false;
  };

  void read_keymap();
  void take_events();
  KeySym sym_at(int keycode, int column) const;
  bool has_symbols(int keycode) const;
  std::optional<KeyCode> layout_keycode(KeySym sym) const;
  bool is_spare(int keycode) const;
  // The slot for a symbol: one holding it already, else an empty or the
  // longest unused one that programs are done with. None when there is none;
  // then `free_at`, when given, is set to the time one frees up (or left as
  // it is when none will).
  Spare* spare_for(KeySym sym, Clock::time_point* free_at = nullptr);
  Spare* find_spare(KeyCode keycode);
  void set_spare(Spare& spare, KeySym sym);

  X11Display display_;
  int screen_ = 0;
  int xkb_event_ = -1;  // the XKB extension's event code, -1 without it
  int min_keycode_ = 0;
  int max_keycode_ = 0;
  int per_keycode_ = 0;
  std::vector<KeySym> keymap_;  // rows of per_keycode_ symbols from min_keycode_
  bool evdev_ = false;
  std::vector<Spare> spares_;
  std::uint64_t uses_ = 0;
  bool warned_no_spare_ = false;
};

XTestInput::XTestInput() try : display_() {
  Display* d = display_.get();
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(d, &event_base, &error_base, &major, &minor)) {
    throw InputUnavailable("the X display has no XTEST extension");
  }
  // Our events must get through even while another client grabs the server.
  XTestGrabControl(d, True);
  screen_ = DefaultScreen(d);
  // A layout loaded through XKB (setxkbmap, a desktop's layout switcher)
  // tells only the clients that ask for its own events.
  int opcode = 0, xkb_error = 0, xkb_major = XkbMajorVersion, xkb_minor = XkbMinorVersion;
  if (XkbQueryExtension(d, &opcode, &xkb_event_, &xkb_error, &xkb_major, &xkb_minor)) {
    const unsigned long mask = XkbNewKeyboardNotifyMask | XkbMapNotifyMask;
    XkbSelectEvents(d, XkbUseCoreKbd, mask, mask);
  } else {
    xkb_event_ = -1;
  }
  XDisplayKeycodes(d, &min_keycode_, &max_keycode_);
  read_keymap();
  evdev_ =
      sym_at(KEY_ESC + EVDEV_OFFSET, 0) == XK_Escape && sym_at(KEY_UP + EVDEV_OFFSET, 0) == XK_Up;
  if (!evdev_) logger.info("the X keymap is not evdev-numbered; keys go by virtual-key code");

  std::vector<bool> modifier(static_cast<std::size_t>(max_keycode_) + 1, false);
  if (XModifierKeymap* mods = XGetModifierMapping(d)) {
    for (int i = 0; i < 8 * mods->max_keypermod; ++i) modifier[mods->modifiermap[i]] = true;
    XFreeModifiermap(mods);
  }
  for (int keycode = min_keycode_; keycode <= max_keycode_; ++keycode) {
    if (!has_symbols(keycode) && !modifier[static_cast<std::size_t>(keycode)]) {
      spares_.push_back(Spare{static_cast<KeyCode>(keycode)});
    }
  }
  display_.check("the keyboard mapping query");
} catch (const X11Error& e) {
  throw InputUnavailable(e.what());
}

void XTestInput::read_keymap() {
  int per = 0;
  KeySym* syms = XGetKeyboardMapping(display_.get(), static_cast<KeyCode>(min_keycode_),
                                     max_keycode_ - min_keycode_ + 1, &per);
  if (syms == nullptr) {
    keymap_.clear();
    per_keycode_ = 0;
    return;
  }
  per_keycode_ = per;
  keymap_.assign(syms, syms + static_cast<std::size_t>(per) * (max_keycode_ - min_keycode_ + 1));
  XFree(syms);
  // A new layout empties our slots; a slot another client has since given
  // symbols of its own is theirs.
  std::erase_if(spares_, [this](Spare& s) {
    if (s.held || (s.sym != NoSymbol && sym_at(s.keycode, 0) == s.sym)) return false;
    s.sym = NoSymbol;
    return has_symbols(s.keycode);
  });
}

// The mapping changes under us (a layout switch, our own remapping, other
// clients); the server tells every client, and we read it again.
void XTestInput::take_events() {
  Display* d = display_.get();
  bool stale = false;
  while (!display_.lost() && XPending(d) > 0) {
    XEvent event;
    XNextEvent(d, &event);
    if (event.type == MappingNotify && event.xmapping.request == MappingKeyboard) stale = true;
    if (event.type == xkb_event_) {
      const int kind = reinterpret_cast<const XkbAnyEvent&>(event).xkb_type;
      if (kind == XkbNewKeyboardNotify || kind == XkbMapNotify) stale = true;
    }
  }
  if (stale && !display_.lost()) read_keymap();
}

KeySym XTestInput::sym_at(int keycode, int column) const {
  if (keycode < min_keycode_ || keycode > max_keycode_ || column >= per_keycode_) return NoSymbol;
  const std::size_t index =
      static_cast<std::size_t>(keycode - min_keycode_) * per_keycode_ + column;
  return index < keymap_.size() ? keymap_[index] : NoSymbol;
}

bool XTestInput::has_symbols(int keycode) const {
  for (int column = 0; column < per_keycode_; ++column) {
    if (sym_at(keycode, column) != NoSymbol) return true;
  }
  return false;
}

// As Xlib searches: the first column (unshifted) of every key before the
// next, so a symbol's own key wins over a key that carries it shifted.
std::optional<KeyCode> XTestInput::layout_keycode(KeySym sym) const {
  for (int column = 0; column < per_keycode_; ++column) {
    for (int keycode = min_keycode_; keycode <= max_keycode_; ++keycode) {
      if (sym_at(keycode, column) == sym && !is_spare(keycode)) {
        return static_cast<KeyCode>(keycode);
      }
    }
  }
  return std::nullopt;
}

bool XTestInput::is_spare(int keycode) const {
  return std::ranges::any_of(spares_, [keycode](const Spare& s) { return s.keycode == keycode; });
}

XTestInput::Spare* XTestInput::find_spare(KeyCode keycode) {
  for (Spare& s : spares_) {
    if (s.keycode == keycode) return &s;
  }
  return nullptr;
}

XTestInput::Spare* XTestInput::spare_for(KeySym sym, Clock::time_point* free_at) {
  const auto now = Clock::now();
  Spare* best = nullptr;
  const Spare* soonest = nullptr;
  for (Spare& s : spares_) {
    if (s.sym == sym) {
      best = &s;
      break;
    }
    if (s.held) continue;
    if (now - s.used_at < REUSE_AFTER) {
      if (soonest == nullptr || s.used_at < soonest->used_at) soonest = &s;
      continue;
    }
    // An empty slot first, then the one whose character is longest gone.
    if (best == nullptr ||
        (best->sym != NoSymbol && (s.sym == NoSymbol || s.last_use < best->last_use))) {
      best = &s;
    }
  }
  if (best == nullptr && soonest != nullptr && free_at != nullptr) {
    *free_at = soonest->used_at + REUSE_AFTER;
    return nullptr;
  }
  if (best == nullptr) {
    if (!warned_no_spare_) {
      logger.warning("no free key to type a character with; characters without a key are dropped");
      warned_no_spare_ = true;
    }
    return nullptr;
  }
  if (best->sym != sym) set_spare(*best, sym);
  best->last_use = ++uses_;
  return best;
}

void XTestInput::set_spare(Spare& spare, KeySym sym) {
  // Both levels the same, so a held Shift or Caps Lock cannot change it.
  KeySym syms[2] = {sym, sym};
  XChangeKeyboardMapping(display_.get(), spare.keycode, 2, syms, 1);
  spare.sym = sym;
  for (int column = 0; column < per_keycode_; ++column) {
    keymap_[static_cast<std::size_t>(spare.keycode - min_keycode_) * per_keycode_ + column] =
        column < 2 ? sym : NoSymbol;
  }
}

void XTestInput::move_to(int x, int y) {
  XTestFakeMotionEvent(display_.get(), screen_, x, y, CurrentTime);
}

void XTestInput::button(MouseButton button, bool down) {
  const unsigned number = button == MouseButton::middle ? 2 : button == MouseButton::right ? 3 : 1;
  XTestFakeButtonEvent(display_.get(), number, down ? True : False, CurrentTime);
}

void XTestInput::wheel(int clicks, bool horizontal) {
  const unsigned number = horizontal ? (clicks > 0 ? 6 : 7) : (clicks > 0 ? 4 : 5);
  for (int i = 0; i < std::abs(clicks); ++i) {
    XTestFakeButtonEvent(display_.get(), number, True, CurrentTime);
    XTestFakeButtonEvent(display_.get(), number, False, CurrentTime);
  }
}

std::optional<KeyHandle> XTestInput::find_key(int vk, int scan) {
  take_events();
  if (evdev_) {
    const int keycode = linux_key_for_scan(scan, vk) + EVDEV_OFFSET;
    // A key position the layout leaves empty types nothing; the virtual key may.
    if (keycode > EVDEV_OFFSET && keycode <= max_keycode_ && has_symbols(keycode)) {
      return static_cast<KeyHandle>(keycode);
    }
  }
  const auto syms = keysyms_for_vk(vk);
  for (std::uint32_t sym : syms) {
    if (auto keycode = layout_keycode(sym)) return *keycode;
  }
  // A key this layout lacks (F13 and beyond on most) borrows a spare keycode.
  if (!syms.empty()) {
    if (Spare* spare = spare_for(syms.front())) return spare->keycode;
  }
  return std::nullopt;
}

void XTestInput::key(KeyHandle key, bool down) {
  if (Spare* spare = find_spare(static_cast<KeyCode>(key))) {
    spare->held = down;
    spare->last_use = ++uses_;
    spare->used_at = Clock::now();
  }
  XTestFakeKeyEvent(display_.get(), key, down ? True : False, CurrentTime);
}

std::optional<std::chrono::milliseconds> XTestInput::type_char(char32_t c) {
  take_events();
  const KeySym sym = keysym_for_char(c);
  if (sym == NoSymbol || display_.lost()) return std::nullopt;
  Clock::time_point free_at{};
  Spare* spare = spare_for(sym, &free_at);
  if (spare == nullptr) {
    if (free_at == Clock::time_point{}) return std::nullopt;
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(free_at - Clock::now());
    return std::max(wait, std::chrono::milliseconds(1));
  }
  XTestFakeKeyEvent(display_.get(), spare->keycode, True, CurrentTime);
  XTestFakeKeyEvent(display_.get(), spare->keycode, False, CurrentTime);
  // Once the server has them, the events wait in the programs' queues, and
  // the time they get to read them starts.
  sync();
  spare->used_at = Clock::now();
  return std::nullopt;
}

bool XTestInput::flush() {
  if (!display_.lost()) XFlush(display_.get());
  if (const int code = display_.take_error()) {
    logger.debug("the X server refused an input request: %s", display_.error_text(code).c_str());
  }
  return !display_.lost();
}

void XTestInput::sync() {
  if (const int code = display_.sync_errors()) {
    logger.debug("the X server refused an input request: %s", display_.error_text(code).c_str());
  }
}

void XTestInput::restore() {
  Clock::time_point last{};
  for (const Spare& s : spares_) {
    if (!s.held && s.sym != NoSymbol) last = std::max(last, s.used_at);
  }
  // Emptied any sooner, the last characters typed would read as nothing.
  if (const auto wait = last + REUSE_AFTER - Clock::now(); wait > Clock::duration::zero()) {
    std::this_thread::sleep_for(std::min<Clock::duration>(wait, REUSE_AFTER));
  }
  for (Spare& s : spares_) {
    if (s.held || s.sym == NoSymbol) continue;
    set_spare(s, NoSymbol);
  }
}

}  // namespace

std::unique_ptr<InputBackend> open_input_backend() {
  if (env("DISPLAY").empty()) throw InputUnavailable("no X display is set (DISPLAY is empty)");
  if (env("XDG_SESSION_TYPE") == "wayland") {
    throw InputUnavailable("this is a Wayland session, where X11 input reaches only X11 windows");
  }
  return std::make_unique<XTestInput>();
}

}  // namespace qvr::platform
