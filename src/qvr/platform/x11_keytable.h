// The one translation from the keys the wire carries (Windows virtual-key
// codes and PC set-1 scan codes) to what an X server understands: Linux input
// key numbers (an evdev keymap's X keycode is that number + 8) and keysyms.
// Pure tables, no X connection.
#pragma once

#include <cstdint>
#include <span>

namespace qvr::platform {

// Virtual keys that name one of the E0-prefixed keys, so a scan code sent with
// them means that key even when its extended marking got lost on the way
// (the navigation block beside the numeric keypad, for instance).
bool is_extended_vk(int vk);

// The Linux KEY_* number of the physical key a scan code names, or 0 when it
// names none. Accepts a set-1 code alone (0x1E), with its E0 prefix in the
// high byte (0xE04B) or marked extended by bit 0x100 (0x14B), and E1-prefixed
// Pause (0xE11D). The virtual key settles the two readings of 0x45 (Pause or
// Num Lock) and marks extended keys as above; 0 when unknown.
int linux_key_for_scan(int scan, int vk = 0);

// X keysyms for a virtual-key code, the best first (later ones serve layouts
// without the first); empty for an unknown code.
std::span<const std::uint32_t> keysyms_for_vk(int vk);

// The keysym that types one Unicode character: Latin-1 keysyms below 0x100,
// Unicode keysyms (0x1000000 + code point) above; Return, Tab and BackSpace
// for the control characters that have a key; 0 for anything else that
// cannot be typed (other controls, surrogates, beyond U+10FFFF).
std::uint32_t keysym_for_char(char32_t c);

}  // namespace qvr::platform
