// The application's look: five palettes of named colour roles, the one
// stylesheet built from the current palette, and the current colours for
// windows that colour a single widget.
#pragma once

#include <QColor>
#include <QString>

#include <array>
#include <span>
#include <string>
#include <string_view>

class QApplication;

namespace qvr::ui::theme {

enum class Role {
  BG,
  SURFACE,
  SURFACE_RAISED,
  BORDER,
  BORDER_SOFT,
  TEXT,
  TEXT_DIM,
  ACCENT,
  ACCENT_HOVER,
  ACCENT_PRESSED,
  ACCENT_TEXT,
  SUCCESS,
  DANGER,
  DANGER_HOVER,
  WARNING,
};
inline constexpr std::size_t ROLE_COUNT = 15;

struct Palette {
  const char* key;
  const char* label;
  std::array<const char*, ROLE_COUNT> colours;  // "#RRGGBB", in the order of Role
};

inline constexpr const char* DEFAULT_THEME = "kelbrin";

// Palettes in the order they are offered.
std::span<const Palette> palettes();
// The role's name as the stylesheet rules spell it ("TEXT_DIM").
const char* role_name(Role role);

// (key, label) pairs in the order offered, labels in the current language;
// the Appearance menu is built from them.
struct ThemeName {
  std::string key;
  QString label;
};
std::vector<ThemeName> theme_names();

// The stylesheet of the palette; an unknown key gives the default palette's.
QString build_stylesheet(std::string_view key = DEFAULT_THEME);

// Switches the whole application, open windows included, to the palette;
// returns the key applied (the default for an unknown key).
std::string apply(QApplication* app, std::string_view key = DEFAULT_THEME);

// The current palette's colour for the role as "#RRGGBB"; empty until a
// palette has been applied.
QString color(Role role);
// The same as a QColor (invalid until a palette has been applied).
QColor qcolor(Role role);

}  // namespace qvr::ui::theme
