/*
 * Holds five fixed palettes and one stylesheet template whose {ROLE} placeholders are filled from
 * a palette. apply records the chosen palette as current, sets the Fusion style once and installs
 * the filled sheet on the application. color and qcolor then read single colours of the current
 * palette for code that styles one widget. The current-palette pointer is shared state guarded by
 * a mutex, and colours stay empty until apply has run once. An unknown key resolves to the first
 * palette.
 */
#include "qvr/ui/theme.h"

#include <QApplication>
#include <QStyleFactory>

#include <mutex>

#include "qvr/base/i18n.h"

namespace qvr::ui::theme {
namespace {

// Indexed by the Role value, so the order here must match the enum; build_stylesheet replaces
// "{NAME}" for each entry.
constexpr const char* ROLE_NAMES[ROLE_COUNT] = {
    "BG",          "SURFACE",  "SURFACE_RAISED", "BORDER",       "BORDER_SOFT",
    "TEXT",        "TEXT_DIM", "ACCENT",         "ACCENT_HOVER", "ACCENT_PRESSED",
    "ACCENT_TEXT", "SUCCESS",  "DANGER",         "DANGER_HOVER", "WARNING",
};

// Each palette lists its ROLE_COUNT colours in Role order. The first entry is the fallback for
// unknown keys, and its key matches DEFAULT_THEME.
constexpr Palette PALETTES[] = {
    {"kelbrin",
     "Kelbrin (dark)",
     {"#0E0F14", "#1A1C24", "#242832", "#333846", "#262A34", "#E8ECF4", "#9AA3B5", "#38D6E8",
      "#5CE3F2", "#28B8C9", "#04252B", "#3DDC84", "#FF5470", "#FF7288", "#FFC857"}},
    {"midnight",
     "Midnight blue",
     {"#0B1020", "#151B2E", "#1F2740", "#2C3654", "#212942", "#E6ECFB", "#95A1C0", "#5B8CFF",
      "#7BA4FF", "#4272E0", "#04122B", "#43D9A3", "#FF6B81", "#FF8797", "#FFCB6B"}},
    {"graphite",
     "Graphite (neutral dark)",
     {"#141414", "#1E1E1E", "#2A2A2A", "#3A3A3A", "#2E2E2E", "#EDEDED", "#9E9E9E", "#E0A030",
      "#F0B550", "#C4881F", "#241800", "#5CC98B", "#E5606D", "#F07A85", "#E5B34A"}},
    {"forest",
     "Forest green",
     {"#0D1512", "#16211D", "#1F2E28", "#2E4239", "#24352E", "#E7F2EC", "#94AAA0", "#3FD68A",
      "#5FE5A2", "#2FB673", "#042B18", "#3FD68A", "#FF6B6B", "#FF8585", "#F2C14E"}},
    {"daylight",
     "Daylight (light)",
     {"#F4F6FA", "#FFFFFF", "#EDF1F7", "#C9D2E0", "#DDE3EC", "#16202E", "#5A6880", "#0B7C8C",
      "#0D93A6", "#086372", "#FFFFFF", "#1B8E52", "#C62F45", "#DA4459", "#9A6B00"}},
};

// Role names in braces stand for the palette's colours. The checked toolbar
// button keeps one translucent cyan in every palette on purpose.
constexpr const char* RULES = R"css(
* { outline: none; }
QWidget {
  background: {BG}; color: {TEXT}; font-size: 14px;
  selection-background-color: {ACCENT}; selection-color: {ACCENT_TEXT};
}
QMainWindow, QDialog { background: {BG}; }
QToolBar {
  background: {SURFACE}; border: none; border-bottom: 1px solid {BORDER};
  padding: 4px 6px; spacing: 4px;
}
QStatusBar { background: {SURFACE}; border-top: 1px solid {BORDER}; color: {TEXT_DIM}; }
QLabel { background: transparent; }
QTabWidget::pane {
  border: 1px solid {BORDER}; border-radius: 6px; top: -1px; background: {SURFACE};
}
QTabBar::tab {
  background: transparent; color: {TEXT_DIM}; padding: 8px 18px;
  border: none; border-bottom: 2px solid transparent;
}
QTabBar::tab:selected { color: {TEXT}; border-bottom: 2px solid {ACCENT}; }
QTabBar::tab:hover:!selected { color: {TEXT}; }
QGroupBox {
  background: {SURFACE}; border: 1px solid {BORDER}; border-radius: 8px; margin-top: 14px;
  padding: 14px 12px 12px 12px; font-weight: 600;
}
QGroupBox::title {
  subcontrol-origin: margin; left: 12px; padding: 0px 6px; color: {ACCENT};
}
QPushButton {
  background: {SURFACE_RAISED}; color: {TEXT}; border: 1px solid {BORDER};
  border-radius: 6px; padding: 7px 16px;
}
QPushButton:hover { border-color: {ACCENT}; color: {ACCENT}; }
QPushButton:pressed { background: {BORDER_SOFT}; }
QPushButton:disabled { color: {TEXT_DIM}; border-color: {BORDER_SOFT}; }
QPushButton#Primary, QDialogButtonBox QPushButton:default {
  background: {ACCENT}; color: {ACCENT_TEXT}; border: 1px solid {ACCENT}; font-weight: 600;
}
QPushButton#Primary:hover, QDialogButtonBox QPushButton:default:hover {
  background: {ACCENT_HOVER}; border-color: {ACCENT_HOVER}; color: {ACCENT_TEXT};
}
QPushButton#Primary:pressed, QDialogButtonBox QPushButton:default:pressed {
  background: {ACCENT_PRESSED};
}
QPushButton#Danger { border-color: {DANGER}; color: {DANGER}; }
QPushButton#Danger:hover { background: {DANGER}; color: #1a0a0e; }
QPushButton#Consent {
  background: {SURFACE_RAISED}; color: {TEXT}; border: 1px solid {WARNING};
  border-left: 4px solid {WARNING}; font-weight: 600;
}
QPushButton#Consent:hover { background: {WARNING}; color: #2b1d00; }
QPushButton#Consent:disabled { border-color: {BORDER}; color: {TEXT_DIM}; }
QLineEdit, QSpinBox, QComboBox {
  background: {SURFACE_RAISED}; border: 1px solid {BORDER}; border-radius: 6px;
  padding: 6px 8px; color: {TEXT};
}
QLineEdit:focus, QSpinBox:focus, QComboBox:focus { border-color: {ACCENT}; }
QComboBox::drop-down { border: none; width: 22px; }
QComboBox QAbstractItemView {
  background: {SURFACE_RAISED}; color: {TEXT}; border: 1px solid {BORDER};
  selection-background-color: {ACCENT}; selection-color: {ACCENT_TEXT}; outline: none;
}
QCheckBox { spacing: 8px; padding: 3px 0px; }
QCheckBox::indicator {
  width: 16px; height: 16px; border: 1px solid {BORDER}; border-radius: 4px;
  background: {SURFACE_RAISED};
}
QCheckBox::indicator:checked { background: {ACCENT}; border-color: {ACCENT}; }
QCheckBox::indicator:hover { border-color: {ACCENT}; }
QSlider::groove:horizontal { height: 4px; background: {BORDER}; border-radius: 2px; }
QSlider::sub-page:horizontal { background: {ACCENT}; border-radius: 2px; }
QSlider::handle:horizontal {
  width: 14px; height: 14px; margin: -6px 0px; border-radius: 7px;
  background: {ACCENT}; border: 2px solid {BG};
}
QProgressBar {
  background: {SURFACE_RAISED}; border: 1px solid {BORDER}; border-radius: 6px;
  text-align: center; color: {TEXT}; height: 16px;
}
QProgressBar::chunk { background: {ACCENT}; border-radius: 5px; }
QToolButton, QToolBar QToolButton {
  background: transparent; border: 1px solid transparent; border-radius: 6px;
  padding: 6px 10px; color: {TEXT};
}
QToolBar QToolButton:hover { background: {SURFACE_RAISED}; border-color: {BORDER}; }
QToolBar QToolButton:checked {
  background: rgba(56, 214, 232, 16%); border-color: {ACCENT}; color: {ACCENT};
}
QMenu {
  background: {SURFACE_RAISED}; border: 1px solid {BORDER}; color: {TEXT}; padding: 4px;
}
QMenu::item { padding: 6px 24px 6px 12px; border-radius: 4px; }
QMenu::item:selected { background: {ACCENT}; color: {ACCENT_TEXT}; }
QMenu::separator { height: 1px; background: {BORDER}; margin: 4px 8px; }
QSplitter::handle { background: {BORDER}; }
QScrollBar:vertical { background: {BG}; width: 10px; margin: 0px; }
QScrollBar::handle:vertical { background: {BORDER}; border-radius: 5px; min-height: 24px; }
QScrollBar::handle:vertical:hover { background: {ACCENT}; }
QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0px; }
)css";

