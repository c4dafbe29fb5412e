#include "qvr/platform/keymap.h"

#include <X11/keysym.h>
#include <linux/input-event-codes.h>

#include <array>
#include <string_view>

#include "qvr/platform/x11_keytable.h"

namespace qvr {
namespace {

// Linux input numbers run below 256 for every key a keyboard has.
constexpr int LINUX_KEYS = 256;
constexpr int VK_PAUSE = 0x13;
constexpr int SCAN_PAUSE = 0x45;  // what Windows itself reports for Pause
constexpr int X_KEYCODE_OFFSET = 8;

using ScanTable = std::array<int, LINUX_KEYS>;

// The inverse of the host's scan-code table, so both ends read one table. An
// E0 reading wins over a plain one: Print Screen is E0 37 (plain 54 is only
// its Alt form) and Num Lock is E0 45.
ScanTable make_scan_table() {
  ScanTable table{};
  for (int code = 0x01; code <= 0x7F; ++code) {
    const int plain = platform::linux_key_for_scan(code);
    if (plain > 0 && plain < LINUX_KEYS && table[plain] == 0) table[plain] = code;
  }
  for (int code = 0x01; code <= 0x7F; ++code) {
    const int extended = platform::linux_key_for_scan(0xE000 | code);
    if (extended > 0 && extended < LINUX_KEYS) table[extended] = 0xE000 | code;
  }
  // E0 46 is Ctrl+Break; the key itself goes as Windows sends it, and the
  // host reads 0x45 as Pause under the Pause virtual key.
  table[KEY_PAUSE] = SCAN_PAUSE;
  return table;
}

const ScanTable& scan_table() {
  static const ScanTable table = make_scan_table();
  return table;
}

// clang-format off
// The virtual key Windows gives each physical key of a US keyboard with Num
// Lock on. Keys whose name depends on the layout (letters) or on Num Lock
// (the keypad) are settled from the keysym first.
struct Row {
  int first_scan;
  std::string_view vks;  // one virtual key a character, in scan-code order
};

constexpr Row PLAIN_ROWS[] = {
    {0x02, "1234567890\xBD\xBB"},
    {0x10, "QWERTYUIOP\xDB\xDD"},
    {0x1E, "ASDFGHJKL\xBA\xDE\xC0"},
    {0x2B, "\xDC" "ZXCVBNM\xBC\xBE\xBF"},
};

constexpr std::array<std::array<int, 2>, 32> PLAIN_KEYS = {{
    {0x01, 0x1B}, {0x0E, 0x08}, {0x0F, 0x09}, {0x1C, 0x0D},
    {0x1D, 0xA2}, {0x2A, 0xA0}, {0x36, 0xA1}, {0x37, 0x6A},  // keypad *
    {0x38, 0xA4}, {0x39, 0x20}, {0x3A, 0x14}, {0x46, 0x91},  // Scroll Lock
    {0x45, VK_PAUSE},
    {0x47, 0x67}, {0x48, 0x68}, {0x49, 0x69}, {0x4A, 0x6D},  // keypad 7 8 9 -
    {0x4B, 0x64}, {0x4C, 0x65}, {0x4D, 0x66}, {0x4E, 0x6B},  // keypad 4 5 6 +
    {0x4F, 0x61}, {0x50, 0x62}, {0x51, 0x63}, {0x52, 0x60},  // keypad 1 2 3 0
    {0x53, 0x6E}, {0x54, 0x2C}, {0x56, 0xE2}, {0x57, 0x7A},  // keypad . SysRq 102nd F11
    {0x58, 0x7B}, {0x79, 0x1C}, {0x7B, 0x1D},                // F12 Henkan Muhenkan
}};

constexpr std::array<std::array<int, 2>, 38> EXTENDED_KEYS = {{
    {0x1C, 0x0D}, {0x1D, 0xA3}, {0x35, 0x6F}, {0x37, 0x2C},  // keypad Enter, right Ctrl, keypad /, Print
    {0x38, 0xA5}, {0x45, 0x90}, {0x46, 0x03},                // right Alt, Num Lock, Break
    {0x47, 0x24}, {0x48, 0x26}, {0x49, 0x21}, {0x4B, 0x25},  // Home Up PageUp Left
    {0x4D, 0x27}, {0x4F, 0x23}, {0x50, 0x28}, {0x51, 0x22},  // Right End Down PageDown
    {0x52, 0x2D}, {0x53, 0x2E},                              // Insert Delete
    {0x5B, 0x5B}, {0x5C, 0x5C}, {0x5D, 0x5D}, {0x5F, 0x5F},  // Windows keys, Applications, Sleep
    {0x10, 0xB1}, {0x19, 0xB0}, {0x20, 0xAD}, {0x21, 0xB7},  // media: previous, next, mute, calculator
    {0x22, 0xB3}, {0x24, 0xB2}, {0x2E, 0xAE}, {0x30, 0xAF},  // play, stop, volume down, volume up
    {0x32, 0xAC}, {0x65, 0xAA}, {0x66, 0xAB}, {0x67, 0xA8},  // browser home, search, favourites, refresh
    {0x68, 0xA9}, {0x69, 0xA7}, {0x6A, 0xA6}, {0x6C, 0xB4},  // browser stop, forward, back; mail
    {0x6D, 0xB5},                                            // media select
}};
// clang-format on

struct VkTables {
  std::array<int, 128> plain{};
  std::array<int, 128> extended{};
};

constexpr VkTables make_vk_tables() {
  VkTables t{};
  for (const Row& row : PLAIN_ROWS) {
    for (std::size_t i = 0; i < row.vks.size(); ++i) {
      t.plain[static_cast<std::size_t>(row.first_scan) + i] =
          static_cast<unsigned char>(row.vks[i]);
    }
  }
  for (int i = 0; i < 10; ++i) t.plain[static_cast<std::size_t>(0x3B + i)] = 0x70 + i;  // F1-F10
  for (int i = 0; i < 11; ++i) t.plain[static_cast<std::size_t>(0x64 + i)] = 0x7C + i;  // F13-F23
  t.plain[0x76] = 0x87;                                                                 // F24
  for (const auto& [scan, vk] : PLAIN_KEYS) t.plain[static_cast<std::size_t>(scan)] = vk;
  for (const auto& [scan, vk] : EXTENDED_KEYS) t.extended[static_cast<std::size_t>(scan)] = vk;
  return t;
}

constexpr VkTables VK_TABLES = make_vk_tables();

int physical_vk(int scan) {
  const auto code = static_cast<std::size_t>(scan & 0x7F);
  if ((scan & 0xFF00) == 0xE000) return VK_TABLES.extended[code];
  if (scan > 0 && scan < 0x80) return VK_TABLES.plain[code];
  return 0;
}

// Keysyms the host's table names, read backwards; the sided modifiers come
// after the generic ones there, so they win.
int vk_for_keysym_reverse(std::uint32_t keysym) {
  for (int vk = 255; vk > 0; --vk) {
    for (std::uint32_t candidate : platform::keysyms_for_vk(vk)) {
      if (candidate == keysym) return vk;
    }
  }
  return 0;
}

// The virtual key a keysym settles whatever the physical key: letters follow
// the layout, as Windows names them, and the keypad follows Num Lock.
int vk_from_keysym_first(std::uint32_t keysym) {
  if (keysym >= XK_a && keysym <= XK_z) return static_cast<int>('A' + (keysym - XK_a));
  if (keysym >= XK_A && keysym <= XK_Z) return static_cast<int>(keysym);
  switch (keysym) {
    case XK_KP_Home:
      return 0x24;
    case XK_KP_Left:
      return 0x25;
    case XK_KP_Up:
      return 0x26;
    case XK_KP_Right:
      return 0x27;
    case XK_KP_Down:
      return 0x28;
    case XK_KP_Prior:
      return 0x21;
    case XK_KP_Next:
      return 0x22;
    case XK_KP_End:
      return 0x23;
    case XK_KP_Begin:
      return 0x0C;
    case XK_KP_Insert:
      return 0x2D;
    case XK_KP_Delete:
      return 0x2E;
    default:
      return 0;
  }
}

// Without native data (another platform, a synthetic event) the Qt key
// still names letters, digits and function keys the way Windows does.
int vk_from_qt_key(int qt_key, Qt::KeyboardModifiers modifiers) {
  if (qt_key >= Qt::Key_A && qt_key <= Qt::Key_Z) return qt_key;
  if (qt_key >= Qt::Key_0 && qt_key <= Qt::Key_9) {
    return modifiers.testFlag(Qt::KeypadModifier) ? 0x60 + (qt_key - Qt::Key_0) : qt_key;
  }
  if (qt_key >= Qt::Key_F1 && qt_key <= Qt::Key_F24) return 0x70 + (qt_key - Qt::Key_F1);
  return 0;
}

QString printable(const QString& text) {
  for (QChar c : text) {
    if (c.category() == QChar::Other_Control) return {};
  }
  return text;
}

}  // namespace

int scan_for_x_keycode(std::uint32_t keycode) {
  if (keycode < X_KEYCODE_OFFSET || keycode - X_KEYCODE_OFFSET >= LINUX_KEYS) return 0;
  return scan_table()[keycode - X_KEYCODE_OFFSET];
}

std::optional<WireKey> map_key(const LocalKey& key) {
  WireKey wire;
  wire.scan = scan_for_x_keycode(key.keycode);
  wire.text = printable(key.text);
  // No physical key to press: the host types the text itself, whatever its
  // layout, rather than a key of its own that may carry another character.
  if (wire.scan == 0 && !wire.text.isEmpty()) return wire;
  wire.vk = vk_from_keysym_first(key.keysym);
  if (wire.vk == 0) wire.vk = physical_vk(wire.scan);
  if (wire.vk == 0 && key.keysym != 0) wire.vk = vk_for_keysym_reverse(key.keysym);
  if (wire.vk == 0) wire.vk = vk_from_qt_key(key.qt_key, key.modifiers);
  if (wire.vk == 0 && wire.scan == 0) return std::nullopt;
  return wire;
}

}  // namespace qvr
