/*
 * Checks map_key, which turns a local key event into the Windows virtual key, scan code and text
 * sent on the wire. The event carries a Qt key, X keysym, X keycode, modifiers and text. The table
 * cases build events from Linux key numbers, and some carry only a Qt key or only text. A second
 * test lists events that must map to nothing. The last walks every keycode scan_for_x_keycode
 * knows and checks that platform::linux_key_for_scan, given the mapped scan and virtual key,
 * returns the same Linux key.
 */
#include "qvr/platform/keymap.h"

#include <X11/XF86keysym.h>
#include <X11/keysym.h>
#include <gtest/gtest.h>
#include <linux/input-event-codes.h>

#include <vector>

#include "qvr/platform/x11_keytable.h"

namespace qvr {
namespace {

// X keycodes of the evdev keymap are the Linux key numbers plus 8.
constexpr std::uint32_t x_keycode(int linux_key) {
  // For example, KEY_ESC, Linux key 1, becomes X keycode 9.
  return static_cast<std::uint32_t>(linux_key + 8);
}

// Expected wire values: vk is the Windows virtual key, scan the scan code, whose extended keys
// carry 0xE0 in the high byte, and text the characters sent.
struct KeyCase {
  const char* what;
  LocalKey local;
  int vk;
  int scan;
  QString text;
};

// No Qt key and no modifiers, so only the keysym, keycode and text decide the mapping.
LocalKey key(int linux_key, std::uint32_t keysym, const char* text = "") {
  return LocalKey{0, keysym, x_keycode(linux_key), Qt::NoModifier, QString::fromUtf8(text)};
}

TEST(KeyMapTest, KeysBecomeWindowsCodesForThePhysicalKey) {
  // As the expectations show, control-character text is dropped and printable text kept, and
  // without a usable keycode the scan is 0. A keycode (Q) and keysym (a) that name different keys
  // give the keysym's vk with the keycode's scan. Keypad keys without Num Lock keep their scan but
  // take the navigation key's vk.
  const std::vector<KeyCase> cases = {
      // Letters and digits
      {"letter", key(KEY_A, XK_a, "a"), 0x41, 0x1E, "a"},
      {"shifted letter", key(KEY_A, XK_A, "A"), 0x41, 0x1E, "A"},
      {"letter named by the layout, scan by position", key(KEY_Q, XK_a, "a"), 0x41, 0x10, "a"},
      {"control character is not text", key(KEY_C, XK_c, "\x03"), 0x43, 0x2E, ""},
      {"digit", key(KEY_1, XK_1, "1"), 0x31, 0x02, "1"},
      {"shifted digit keeps the digit key", key(KEY_1, XK_exclam, "!"), 0x31, 0x02, "!"},
      {"symbol on a digit key", key(KEY_1, XK_ampersand, "&"), 0x31, 0x02, "&"},
      {"shifted comma is still the comma key", key(KEY_COMMA, XK_less, "<"), 0xBC, 0x33, "<"},
      {"extra key of 102-key boards", key(KEY_102ND, XK_less, "<"), 0xE2, 0x56, "<"},
      {"space", key(KEY_SPACE, XK_space, " "), 0x20, 0x39, " "},
      // Editing keys
      {"Enter", key(KEY_ENTER, XK_Return, "\r"), 0x0D, 0x1C, ""},
      {"Escape", key(KEY_ESC, XK_Escape, "\x1b"), 0x1B, 0x01, ""},
      {"Tab", key(KEY_TAB, XK_Tab, "\t"), 0x09, 0x0F, ""},
      {"Shift+Tab", key(KEY_TAB, XK_ISO_Left_Tab), 0x09, 0x0F, ""},
      {"Backspace", key(KEY_BACKSPACE, XK_BackSpace, "\b"), 0x08, 0x0E, ""},
      // Modifiers, left and right
      {"left Shift", key(KEY_LEFTSHIFT, XK_Shift_L), 0xA0, 0x2A, ""},
      {"right Shift", key(KEY_RIGHTSHIFT, XK_Shift_R), 0xA1, 0x36, ""},
      {"left Control", key(KEY_LEFTCTRL, XK_Control_L), 0xA2, 0x1D, ""},
      {"right Control", key(KEY_RIGHTCTRL, XK_Control_R), 0xA3, 0xE01D, ""},
      {"left Alt", key(KEY_LEFTALT, XK_Alt_L), 0xA4, 0x38, ""},
      {"left Alt with Shift held", key(KEY_LEFTALT, XK_Meta_L), 0xA4, 0x38, ""},
      {"right Alt", key(KEY_RIGHTALT, XK_Alt_R), 0xA5, 0xE038, ""},
      {"AltGr", key(KEY_RIGHTALT, XK_ISO_Level3_Shift), 0xA5, 0xE038, ""},
      {"left Windows key", key(KEY_LEFTMETA, XK_Super_L), 0x5B, 0xE05B, ""},
      {"right Windows key", key(KEY_RIGHTMETA, XK_Super_R), 0x5C, 0xE05C, ""},
      {"Menu", key(KEY_COMPOSE, XK_Menu), 0x5D, 0xE05D, ""},
      {"Caps Lock", key(KEY_CAPSLOCK, XK_Caps_Lock), 0x14, 0x3A, ""},
      // Extended keys
      {"Left", key(KEY_LEFT, XK_Left), 0x25, 0xE04B, ""},
      {"Up", key(KEY_UP, XK_Up), 0x26, 0xE048, ""},
      {"Right", key(KEY_RIGHT, XK_Right), 0x27, 0xE04D, ""},
      {"Down", key(KEY_DOWN, XK_Down), 0x28, 0xE050, ""},
      {"Home", key(KEY_HOME, XK_Home), 0x24, 0xE047, ""},
      {"End", key(KEY_END, XK_End), 0x23, 0xE04F, ""},
      {"Page Up", key(KEY_PAGEUP, XK_Prior), 0x21, 0xE049, ""},
      {"Page Down", key(KEY_PAGEDOWN, XK_Next), 0x22, 0xE051, ""},
      {"Insert", key(KEY_INSERT, XK_Insert), 0x2D, 0xE052, ""},
      {"Delete", key(KEY_DELETE, XK_Delete, "\x7f"), 0x2E, 0xE053, ""},
      {"Print Screen", key(KEY_SYSRQ, XK_Print), 0x2C, 0xE037, ""},
      {"Num Lock", key(KEY_NUMLOCK, XK_Num_Lock), 0x90, 0xE045, ""},
      {"Pause as Windows reports it", key(KEY_PAUSE, XK_Pause), 0x13, 0x45, ""},
      {"Ctrl+Pause is the same key", key(KEY_PAUSE, XK_Break), 0x13, 0x45, ""},
      {"volume up", key(KEY_VOLUMEUP, XF86XK_AudioRaiseVolume), 0xAF, 0xE030, ""},
      // Function keys
      {"F1", key(KEY_F1, XK_F1), 0x70, 0x3B, ""},
      {"F10", key(KEY_F10, XK_F10), 0x79, 0x44, ""},
      {"F11", key(KEY_F11, XK_F11), 0x7A, 0x57, ""},
      {"F12", key(KEY_F12, XK_F12), 0x7B, 0x58, ""},
      {"F13", key(KEY_F13, XK_F13), 0x7C, 0x64, ""},
      // Keypad, with and without Num Lock
      {"keypad 1", key(KEY_KP1, XK_KP_1, "1"), 0x61, 0x4F, "1"},
      {"keypad 1 without Num Lock is End", key(KEY_KP1, XK_KP_End), 0x23, 0x4F, ""},
      {"keypad 5 without Num Lock", key(KEY_KP5, XK_KP_Begin), 0x0C, 0x4C, ""},
      {"keypad 0", key(KEY_KP0, XK_KP_0, "0"), 0x60, 0x52, "0"},
      {"keypad dot", key(KEY_KPDOT, XK_KP_Decimal, "."), 0x6E, 0x53, "."},
      {"keypad dot without Num Lock is Delete", key(KEY_KPDOT, XK_KP_Delete), 0x2E, 0x53, ""},
      {"keypad plus", key(KEY_KPPLUS, XK_KP_Add, "+"), 0x6B, 0x4E, "+"},
      {"keypad minus", key(KEY_KPMINUS, XK_KP_Subtract, "-"), 0x6D, 0x4A, "-"},
      {"keypad times", key(KEY_KPASTERISK, XK_KP_Multiply, "*"), 0x6A, 0x37, "*"},
      {"keypad divide", key(KEY_KPSLASH, XK_KP_Divide, "/"), 0x6F, 0xE035, "/"},
      {"keypad Enter", key(KEY_KPENTER, XK_KP_Enter, "\r"), 0x0D, 0xE01C, ""},
      // Other scripts: the physical key goes with the text typed
      {"Cyrillic letter", key(KEY_A, XK_Cyrillic_ef, "ф"), 0x41, 0x1E, "ф"},
      {"Hebrew letter", key(KEY_A, XK_hebrew_shin, "ש"), 0x41, 0x1E, "ש"},
      {"Greek letter", key(KEY_W, XK_Greek_finalsmallsigma, "ς"), 0x57, 0x11, "ς"},
      {"accented letter on a digit key", key(KEY_2, XK_eacute, "é"), 0x32, 0x03, "é"},
      // No physical key: text alone
      {"text from an input method", LocalKey{0, 0, 0, Qt::NoModifier, "日本"}, 0, 0, "日本"},
      {"character on an unknown keycode", LocalKey{0, 0x20AC, 300, Qt::NoModifier, "€"}, 0, 0, "€"},
      {"beyond the Basic Multilingual Plane",
       LocalKey{0, 0x101F600, 0, Qt::NoModifier, QString::fromUtf8("\U0001F600")}, 0, 0,
       QString::fromUtf8("\U0001F600")},
      {"symbol keysym without a keycode and without text", LocalKey{0, XK_F5, 0, {}, ""}, 0x74, 0,
       ""},
      // Without native data
      {"Qt letter", LocalKey{Qt::Key_B, 0, 0, Qt::ControlModifier, ""}, 0x42, 0, ""},
      {"Qt keypad digit", LocalKey{Qt::Key_5, 0, 0, Qt::KeypadModifier, ""}, 0x65, 0, ""},
      {"Qt function key", LocalKey{Qt::Key_F7, 0, 0, {}, ""}, 0x76, 0, ""},
  };
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.what);
    const auto wire = map_key(c.local);
    // An ASSERT inside the loop ends the whole test, so cases after a missing mapping are not
    // checked.
    ASSERT_TRUE(wire.has_value());
    EXPECT_EQ(wire->vk, c.vk);
    EXPECT_EQ(wire->scan, c.scan);
    EXPECT_EQ(wire->text, c.text);
  }
}

