/*
 * Checks the key tables that turn what a viewer reports for a key into what the host can inject: a
 * Linux input key code, a list of X keysyms, or a keysym for a typed character. linux_key_for_scan
 * takes a scan code together with a virtual key and must find the same physical key whether the
 * extended marking arrives as an E0 prefix, as the 0x100 bit, or only through the virtual key.
 * keysyms_for_vk and is_extended_vk work from the virtual key alone, and keysym_for_char works
 * from a Unicode code point. Each test runs a table of cases and prints the failing input next to
 * its expectation, so one run reports every bad row.
 */
#include "qvr/platform/x11_keytable.h"

#include <X11/XF86keysym.h>
#include <X11/keysym.h>
#include <gtest/gtest.h>
#include <linux/input-event-codes.h>

#include <vector>

namespace qvr::platform {
namespace {

// One row of the scan table: a description, the scan code as sent (prefix bytes or the 0x100 bit
// included), the virtual key (0 when none is given), and the expected Linux key, where 0 means no
// key.
struct ScanCase {
  const char* what;
  int scan;
  int vk;
  int key;
};

// The physical key behind a scan code, in every marking a viewer may use.
TEST(KeyTableTest, ScanCodesNameThePhysicalKey) {
  // The virtual key decides only where the scan code alone is ambiguous. Unmarked 0x4B is keypad
  // 4, but with vk 37 it becomes KEY_LEFT, and with vk 100 it stays KEY_KP4. For letters the
  // position wins: 0x10 with vk 65 is still KEY_Q. Unknown prefixes, the E0 2A fake shift, codes
  // above two bytes and negative values all expect 0.
  const std::vector<ScanCase> cases = {
      {"letter A position", 0x1E, 0, KEY_A},
      {"letter position whatever the virtual key", 0x10, 65, KEY_Q},
      {"Escape", 0x01, 0, KEY_ESC},
      {"left Shift", 0x2A, 0, KEY_LEFTSHIFT},
      {"right Shift is not extended", 0x36, 0, KEY_RIGHTSHIFT},
      {"F10", 0x44, 0, KEY_F10},
      {"F11 after the keypad codes", 0x57, 0, KEY_F11},
      {"F12", 0x58, 0, KEY_F12},
      {"F13", 0x64, 0, KEY_F13},
      {"F23", 0x6E, 0, KEY_F23},
      {"F24", 0x76, 0, KEY_F24},
      {"102nd key", 0x56, 0, KEY_102ND},
      {"semicolon position", 0x27, 0, KEY_SEMICOLON},
      {"grave position", 0x29, 0, KEY_GRAVE},
      {"backslash position", 0x2B, 0, KEY_BACKSLASH},
      {"slash position", 0x35, 0, KEY_SLASH},
      {"keypad 4", 0x4B, 0, KEY_KP4},
      {"keypad 7", 0x47, 0, KEY_KP7},
      {"keypad dot", 0x53, 0, KEY_KPDOT},
      {"keypad multiply", 0x37, 0, KEY_KPASTERISK},
      {"left arrow, E0-prefixed", 0xE04B, 0, KEY_LEFT},
      {"left arrow, 0x100-marked", 0x14B, 0, KEY_LEFT},
      {"left arrow, unmarked but named by its virtual key", 0x4B, 37, KEY_LEFT},
      {"keypad 4 keeps its place under the keypad virtual key", 0x4B, 100, KEY_KP4},
      {"Home from the keypad without Num Lock", 0x47, 36, KEY_HOME},
      {"Delete", 0xE053, 0, KEY_DELETE},
      {"Page Down", 0x151, 0, KEY_PAGEDOWN},
      {"right Control, E0-prefixed", 0xE01D, 0, KEY_RIGHTCTRL},
      {"right Control, 0x100-marked", 0x11D, 0, KEY_RIGHTCTRL},
      {"right Control under the generic Control key", 0xE01D, 17, KEY_RIGHTCTRL},
      {"right Control under its own virtual key, unmarked", 0x1D, 163, KEY_RIGHTCTRL},
      {"left Control", 0x1D, 17, KEY_LEFTCTRL},
      {"right Alt, E0-prefixed", 0xE038, 0, KEY_RIGHTALT},
      {"right Alt, 0x100-marked", 0x138, 18, KEY_RIGHTALT},
      {"right Alt under its own virtual key, unmarked", 0x38, 165, KEY_RIGHTALT},
      {"left Alt", 0x38, 18, KEY_LEFTALT},
      {"keypad Enter", 0xE01C, 13, KEY_KPENTER},
      {"main Enter", 0x1C, 13, KEY_ENTER},
      {"keypad divide", 0xE035, 0, KEY_KPSLASH},
      {"keypad divide, unmarked under its virtual key", 0x35, 111, KEY_KPSLASH},
      {"Print Screen", 0xE037, 44, KEY_SYSRQ},
      {"Alt+Print Screen", 0x54, 44, KEY_SYSRQ},
      {"left Windows key", 0xE05B, 91, KEY_LEFTMETA},
      {"Menu key", 0x15D, 93, KEY_COMPOSE},
      {"Num Lock, set 1", 0x45, 0, KEY_NUMLOCK},
      {"Num Lock, as Windows marks it", 0x145, 144, KEY_NUMLOCK},
      {"Pause, as Windows reports it", 0x45, 19, KEY_PAUSE},
      {"Pause, E1-prefixed", 0xE11D, 0, KEY_PAUSE},
      {"Ctrl+Break", 0xE046, 3, KEY_PAUSE},
      {"volume up", 0xE030, 175, KEY_VOLUMEUP},
      {"mute", 0xE020, 0, KEY_MUTE},
      {"next track", 0xE019, 0, KEY_NEXTSONG},
      {"browser back", 0xE06A, 0, KEY_BACK},
      {"no scan code", 0, 65, 0},
      {"fake shift of the E0 sequences", 0xE02A, 0, 0},
      {"unknown extended code", 0xE001, 0, 0},
      {"unknown prefix", 0xE21E, 0, 0},
      {"beyond a prefixed code", 0x1E01E, 0, 0},
      {"negative", -30, 0, 0},
  };
  // std::hex applies only to the scan code; std::dec restores decimal so the virtual key prints in
  // the same base the table uses.
  for (const ScanCase& c : cases) {
    EXPECT_EQ(linux_key_for_scan(c.scan, c.vk), c.key)
        << c.what << ": scan 0x" << std::hex << c.scan << std::dec << ", vk " << c.vk;
  }
}

// The expected keysyms are in order, and an empty list means the virtual key has no mapping.
struct VkCase {
  int vk;
  std::vector<std::uint32_t> keysyms;
};

// Some keys expect two keysyms, for example 165 gives Alt_R and then ISO_Level3_Shift. Unassigned
// values (0, 7, 255) and out-of-range ones (256, -1) must give an empty list, not an error.
TEST(KeyTableTest, VirtualKeysNameKeysyms) {
  const std::vector<VkCase> cases = {
      {8, {XK_BackSpace}},
      {9, {XK_Tab}},
      {13, {XK_Return}},
      {27, {XK_Escape}},
      {32, {XK_space}},
      {48, {XK_0}},
      {57, {XK_9}},
      {65, {XK_a}},
      {90, {XK_z}},
      {33, {XK_Prior}},
      {34, {XK_Next}},
      {35, {XK_End}},
      {36, {XK_Home}},
      {37, {XK_Left}},
      {38, {XK_Up}},
      {39, {XK_Right}},
      {40, {XK_Down}},
      {45, {XK_Insert}},
      {46, {XK_Delete}},
      {44, {XK_Print}},
      {19, {XK_Pause}},
      {12, {XK_Clear, XK_KP_Begin}},
      {96, {XK_KP_0}},
      {105, {XK_KP_9}},
      {106, {XK_KP_Multiply}},
      {107, {XK_KP_Add}},
      {109, {XK_KP_Subtract}},
      {110, {XK_KP_Decimal}},
      {111, {XK_KP_Divide}},
      {144, {XK_Num_Lock}},
      {145, {XK_Scroll_Lock}},
      {112, {XK_F1}},
      {123, {XK_F12}},
      {124, {XK_F13}},
      {135, {XK_F24}},
      {16, {XK_Shift_L}},
      {17, {XK_Control_L}},
      {18, {XK_Alt_L}},
      {160, {XK_Shift_L}},
      {161, {XK_Shift_R}},
      {162, {XK_Control_L}},
      {163, {XK_Control_R}},
      {164, {XK_Alt_L}},
      {165, {XK_Alt_R, XK_ISO_Level3_Shift}},
      {91, {XK_Super_L}},
      {92, {XK_Super_R}},
      {93, {XK_Menu}},
      {186, {XK_semicolon}},
      {187, {XK_plus, XK_equal}},
      {188, {XK_comma}},
      {189, {XK_minus}},
      {190, {XK_period}},
      {191, {XK_slash}},
      {192, {XK_grave}},
      {219, {XK_bracketleft}},
      {220, {XK_backslash}},
      {221, {XK_bracketright}},
      {222, {XK_apostrophe}},
      {226, {XK_less}},
      {173, {XF86XK_AudioMute}},
      {174, {XF86XK_AudioLowerVolume}},
      {175, {XF86XK_AudioRaiseVolume}},
      {179, {XF86XK_AudioPlay, XF86XK_AudioPause}},
      {168, {XF86XK_Refresh, XF86XK_Reload}},
      {0, {}},
      {7, {}},
      {255, {}},
      {256, {}},
      {-1, {}},
  };
  for (const VkCase& c : cases) {
    // Only begin() and end() are used on the result, so any iterable return type works. It is
    // copied into a vector so the comparison checks order and length as well as content.
    const auto got = keysyms_for_vk(c.vk);
    EXPECT_EQ(std::vector<std::uint32_t>(got.begin(), got.end()), c.keysyms) << "vk " << c.vk;
  }
}

// Extended keys are the navigation cluster, the Windows and Menu keys, keypad divide, Num Lock,
// and the right-hand Control and Alt. The generic 17/18, the left-hand 160/162/164, Enter (13) and
// the keypad digits and multiply are not.
TEST(KeyTableTest, ExtendedVirtualKeys) {
  for (int vk : {33, 34, 35, 36, 37, 38, 39, 40, 45, 46, 91, 92, 93, 111, 144, 163, 165}) {
    EXPECT_TRUE(is_extended_vk(vk)) << vk;
  }
  for (int vk : {0, 13, 17, 18, 96, 100, 106, 160, 161, 162, 164}) {
    EXPECT_FALSE(is_extended_vk(vk)) << vk;
  }
}

// Characters from U+0020 to U+00FF expect their XK constants. Above that the expected keysym is
// 0x1000000 plus the code point, so U+20AC gives 0x10020AC. CR and LF both expect Return, while
// other control characters, surrogates and anything above U+10FFFF expect 0.
TEST(KeyTableTest, CharactersNameTheirKeysyms) {
  const std::vector<std::pair<char32_t, std::uint32_t>> cases = {
      {U'a', XK_a},
      {U'~', XK_asciitilde},
      {U' ', XK_space},
      {U'\u00e9', XK_eacute},
      {U'\u00a0', XK_nobreakspace},
      {U'\u00ff', XK_ydiaeresis},
      {U'\u0100', 0x1000100},
      {U'\u05e9', 0x10005e9},      // Hebrew shin
      {U'\u20ac', 0x10020ac},      // euro sign
      {U'\U0001F600', 0x101f600},  // beyond the Basic Multilingual Plane
      {U'\U0010FFFF', 0x110ffff},
      {U'\r', XK_Return},
      {U'\n', XK_Return},
      {U'\t', XK_Tab},
      {U'\b', XK_BackSpace},
      {U'\0', 0},
      {U'\x1b', 0},
      {U'\x7f', 0},
      {U'\u0085', 0},
      {char32_t{0xD800}, 0},
      {char32_t{0x110000}, 0},
  };
  for (const auto& [c, keysym] : cases) {
    // The code point is cast so it streams as a number in hex, not as a char32_t.
    EXPECT_EQ(keysym_for_char(c), keysym) << "U+" << std::hex << static_cast<std::uint32_t>(c);
  }
}

}  // namespace
}  // namespace qvr::platform
