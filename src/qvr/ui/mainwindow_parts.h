// Small pieces the main window and its Settings tab share.
#pragma once

#include <QLabel>
#include <QString>

#include <optional>

#include "qvr/ui/theme.h"

namespace qvr {
class Settings;
}

namespace qvr::ui {

// Monospaced families for IDs and passwords, first found wins.
inline constexpr const char* MONO = "Consolas, 'DejaVu Sans Mono', monospace";
inline constexpr int STACK_BELOW_WIDTH = 780;
// Shown before the server gave an ID, or before a password exists.
inline constexpr const char* NO_ID = "--- --- ---";
inline constexpr const char* NO_PASSWORD = "----------";

// A large read-only value (an ID, a password) that can be selected.
class BigValue : public QLabel {
  Q_OBJECT

 public:
  explicit BigValue(const QString& text, int point_size = 25, QWidget* parent = nullptr);
  // The application's stylesheet sets every widget's font size, so the
  // value's own size, face and colour go into a stylesheet of its own.
  void set_colour(std::optional<theme::Role> role);

 private:
  int point_size_;
};

// A word-wrapping label that takes whatever width the layout gives it and
// never holds the window wide; dim ones are in the theme's dim colour.
QLabel* paragraph(const QString& text, bool dim = true, QWidget* parent = nullptr);

// "481 203 977" for a nine-digit ID, anything else as it is.
QString formatted_id(const QString& id);

// Colours one label from the current palette (empty before a palette exists).
void set_text_colour(QLabel* label, theme::Role role);

// Saves the settings; a failure is logged and reported as false, so a full
// disk never takes a window down with it.
bool save_settings(Settings& settings);

// A bold caption.
QLabel* bold_label(const QString& text);

// A word-wrapping label for our own texts with <b> in them; never for text
// that came from outside.
QLabel* rich_label(const QString& text);

}  // namespace qvr::ui
