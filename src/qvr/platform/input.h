// What input injection needs from the platform: fake pointer and keyboard
// events on the local desktop. The X11 layer (XTest) implements it; another
// platform's layer would sit beside it behind the same interface.
//
// A backend is not thread-safe; its owner serialises every call.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace qvr::platform {

class InputUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class MouseButton { left, middle, right };

// A key as the platform addresses it, so that its release goes to the very
// key that was pressed even if the keyboard layout changed in between.
using KeyHandle = unsigned;

class InputBackend {
 public:
  virtual ~InputBackend() = default;

  // Each of these queues events; flush() delivers the queue in order.
  // A point on the whole desktop, in virtual-desktop pixels.
  virtual void move_to(int x, int y) = 0;
  virtual void button(MouseButton button, bool down) = 0;
  // Wheel clicks: positive turns up (away from the user) or, horizontal, left.
  virtual void wheel(int clicks, bool horizontal) = 0;

  // The key a Windows virtual-key code and/or set-1 scan code stand for
  // (0 for "not given"); none when this system has no such key.
  virtual std::optional<KeyHandle> find_key(int vk, int scan) = 0;
  virtual void key(KeyHandle key, bool down) = 0;
  // Types one character (press and release), delivered at once. None when
  // it was typed or cannot be typed at all; otherwise how long to wait
  // before trying it again: every key it could borrow was used too recently
  // for the programs reading them to have looked its symbol up yet.
  virtual std::optional<std::chrono::milliseconds> type_char(char32_t c) = 0;

  // Delivers what was queued; false when the desktop can take no more input
  // (its connection is gone), after which the backend is dead.
  virtual bool flush() = 0;
  // Waits until the desktop has applied everything delivered so far.
  virtual void sync() = 0;
  // Undoes temporary changes made for typing (keys remapped to characters),
  // except for keys still held down; first waits (briefly) until programs
  // had the time to read the last typed character.
  virtual void restore() = 0;
};

// Opens the desktop's input. Throws InputUnavailable with one plain sentence
// saying why there is none.
std::unique_ptr<InputBackend> open_input_backend();

}  // namespace qvr::platform
