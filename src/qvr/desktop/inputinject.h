// Input injection: a viewer's mouse and keyboard events become real input on
// this desktop. Positions arrive as fractions of the streamed monitor, keys
// as Windows virtual-key and set-1 scan codes (the physical key, so this
// machine's layout decides the character), text as Unicode. The injector
// remembers what it holds down so that it can let go of all of it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include "qvr/base/monitor.h"
#include "qvr/platform/input.h"

namespace qvr {

// Any thread may call any member: the injector takes one lock around the
// enabled check and the events it sends, so switching input off and events
// of the receive thread cannot interleave. Typed text takes it once per
// character, so switching input off stops a text between two characters.
class InputInjector {
 public:
  // Characters typed from one "key" message; the rest of a longer text is
  // dropped. A person's typing or an input method's commit is far shorter,
  // and each character may remap a key, which every program on the desktop
  // is told about.
  static constexpr std::size_t MAX_TYPED_CHARS = 32;
  // Larger wheel deltas in one event are cut to this (ten notches).
  static constexpr int MAX_WHEEL_DELTA = 1200;
  static constexpr int WHEEL_NOTCH = 120;

  // Without a monitor, positions map onto 0,0 1920 x 1080 until one is set.
  explicit InputInjector(std::optional<Monitor> monitor = std::nullopt);
  // Lets go of everything held and undoes any remapped keys.
  ~InputInjector();
  InputInjector(const InputInjector&) = delete;
  InputInjector& operator=(const InputInjector&) = delete;

  // The rectangle that later positions map onto.
  void set_monitor(const Monitor& monitor);

  // Whether this desktop takes injected input; when not, every call does
  // nothing (the reason is logged once).
  bool available() const;

  // The session's input permission, on by default. Switching it off lets go
  // of every key and button held, before any later event can slip in.
  bool enabled() const;
  void set_enabled(bool enabled);

  // action: "move", "down", "up" or "wheel"; an unknown action only moves.
  // nx, ny: fractions of the monitor (clamped to 0..1), used only together.
  // button: "left", "middle" or "right"; other names act as "left".
  // delta: wheel delta, WHEEL_NOTCH per notch, positive away from the user
  // or, horizontal, to the left; clamped to +/-MAX_WHEEL_DELTA.
  void mouse(std::string_view action, std::optional<double> nx = std::nullopt,
             std::optional<double> ny = std::nullopt, std::string_view button = "left",
             std::int64_t delta = 0, bool horizontal = false);

  // A key by virtual-key code and/or scan code (extended keys as 0xE0xx or
  // 0x1xx); when both are 0, the text is typed instead (on the press).
  void key(int vk = 0, int scan = 0, bool down = true, std::string_view unicode_char = "");

  // Types UTF-8 text, at most MAX_TYPED_CHARS characters of it; the text
  // arrives on the press, a release adds nothing. Characters without a key
  // on this layout are typed all the same, each as itself: when every
  // borrowed key was used too recently, this waits until one is free again.
  void type_unicode(std::string_view text, bool down = true);

  // Lets go of every key and button this injector holds, enabled or not.
  void release_all();

  std::size_t held_keys() const;
  std::size_t held_buttons() const;

 private:
  bool ready();
  // Sends the queued events; false (and the backend dropped) when the desktop is gone.
  bool deliver();
  void type_text(std::string_view text);
  void release_locked();

  mutable std::mutex mutex_;
  std::unique_ptr<platform::InputBackend> backend_;
  std::chrono::steady_clock::time_point last_open_attempt_;
  bool logged_unavailable_ = false;
  std::atomic<bool> warned_long_text_{false};
  bool enabled_ = true;
  Monitor monitor_;
  // (virtual-key code, scan code) as the press gave them, and the key pressed.
  std::map<std::pair<int, int>, platform::KeyHandle> held_keys_;
  std::set<platform::MouseButton> held_buttons_;
  // Wheel delta short of a whole notch, vertical and horizontal, so that
  // fine-grained wheels add up instead of being lost.
  int wheel_rest_[2] = {0, 0};
};

}  // namespace qvr
