/*
 * Provides small widget helpers used across the windows. These cover a painted eye icon with a
 * checkable action that toggles a password field's masking, and a label that never reads markup.
 * They also wrap text in bidirectional embedding controls or strip those controls out. The rest
 * are a Close button row, a numbered screen label, and the conversion of typed digits from any
 * script to ASCII.
 */
#include "qvr/ui/widgets.h"

#include <QAction>
#include <QDialog>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPen>
#include <QPushButton>

#include "qvr/base/i18n.h"
#include "qvr/ui/theme.h"

namespace qvr::ui {

QPixmap eye_pixmap(const QColor& colour, bool slashed) {
  QPixmap pixmap(20, 20);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(colour, 1.4));
  painter.setBrush(Qt::NoBrush);
  // A 13 by 7 box centred on (10, 10); the two 180-degree arcs, given in Qt's sixteenths of a
  // degree, make the upper and lower lid curves.
  const QRectF outline(10.0 - 6.5, 10.0 - 3.5, 13.0, 7.0);
  painter.drawArc(outline, 0, 180 * 16);
  painter.drawArc(outline, 180 * 16, 180 * 16);
  painter.setPen(Qt::NoPen);
  painter.setBrush(colour);
  painter.drawEllipse(QPointF(10.0, 10.0), 1.8, 1.8);
  if (slashed) {
    painter.setPen(QPen(colour, 1.4));
    // The slash runs from lower left to upper right across the whole eye.
    painter.drawLine(QPointF(2.5, 14.5), QPointF(17.5, 5.5));
  }
  return pixmap;
}

QAction* add_password_reveal(QLineEdit* field) {
  QColor colour = theme::qcolor(theme::Role::TEXT_DIM);
  // If the theme has no valid colour for this role, the field's own placeholder colour is used
  // instead.
  if (!colour.isValid()) colour = field->palette().color(QPalette::PlaceholderText);
  // Both icons are built once and captured by value, so toggling never repaints them.
  const QIcon open_eye(eye_pixmap(colour, false));
  const QIcon slashed_eye(eye_pixmap(colour, true));

  // The trailing position follows the layout direction, so the eye sits at
  // the left end of the field in Hebrew and Arabic.
  QAction* action = field->addAction(slashed_eye, QLineEdit::TrailingPosition);
  action->setCheckable(true);
  action->setToolTip(tr_text("Show password"));
  // With the field as context object, the connection ends when the field is destroyed.
  QObject::connect(action, &QAction::toggled, field,
                   [field, action, open_eye, slashed_eye](bool shown) {
                     field->setEchoMode(shown ? QLineEdit::Normal : QLineEdit::Password);
                     action->setIcon(shown ? open_eye : slashed_eye);
                     action->setToolTip(shown ? tr_text("Hide password")
                                              : tr_text("Show password"));
                   });
  return action;
}

QLabel* plain_label(const QString& text, QWidget* parent) {
  auto* label = new QLabel(parent);
  // The format is set before the text, so the text is never read as rich text.
  label->setTextFormat(Qt::PlainText);
  label->setText(text);
  return label;
}

QString left_to_right(const QString& text) {
  // Embedding rather than isolating: Qt's layout does not know the isolates.
  return QChar(0x202A) + text + QChar(0x202C);
}

QHBoxLayout* close_button_row(QDialog* dialog) {
  auto* row = new QHBoxLayout;
  row->addStretch(1);
  auto* close = new QPushButton(tr_text("Close"));
  QObject::connect(close, &QPushButton::clicked, dialog, &QDialog::accept);
  row->addWidget(close);
  return row;
}

QString screen_choice_label(int index, int width, int height) {
  // index is zero-based: index 0 at 1920 by 1080 gives "Screen 1 (1920x1080)", and a width or
  // height of zero or less leaves the size out.
  if (width <= 0 || height <= 0) return tr_text("Screen %1").arg(index + 1);
  return tr_text("Screen %1 (%2x%3)").arg(index + 1).arg(width).arg(height);
}

QString strip_bidi_controls(const QString& text) {
  QString clean;
  clean.reserve(text.size());
  for (QChar c : text) {
    const char16_t u = c.unicode();
    const bool control =
        u == 0x200E || u == 0x200F || (u >= 0x202A && u <= 0x202E) || (u >= 0x2066 && u <= 0x2069);
    if (!control) clean.append(c);
  }
  return clean;
}

QString code_digits(const QString& typed) {
  QString out;
  out.reserve(typed.size());
  // Trimmed first; any character that Qt sees as a decimal digit becomes the ASCII digit of the
  // same value, so an Arabic-Indic five becomes '5'.
  for (QChar c : typed.trimmed()) out += c.isDigit() ? QChar(u'0' + c.digitValue()) : c;
  return out;
}

}  // namespace qvr::ui