// A linear search by key; any key not listed yields PALETTES[0].
const Palette& find_palette(std::string_view key) {
  for (const Palette& palette : PALETTES)
    if (key == palette.key) return palette;
  return PALETTES[0];
}

// Written on the GUI thread by apply, but readable from anywhere.
std::mutex current_mutex;
// Points into the static PALETTES array, so it stays valid for the whole run; null means no
// palette has been applied yet.
const Palette* current_palette = nullptr;

}  // namespace

// The span views the static array, so it never dangles, and its order is the order in which
// palettes are offered.
std::span<const Palette> palettes() { return PALETTES; }

// The enumerators run from 0 to 14, so the cast indexes ROLE_NAMES directly: for example, TEXT_DIM
// is 6.
const char* role_name(Role role) { return ROLE_NAMES[static_cast<std::size_t>(role)]; }

std::vector<ThemeName> theme_names() {
  std::vector<ThemeName> names;
  // Labels are translated on each call, so calling again after a language change gives labels in
  // the new language.
  for (const Palette& palette : PALETTES) names.push_back({palette.key, tr_text(palette.label)});
  return names;
}

QString build_stylesheet(std::string_view key) {
  const Palette& palette = find_palette(key);
  // Each call starts from the raw template, so switching palettes never works on a sheet that is
  // already filled.
  QString sheet = QString::fromUtf8(RULES);
  // The braces keep roles apart: replacing "{BORDER}" does not touch "{BORDER_SOFT}". With the
  // default palette, "{TEXT_DIM}" becomes "#9AA3B5". Colours written literally in RULES are left
  // as they are.
  for (std::size_t i = 0; i < ROLE_COUNT; ++i)
    sheet.replace(QStringLiteral("{%1}").arg(QLatin1String(ROLE_NAMES[i])),
                  QLatin1String(palette.colours[i]));
  return sheet;
}

