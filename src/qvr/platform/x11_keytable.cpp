#include "qvr/platform/x11_keytable.h"

#include <X11/XF86keysym.h>
#include <X11/keysym.h>
#include <linux/input-event-codes.h>

#include <array>

namespace qvr::platform {
namespace {

constexpr int VK_PAUSE = 19;

// clang-format off: one key a line reads best as a table.

// Set-1 codes without a prefix; below 0x54 the Linux numbering is the set-1
// numbering itself (KEY_ESC = 0x01 ... KEY_KPDOT = 0x53).
constexpr int plain_scan_key(int code) {
  if (code >= 0x01 && code <= 0x53) return code;
  if (code >= 0x64 && code <= 0x6E) return KEY_F13 + (code - 0x64);
  switch (code) {
    case 0x54:
      return KEY_SYSRQ;  // Alt+Print Screen
    case 0x56:
      return KEY_102ND;
    case 0x57:
      return KEY_F11;
    case 0x58:
      return KEY_F12;
    case 0x59:
      return KEY_KPEQUAL;
    case 0x70:
      return KEY_KATAKANAHIRAGANA;
    case 0x73:
      return KEY_RO;
    case 0x76:
      return KEY_F24;
    case 0x79:
      return KEY_HENKAN;
    case 0x7B:
      return KEY_MUHENKAN;
    case 0x7D:
      return KEY_YEN;
    case 0x7E:
      return KEY_KPCOMMA;
    default:
      return 0;
  }
}

constexpr int extended_scan_key(int code) {
  switch (code) {
    case 0x10:
      return KEY_PREVIOUSSONG;
    case 0x19:
      return KEY_NEXTSONG;
    case 0x1C:
      return KEY_KPENTER;
    case 0x1D:
      return KEY_RIGHTCTRL;
    case 0x20:
      return KEY_MUTE;
    case 0x21:
      return KEY_CALC;
    case 0x22:
      return KEY_PLAYPAUSE;
    case 0x24:
      return KEY_STOPCD;
    case 0x2E:
      return KEY_VOLUMEDOWN;
    case 0x30:
      return KEY_VOLUMEUP;
    case 0x32:
      return KEY_HOMEPAGE;
    case 0x35:
      return KEY_KPSLASH;
    case 0x37:
      return KEY_SYSRQ;  // Print Screen
    case 0x38:
      return KEY_RIGHTALT;
    case 0x45:
      return KEY_NUMLOCK;
    case 0x46:
      return KEY_PAUSE;  // Ctrl+Break
    case 0x47:
      return KEY_HOME;
    case 0x48:
      return KEY_UP;
    case 0x49:
      return KEY_PAGEUP;
    case 0x4B:
      return KEY_LEFT;
    case 0x4D:
      return KEY_RIGHT;
    case 0x4F:
      return KEY_END;
    case 0x50:
      return KEY_DOWN;
    case 0x51:
      return KEY_PAGEDOWN;
    case 0x52:
      return KEY_INSERT;
    case 0x53:
      return KEY_DELETE;
    case 0x5B:
      return KEY_LEFTMETA;
    case 0x5C:
      return KEY_RIGHTMETA;
    case 0x5D:
      return KEY_COMPOSE;  // the Menu key
    case 0x5E:
      return KEY_POWER;
    case 0x5F:
      return KEY_SLEEP;
    case 0x63:
      return KEY_WAKEUP;
    case 0x65:
      return KEY_SEARCH;
    case 0x66:
      return KEY_BOOKMARKS;
    case 0x67:
      return KEY_REFRESH;
    case 0x68:
      return KEY_STOP;
    case 0x69:
      return KEY_FORWARD;
    case 0x6A:
      return KEY_BACK;
    case 0x6B:
      return KEY_COMPUTER;
    case 0x6C:
      return KEY_MAIL;
    case 0x6D:
      return KEY_MEDIA;
    default:
      return 0;  // including the fake shifts E0 2A / E0 36
  }
}

// clang-format on

using VkRow = std::array<std::uint32_t, 2>;
using VkTable = std::array<VkRow, 256>;

constexpr VkTable make_vk_table() {
  VkTable t{};
  for (int i = 0; i < 10; ++i) {
    t[0x30 + i] = {static_cast<std::uint32_t>(XK_0 + i), 0};
    t[0x60 + i] = {static_cast<std::uint32_t>(XK_KP_0 + i), 0};
  }
  // Lower case: the unshifted keysym, which is what a layout lists first.
  for (int i = 0; i < 26; ++i) t[0x41 + i] = {static_cast<std::uint32_t>(XK_a + i), 0};
  for (int i = 0; i < 24; ++i) t[0x70 + i] = {static_cast<std::uint32_t>(XK_F1 + i), 0};
  t[0x08] = {XK_BackSpace, 0};
  t[0x09] = {XK_Tab, 0};
  t[0x0C] = {XK_Clear, XK_KP_Begin};  // keypad 5 without Num Lock
  t[0x0D] = {XK_Return, 0};
  t[0x10] = {XK_Shift_L, 0};
  t[0x11] = {XK_Control_L, 0};
  t[0x12] = {XK_Alt_L, 0};
  t[0x13] = {XK_Pause, 0};
  t[0x14] = {XK_Caps_Lock, 0};
  t[0x1B] = {XK_Escape, 0};
  t[0x1C] = {XK_Henkan, 0};
  t[0x1D] = {XK_Muhenkan, 0};
  t[0x20] = {XK_space, 0};
  t[0x21] = {XK_Prior, 0};
  t[0x22] = {XK_Next, 0};
  t[0x23] = {XK_End, 0};
  t[0x24] = {XK_Home, 0};
  t[0x25] = {XK_Left, 0};
  t[0x26] = {XK_Up, 0};
  t[0x27] = {XK_Right, 0};
  t[0x28] = {XK_Down, 0};
  t[0x29] = {XK_Select, 0};
  t[0x2A] = {XK_Print, 0};
  t[0x2B] = {XK_Execute, 0};
  t[0x2C] = {XK_Print, 0};
  t[0x2D] = {XK_Insert, 0};
  t[0x2E] = {XK_Delete, 0};
  t[0x2F] = {XK_Help, 0};
  t[0x5B] = {XK_Super_L, 0};
  t[0x5C] = {XK_Super_R, 0};
  t[0x5D] = {XK_Menu, 0};
  t[0x5F] = {XF86XK_Sleep, 0};
  t[0x6A] = {XK_KP_Multiply, 0};
  t[0x6B] = {XK_KP_Add, 0};
  t[0x6C] = {XK_KP_Separator, 0};
  t[0x6D] = {XK_KP_Subtract, 0};
  t[0x6E] = {XK_KP_Decimal, 0};
  t[0x6F] = {XK_KP_Divide, 0};
  t[0x90] = {XK_Num_Lock, 0};
  t[0x91] = {XK_Scroll_Lock, 0};
  t[0xA0] = {XK_Shift_L, 0};
  t[0xA1] = {XK_Shift_R, 0};
  t[0xA2] = {XK_Control_L, 0};
  t[0xA3] = {XK_Control_R, 0};
  t[0xA4] = {XK_Alt_L, 0};
  // Layouts with AltGr put the level-3 shift on the right Alt key instead.
  t[0xA5] = {XK_Alt_R, XK_ISO_Level3_Shift};
  t[0xA6] = {XF86XK_Back, 0};
  t[0xA7] = {XF86XK_Forward, 0};
  t[0xA8] = {XF86XK_Refresh, XF86XK_Reload};
  t[0xA9] = {XF86XK_Stop, 0};
  t[0xAA] = {XF86XK_Search, 0};
  t[0xAB] = {XF86XK_Favorites, 0};
  t[0xAC] = {XF86XK_HomePage, 0};
  t[0xAD] = {XF86XK_AudioMute, 0};
  t[0xAE] = {XF86XK_AudioLowerVolume, 0};
  t[0xAF] = {XF86XK_AudioRaiseVolume, 0};
  t[0xB0] = {XF86XK_AudioNext, 0};
  t[0xB1] = {XF86XK_AudioPrev, 0};
  t[0xB2] = {XF86XK_AudioStop, 0};
  t[0xB3] = {XF86XK_AudioPlay, XF86XK_AudioPause};
  t[0xB4] = {XF86XK_Mail, 0};
  t[0xB5] = {XF86XK_AudioMedia, 0};
  t[0xB6] = {XF86XK_MyComputer, 0};
  t[0xB7] = {XF86XK_Calculator, 0};
  // The OEM keys: Windows names these by what they carry on a US layout,
  // except plus, comma, minus and period, which it names by character on
  // every layout (so plus comes before the US key it shares).
  t[0xBA] = {XK_semicolon, 0};
  t[0xBB] = {XK_plus, XK_equal};
  t[0xBC] = {XK_comma, 0};
  t[0xBD] = {XK_minus, 0};
  t[0xBE] = {XK_period, 0};
  t[0xBF] = {XK_slash, 0};
  t[0xC0] = {XK_grave, 0};
  t[0xDB] = {XK_bracketleft, 0};
  t[0xDC] = {XK_backslash, 0};
  t[0xDD] = {XK_bracketright, 0};
  t[0xDE] = {XK_apostrophe, 0};
  t[0xE2] = {XK_less, 0};  // the extra key beside left Shift on 102-key boards
  return t;
}

constexpr VkTable VK_TABLE = make_vk_table();

}  // namespace

// clang-format off
bool is_extended_vk(int vk) {
  switch (vk) {
    case 33: case 34: case 35: case 36:  // Page Up, Page Down, End, Home
    case 37: case 38: case 39: case 40:  // arrows
    case 45: case 46:                    // Insert, Delete
    case 91: case 92: case 93:           // Windows keys, Applications
    case 111:                            // keypad Divide
    case 144:                            // Num Lock
    case 163: case 165:                  // right Control, right Alt
      return true;
    default:
      return false;
  }
}
// clang-format on

int linux_key_for_scan(int scan, int vk) {
  if (scan <= 0) return 0;
  const int prefix = scan >> 8;
  const int code = scan & 0xFF;
  if (prefix == 0xE1) return code == 0x1D || code == 0x45 ? KEY_PAUSE : 0;
  if (prefix != 0 && prefix != 0x01 && prefix != 0xE0) return 0;
  if (prefix != 0 || is_extended_vk(vk)) return extended_scan_key(code);
  // Windows reports Pause as a bare 0x45, which set 1 gives to Num Lock.
  if (code == 0x45 && vk == VK_PAUSE) return KEY_PAUSE;
  return plain_scan_key(code);
}

std::span<const std::uint32_t> keysyms_for_vk(int vk) {
  if (vk < 0 || vk >= static_cast<int>(VK_TABLE.size())) return {};
  const VkRow& row = VK_TABLE[static_cast<std::size_t>(vk)];
  const std::size_t count = row[0] == 0 ? 0 : row[1] == 0 ? 1 : 2;
  return {row.data(), count};
}

std::uint32_t keysym_for_char(char32_t c) {
  switch (c) {
    case U'\r':
    case U'\n':
      return XK_Return;
    case U'\t':
      return XK_Tab;
    case U'\b':
      return XK_BackSpace;
    default:
      break;
  }
  if (c < 0x20 || (c >= 0x7F && c < 0xA0)) return 0;
  if (c < 0x100) return c;
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) return 0;
  return 0x1000000 + c;
}

}  // namespace qvr::platform
