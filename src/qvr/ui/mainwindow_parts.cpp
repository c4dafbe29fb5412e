/*
 * Builds the small labels the main window and its tabs share: a large bold monospaced value whose
 * size, face and colour are rebuilt into one stylesheet each time its colour changes, wrapping
 * plain or rich text labels, and bold captions. It also bridges Qt strings to the standard-string
 * ID formatter, and turns a failed settings save into a logged false.
 */
#include "qvr/ui/mainwindow_parts.h"

#include <QSizePolicy>

#include <exception>

#include "qvr/base/config.h"
#include "qvr/base/identity.h"
#include "qvr/base/log.h"

namespace qvr::ui {

QString formatted_id(const QString& id) {
  return QString::fromStdString(format_id(id.toStdString()));
}

BigValue::BigValue(const QString& text, int point_size, QWidget* parent)
    : QLabel(parent), point_size_(point_size) {
  // Plain text, so an ID or password is shown literally and never read as markup.
  setTextFormat(Qt::PlainText);
  setText(text);
  setTextInteractionFlags(Qt::TextSelectableByMouse);
  // The first stylesheet carries size and face only, with no colour rule.
  set_colour(std::nullopt);
}

void BigValue::set_colour(std::optional<theme::Role> role) {
  QString sheet = QStringLiteral("font-family: %1; font-size: %2pt; font-weight: bold;")
                      .arg(QLatin1String(MONO))
                      .arg(point_size_);
  // A role whose theme colour is empty adds no colour rule at all.
  if (role && !theme::color(*role).isEmpty())
    sheet += QStringLiteral(" color: %1;").arg(theme::color(*role));
  setStyleSheet(sheet);
}

QLabel* paragraph(const QString& text, bool dim, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setTextFormat(Qt::PlainText);
  label->setText(text);
  label->setWordWrap(true);
  // An ignored horizontal policy together with a one-pixel minimum lets the layout shrink the
  // label to any width, so long text wraps instead of widening the window.
  label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  label->setMinimumWidth(1);
  if (dim) set_text_colour(label, theme::Role::TEXT_DIM);
  return label;
}

void set_text_colour(QLabel* label, theme::Role role) {
  const QString colour = theme::color(role);
  // Setting the sheet replaces the label's whole stylesheet, so an empty colour also drops any
  // other rule set on it before.
  label->setStyleSheet(colour.isEmpty() ? QString() : QStringLiteral("color: %1;").arg(colour));
}

bool save_settings(Settings& settings) {
  try {
    settings.save();
    return true;
  } catch (const std::exception&) {
    Logger("qvr.ui.main")
        .exception(Level::error, std::current_exception(), "could not save the settings");
    return false;
  }
}

QLabel* rich_label(const QString& text) {
  auto* label = new QLabel(text);
  label->setTextFormat(Qt::RichText);
  label->setWordWrap(true);
  return label;
}

QLabel* bold_label(const QString& text) {
  auto* label = new QLabel;
  label->setTextFormat(Qt::PlainText);
  label->setText(text);
  label->setStyleSheet(QStringLiteral("font-weight: bold;"));
  return label;
}

}  // namespace qvr::ui
