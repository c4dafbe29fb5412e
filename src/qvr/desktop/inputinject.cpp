#include "qvr/desktop/inputinject.h"

#include <QString>
#include <algorithm>
#include <cmath>
#include <thread>

#include "qvr/base/log.h"

namespace qvr {
namespace {

Logger logger("qvr.input");

using platform::KeyHandle;
using platform::MouseButton;

// A desktop that went away may come back (a restarted X server); looking
// for it at most this often keeps a stream of events from hammering it.
constexpr auto REOPEN_INTERVAL = std::chrono::seconds(1);

constexpr int MAX_VK = 0xFF;
constexpr int MAX_SCAN = 0xFFFF;  // a set-1 code with its prefix byte

MouseButton button_named(std::string_view name) {
  if (name == "right") return MouseButton::right;
  if (name == "middle") return MouseButton::middle;
  return MouseButton::left;
}

// The pixel of the monitor at a fraction of its size, halves to even as the
// desktop's absolute coordinates would round; 1.0 is the last pixel, not the
// first of the neighbouring monitor.
int pixel_at(double fraction, int origin, int size) {
  const double offset = std::nearbyint(std::clamp(fraction, 0.0, 1.0) * size);
  return origin + std::clamp(static_cast<int>(offset), 0, std::max(size - 1, 0));
}

}  // namespace

InputInjector::InputInjector(std::optional<Monitor> monitor)
    : monitor_(monitor.value_or(Monitor{0, 0, 0, 1920, 1080, true, ""})) {
  std::lock_guard lock(mutex_);
  ready();
}

InputInjector::~InputInjector() {
  std::lock_guard lock(mutex_);
  release_locked();
}

void InputInjector::set_monitor(const Monitor& monitor) {
  std::lock_guard lock(mutex_);
  monitor_ = monitor;
}

bool InputInjector::available() const {
  std::lock_guard lock(mutex_);
  return backend_ != nullptr;
}

bool InputInjector::enabled() const {
  std::lock_guard lock(mutex_);
  return enabled_;
}

void InputInjector::set_enabled(bool enabled) {
  std::lock_guard lock(mutex_);
  enabled_ = enabled;
  if (!enabled) release_locked();
}

std::size_t InputInjector::held_keys() const {
  std::lock_guard lock(mutex_);
  return held_keys_.size();
}

std::size_t InputInjector::held_buttons() const {
  std::lock_guard lock(mutex_);
  return held_buttons_.size();
}

bool InputInjector::ready() {
  if (backend_) return true;
  const auto now = std::chrono::steady_clock::now();
  if (logged_unavailable_ && now - last_open_attempt_ < REOPEN_INTERVAL) return false;
  last_open_attempt_ = now;
  try {
    backend_ = platform::open_input_backend();
    if (logged_unavailable_) logger.info("input injection is available again");
    logged_unavailable_ = false;
    return true;
  } catch (const platform::InputUnavailable& e) {
    if (!logged_unavailable_) {
      logger.warning("input injection is not available on this system: %s", e.what());
      logged_unavailable_ = true;
    }
    return false;
  }
}

bool InputInjector::deliver() {
  if (backend_->flush()) return true;
  logger.warning("input injection stopped: the connection to the desktop was lost");
  backend_.reset();
  logged_unavailable_ = true;
  last_open_attempt_ = std::chrono::steady_clock::now();
  // What the lost desktop held is gone with it.
  held_keys_.clear();
  held_buttons_.clear();
  return false;
}

void InputInjector::mouse(std::string_view action, std::optional<double> nx,
                          std::optional<double> ny, std::string_view button, std::int64_t delta,
                          bool horizontal) {
  std::lock_guard lock(mutex_);
  if (!enabled_ || !ready()) return;
  // A peer's NaN is no position at all.
  if (nx && ny && !std::isnan(*nx) && !std::isnan(*ny)) {
    backend_->move_to(pixel_at(*nx, monitor_.left, monitor_.width),
                      pixel_at(*ny, monitor_.top, monitor_.height));
  }
  if (action == "down" || action == "up") {
    const MouseButton b = button_named(button);
    const bool down = action == "down";
    backend_->button(b, down);
    if (down) {
      held_buttons_.insert(b);
    } else {
      held_buttons_.erase(b);
    }
  } else if (action == "wheel" && delta != 0) {
    const int d =
        static_cast<int>(std::clamp<std::int64_t>(delta, -MAX_WHEEL_DELTA, MAX_WHEEL_DELTA));
    int& rest = wheel_rest_[horizontal ? 1 : 0];
    if ((rest > 0 && d < 0) || (rest < 0 && d > 0)) rest = 0;  // turned back: start afresh
    rest += d;
    const int clicks = rest / WHEEL_NOTCH;
    rest -= clicks * WHEEL_NOTCH;
    if (clicks != 0) backend_->wheel(clicks, horizontal);
  }
  deliver();
}

void InputInjector::key(int vk, int scan, bool down, std::string_view unicode_char) {
  if (vk == 0 && scan == 0) {
    // The release of a typed text has nothing left to do: it went in whole.
    if (down && !unicode_char.empty()) type_text(unicode_char);
    return;
  }
  std::lock_guard lock(mutex_);
  if (!enabled_ || !ready()) return;
  // Codes no keyboard has would only fill the held set of a hostile peer.
  if (vk < 0 || vk > MAX_VK || scan < 0 || scan > MAX_SCAN) return;
  const std::pair codes{vk, scan};
  auto held = held_keys_.find(codes);
  std::optional<KeyHandle> handle;
  if (held != held_keys_.end()) {
    handle = held->second;
  } else {
    handle = backend_->find_key(vk, scan);
  }
  if (!handle) {
    logger.debug("no key on this desktop for virtual-key code %d, scan code 0x%x", vk, scan);
    return;
  }
  backend_->key(*handle, down);
  if (down) {
    held_keys_[codes] = *handle;
  } else if (held != held_keys_.end()) {
    held_keys_.erase(held);
  }
  deliver();
}

void InputInjector::type_unicode(std::string_view text, bool down) {
  if (down && !text.empty()) type_text(text);
}

void InputInjector::type_text(std::string_view text) {
  // Only as much is decoded as may be typed.
  const std::string_view head = text.substr(0, MAX_TYPED_CHARS * 4);
  std::u32string chars =
      QString::fromUtf8(head.data(), static_cast<qsizetype>(head.size())).toStdU32String();
  if (chars.size() > MAX_TYPED_CHARS || head.size() < text.size()) {
    // Said once: a peer that keeps sending such texts must not flood the log.
    const Level level = warned_long_text_.exchange(true) ? Level::debug : Level::warning;
    logger.write(level,
                 "typed text cut to its first " + std::to_string(MAX_TYPED_CHARS) + " characters");
    chars.resize(std::min(chars.size(), MAX_TYPED_CHARS));
  }
  for (std::size_t i = 0; i < chars.size();) {
    std::optional<std::chrono::milliseconds> wait;
    {
      std::lock_guard lock(mutex_);
      if (!enabled_ || !ready()) return;
      wait = backend_->type_char(chars[i]);
      if (!wait) {
        ++i;
        if (!deliver()) return;
      }
    }
    // Outside the lock: input may be switched off meanwhile.
    if (wait) std::this_thread::sleep_for(*wait);
  }
}

void InputInjector::release_all() {
  std::lock_guard lock(mutex_);
  release_locked();
}

void InputInjector::release_locked() {
  wheel_rest_[0] = wheel_rest_[1] = 0;
  if (!backend_) {
    held_keys_.clear();
    held_buttons_.clear();
    return;
  }
  for (const auto& [codes, handle] : held_keys_) backend_->key(handle, false);
  held_keys_.clear();
  for (MouseButton b : held_buttons_) backend_->button(b, false);
  held_buttons_.clear();
  backend_->restore();
  // Whoever switched input off may rely on it being off when this returns.
  if (deliver()) backend_->sync();
}

}  // namespace qvr
