// Small pieces shared by the windows: the password eye, plain-text labels,
// and the cleaning of names that come from outside before they are shown.
#pragma once

#include <QColor>
#include <QPixmap>
#include <QString>

class QAction;
class QDialog;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QWidget;

namespace qvr::ui {

// A 20 x 20 eye drawn with painter primitives in the colour; slashed when asked.
QPixmap eye_pixmap(const QColor& colour, bool slashed);

// Adds a checkable eye at the trailing end of a password field that shows
// and masks its text; returns the action.
QAction* add_password_reveal(QLineEdit* field);

// A label that shows its text literally: Qt otherwise guesses rich text from
// anything that looks like a tag, and a peer's text must never be markup.
QLabel* plain_label(const QString& text, QWidget* parent = nullptr);

// A monitor as a screen chooser lists it: numbered from 1 for people, with
// its size when that is known (width and height above 0).
QString screen_choice_label(int index, int width = 0, int height = 0);

// The name without the bidirectional controls (U+200E, U+200F, U+202A-U+202E,
// U+2066-U+2069) that could make "evil\u202Etxt.exe" read as "evilexe.txt".
QString strip_bidi_controls(const QString& text);

// The text embedded left to right, so that inside a right-to-left sentence
// "812 B" does not read "B 812" nor the groups of an ID or a digest swap
// places.
QString left_to_right(const QString& text);

// A row with the dialog's "Close" button at its end; the button accepts.
QHBoxLayout* close_button_row(QDialog* dialog);

// A typed one-time code with the digits of every script (Arabic-Indic,
// Persian, full-width...) as ASCII digits, which is all a code is compared
// in; everything else is left for the checker to drop or refuse.
QString code_digits(const QString& typed);

}  // namespace qvr::ui