std::string apply(QApplication* app, std::string_view key) {
  const Palette& palette = find_palette(key);
  {
    std::lock_guard lock(current_mutex);
    // Recorded before the sheet is installed, so any color() call from here on returns the new
    // palette's colours.
    current_palette = &palette;
  }
  // Fusion draws the same on every platform and honours every stylesheet
  // property; setting the sheet on the application re-polishes open windows.
  static bool fusion_set = false;
  // The style is set on the first apply only; later theme switches change just the stylesheet.
  if (!fusion_set) {
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    fusion_set = true;
  }
  // Passing palette.key rather than the caller's key means an unknown key builds the fallback
  // sheet, matching the palette just recorded.
  app->setStyleSheet(build_stylesheet(palette.key));
  return palette.key;
}

QString color(Role role) {
  // This lock pairs with the one in apply, so a reader on another thread sees either the old
  // pointer or the new one.
  std::lock_guard lock(current_mutex);
  // Before the first apply this returns an empty string; callers such as the shared-folders status
  // line test for that.
  if (!current_palette) return {};
  return QLatin1String(current_palette->colours[static_cast<std::size_t>(role)]);
}

QColor qcolor(Role role) {
  const QString name = color(role);
  // An empty name maps to a default-constructed, invalid QColor rather than a parsed one.
  return name.isEmpty() ? QColor() : QColor(name);
}

}  // namespace qvr::ui::theme
