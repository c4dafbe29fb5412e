// The viewer's side of the key table: what a local key event becomes on the
// wire, a Windows virtual-key code and a set-1 scan code for the physical key
// (E0-prefixed keys as 0xE0xx), and the text for characters that no key code
// can carry. Pure: no widget, no X connection.
#pragma once

#include <QString>
#include <Qt>

#include <cstdint>
#include <optional>

namespace qvr {

// What a key event says about the key, as Qt reports it on X11 and Wayland.
struct LocalKey {
  int qt_key = 0;             // Qt::Key
  std::uint32_t keysym = 0;   // native virtual key: the X keysym
  std::uint32_t keycode = 0;  // native scan code: the X (evdev) keycode
  Qt::KeyboardModifiers modifiers;
  QString text;  // what the key typed, if anything
};

struct WireKey {
  int vk = 0;    // Windows virtual-key code, 0 when the key has none
  int scan = 0;  // set-1 scan code, 0xE000 | code for extended keys, 0 when none
  QString text;  // printable text the key typed (control characters left out)

  bool operator==(const WireKey&) const = default;
};

// The wire form of a key, or nothing when there is neither a key code nor
// text to send. Left and right modifiers keep their own codes; a character
// from a key with no code goes as text alone (both codes 0).
std::optional<WireKey> map_key(const LocalKey& key);

// The set-1 scan code of an X keycode of the evdev keymap, 0 when unknown.
int scan_for_x_keycode(std::uint32_t keycode);

}  // namespace qvr