TEST(KeyMapTest, KeysWithNothingToSendMapToNothing) {
  // From the top: an all-empty event, Qt's unknown key, a dead key without a keycode, keycode 3,
  // which would be Linux key -5, and text that is only ESC.
  const std::vector<LocalKey> cases = {
      LocalKey{},
      LocalKey{Qt::Key_unknown, 0, 0, {}, ""},
      LocalKey{0, 0xFE52 /* dead_circumflex, no keycode */, 0, {}, ""},
      LocalKey{0, 0, 3 /* below the evdev range */, {}, ""},
      LocalKey{0, 0, 0, {}, "\x1b"},
  };
  for (const LocalKey& k : cases) {
    SCOPED_TRACE(k.keysym);
    EXPECT_FALSE(map_key(k).has_value());
  }
}

// Every key this side can name arrives as the same physical key on the host,
// under the virtual key this side gives it.
TEST(KeyMapTest, EveryMappedKeyComesBackAsItselfOnTheHost) {
  int mapped = 0;
  // A scan of 0 from scan_for_x_keycode means no scan code for that key, so it is skipped and not
  // counted.
  for (int linux_key = 1; linux_key < 256; ++linux_key) {
    const int scan = scan_for_x_keycode(x_keycode(linux_key));
    if (scan == 0) continue;
    ++mapped;
    // Only the keycode is given, so the mapping rests on the physical key alone.
    const auto wire = map_key(LocalKey{0, 0, x_keycode(linux_key), {}, ""});
    ASSERT_TRUE(wire.has_value()) << linux_key;
    // Of the first bytes listed here, each marks its own record kind in these tests. The mix
    // covers an empty datagram, a lone type byte, short and oversized bodies, and a forged
    // AUTH_FAIL. It also has handshake-shaped records that arrive after establishment, and a
    // 65000-byte datagram.
    EXPECT_EQ(platform::linux_key_for_scan(wire->scan, wire->vk), linux_key)
        << "key " << linux_key << " scan 0x" << std::hex << wire->scan << " vk 0x" << wire->vk;
    // Windows marks an extended key by its E0 prefix; the host marks the
    // same keys by their virtual key, so both must agree.
    if (wire->vk != 0) {
      // This fails when the host counts vk as extended but the scan lacks 0xE0 in its high byte.
      // Under such a vk, a scan of 0x4B fails while 0xE04B passes.
      EXPECT_EQ(platform::is_extended_vk(wire->vk) && (wire->scan & 0xFF00) != 0xE000, false)
          << "key " << linux_key << " vk 0x" << std::hex << wire->vk;
    }
  }
  // More than 100 keys with scan codes are required, the size of a full keyboard.
  EXPECT_GT(mapped, 100);  // the whole of a full-size keyboard
}

}  // namespace
}  // namespace qvr
