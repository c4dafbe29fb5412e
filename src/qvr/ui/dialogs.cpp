/*
 * Builds the dialogs that ask the local user before a remote side gets something — an incoming
 * call, the camera or microphone, a file — plus the progress row of a transfer and the text
 * helpers they use. Each consent dialog stays on top, and its consent button starts disabled for
 * consent_delay_ms, so a click or keypress already in progress cannot answer it.
 * IncomingRequestDialog counts down once per timer tick and rejects itself at zero, and its done
 * stops the timer on any outcome. TransferRow turns byte counts into a percentage and appends the
 * outcome to its label.
 */
#include "qvr/ui/dialogs.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "qvr/base/i18n.h"
#include "qvr/base/identity.h"
#include "qvr/ui/theme.h"
#include "qvr/ui/widgets.h"

namespace qvr::ui {
namespace {

QLabel* heading(const QString& text) {
  // The text is HTML-escaped because the label is rich text, so a caller-supplied string cannot
  // add markup.
  auto* label = new QLabel(QStringLiteral("<h3>%1</h3>").arg(text.toHtmlEscaped()));
  label->setTextFormat(Qt::RichText);
  return label;
}

void set_text_colour(QLabel* label, theme::Role role) {
  const QString colour = theme::color(role);
  // An empty colour clears the style sheet rather than writing an empty color rule.
  label->setStyleSheet(colour.isEmpty() ? QString() : QStringLiteral("color: %1;").arg(colour));
}

// The dialogs' buttons: the consent button armed, the refusing one in the
// danger look and never default, so that focusing it cannot turn Enter into
// an answer while the consent button is still disarmed.
QDialogButtonBox* consent_buttons(QDialog* dialog, const QString& yes, const QString& no,
                                  int consent_delay_ms, QPushButton** yes_button) {
  auto* box = new QDialogButtonBox;
  // Only the refusing button is connected here; each caller connects the accept button's clicked
  // itself.
  QPushButton* accept = box->addButton(yes, QDialogButtonBox::AcceptRole);
  QPushButton* reject = box->addButton(no, QDialogButtonBox::RejectRole);
  reject->setObjectName(QStringLiteral("Danger"));
  reject->setAutoDefault(false);
  arm_consent_button(accept, consent_delay_ms);
  QObject::connect(reject, &QPushButton::clicked, dialog, &QDialog::reject);
  *yes_button = accept;
  return box;
}

void set_up_consent_window(QDialog* dialog, const QString& title) {
  dialog->setWindowTitle(title);
  dialog->setWindowFlag(Qt::WindowStaysOnTopHint, true);
  dialog->setMinimumWidth(420);
}

}  // namespace

// The button is made default but disabled, then enabled after the delay. A negative delay is
// clamped to zero, which still enables it only when the event loop runs. With the button as the
// timer's context, the timer does nothing if the button is destroyed first.
void arm_consent_button(QPushButton* button, int delay_ms) {
  button->setObjectName(QStringLiteral("Consent"));
  button->setAutoDefault(true);
  button->setDefault(true);
  button->setEnabled(false);
  QTimer::singleShot(std::max(0, delay_ms), button, [button] { button->setEnabled(true); });
}

IncomingRequestDialog::IncomingRequestDialog(const QString& caller_id, QWidget* parent,
                                             int timeout_s, int tick_ms, int consent_delay_ms)
    : QDialog(parent), timer_(this), remaining_(timeout_s) {
  set_up_consent_window(this, tr_text("Incoming connection request"));

  auto* layout = new QVBoxLayout(this);
  // Bidi controls are stripped from the caller ID before formatting, and heading escapes the
  // result.
  layout->addWidget(
      heading(QString::fromStdString(format_id(strip_bidi_controls(caller_id).toStdString()))));
  auto* explanation =
      plain_label(tr_text("This device is asking to connect to your desktop.\n"
                          "They will still have to enter your password."));
  explanation->setWordWrap(true);
  layout->addWidget(explanation);
  watch_only_ = new QCheckBox(tr_text("Let them watch only - do not allow mouse and keyboard"));
  layout->addWidget(watch_only_);
  countdown_ = plain_label(QString());
  countdown_->setObjectName(QStringLiteral("countdown"));
  set_text_colour(countdown_, theme::Role::TEXT_DIM);
  layout->addWidget(countdown_);

  QPushButton* accept_button = nullptr;
  layout->addWidget(consent_buttons(this, tr_text("Accept"), tr_text("Reject"), consent_delay_ms,
                                    &accept_button));
  connect(accept_button, &QPushButton::clicked, this, [this] {
    // The watch-only choice is read at the moment of accepting, so later changes to the box have
    // no effect.
    view_only_ = watch_only_->isChecked();
    accept();
  });

  timer_.setInterval(tick_ms);
  connect(&timer_, &QTimer::timeout, this, &IncomingRequestDialog::tick);
  tick();
  timer_.start();
}

void IncomingRequestDialog::tick() {
  if (remaining_ <= 0) {
    timer_.stop();
    reject();
    return;
  }
  countdown_->setText(tr_text("Rejected automatically in %1 s").arg(remaining_));
  --remaining_;
}

// Accept, reject, closing and the countdown all pass through done, so the timer is stopped on
// every outcome.
void IncomingRequestDialog::done(int result) {
  timer_.stop();
  QDialog::done(result);
}

MediaConsentDialog::MediaConsentDialog(const QString& who, const QString& kind, QWidget* parent,
                                       int consent_delay_ms)
    : QDialog(parent) {
  // Whole sentences for each device, so that every language can bend the
  // device's name and order the sentence its own way.
  const bool camera = kind == QLatin1String("camera");
  // Any kind other than "camera" gets the microphone wording.
  set_up_consent_window(this,
                        camera ? tr_text("Allow the camera?") : tr_text("Allow the microphone?"));
  auto* layout = new QVBoxLayout(this);
  auto* question = plain_label(
      (camera ? tr_text("%1 is asking to turn on your camera.\n\nThis is separate from letting "
                        "them see your screen. Allow it for this session?")
              : tr_text("%1 is asking to turn on your microphone.\n\nThis is separate from "
                        "letting them see your screen. Allow it for this session?"))
          .arg(strip_bidi_controls(who)));
  question->setObjectName(QStringLiteral("question"));
  question->setWordWrap(true);
  layout->addWidget(question);
  auto* box = new QDialogButtonBox;
  QPushButton* yes = box->addButton(QDialogButtonBox::Yes);
  QPushButton* no = box->addButton(QDialogButtonBox::No);
  yes->setText(tr_text("Yes"));
  no->setText(tr_text("No"));
  // arm_consent_button makes Yes the default; the lines that follow undo that, so Enter answers
  // No.
  arm_consent_button(yes, consent_delay_ms);
  // Unlike a call or a file, saying nothing here is the safe answer.
  yes->setDefault(false);
  yes->setAutoDefault(false);
  no->setDefault(true);
  connect(yes, &QPushButton::clicked, this, &QDialog::accept);
  connect(no, &QPushButton::clicked, this, &QDialog::reject);
  layout->addWidget(box);
}

// Bidi controls are stripped and the name is escaped because the file label is rich text.
QString consent_file_name(const QString& name) { return strip_bidi_controls(name).toHtmlEscaped(); }

FileOfferDialog::FileOfferDialog(const QString& name, qint64 size, QWidget* parent,
                                 int consent_delay_ms)
    : QDialog(parent) {
  set_up_consent_window(this, tr_text("Incoming file"));

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(heading(tr_text("The remote side wants to send you a file")));
  auto* file = new QLabel(
      QStringLiteral("<b>%1</b> &nbsp; (%2)")
          .arg(consent_file_name(name), human_size(static_cast<double>(size)).toHtmlEscaped()));
  file->setObjectName(QStringLiteral("file"));
  file->setTextFormat(Qt::RichText);
  file->setWordWrap(true);
  layout->addWidget(file);
  auto* note = plain_label(tr_text("Only accept files from someone you trust."));
  set_text_colour(note, theme::Role::WARNING);
  layout->addWidget(note);

  QPushButton* save = nullptr;
  layout->addWidget(
      consent_buttons(this, tr_text("Save"), tr_text("Decline"), consent_delay_ms, &save));
  connect(save, &QPushButton::clicked, this, &QDialog::accept);
}

TransferRow::TransferRow(int transfer_id, const QString& label, qint64 total, QWidget* parent)
    : QWidget(parent), transfer_id_(transfer_id), total_(std::max<qint64>(1, total)) {
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  label_ = plain_label(label);
  bar_ = new QProgressBar;
  bar_->setRange(0, 100);
  bar_->setValue(0);
  cancel_ = new QPushButton(tr_text("Cancel"));
  layout->addWidget(label_, 3);
  layout->addWidget(bar_, 4);
  layout->addWidget(cancel_, 0);
  connect(cancel_, &QPushButton::clicked, this, [this] { emit cancelled(transfer_id_); });
}

void TransferRow::set_total(qint64 total) { total_ = std::max<qint64>(1, total); }

// Example: 512 of 2048 bytes gives 25 percent. Negative counts show 0, and counts above the total
// are capped at 100.
void TransferRow::set_progress(qint64 done) {
  const double percent =
      static_cast<double>(std::max<qint64>(0, done)) * 100.0 / static_cast<double>(total_);
  bar_->setValue(static_cast<int>(std::min(100.0, percent)));
}

// Only the text before the first " — " is kept, so calling finish again replaces the earlier
// outcome instead of stacking it. A failure leaves the bar where it stopped.
void TransferRow::finish(bool ok, const QString& message) {
  static const QString SEPARATOR = QStringLiteral(" — ");
  cancel_->setEnabled(false);
  if (ok) bar_->setValue(100);
  const QString text = label_->text();
  const qsizetype cut = text.indexOf(SEPARATOR);
  label_->setText((cut < 0 ? text : text.left(cut)) + SEPARATOR + message);
  set_text_colour(label_, ok ? theme::Role::SUCCESS : theme::Role::DANGER);
}

QString sending_label(const QString& name) { return tr_text("Sending %1").arg(name); }

QString receiving_label(const QString& name, const QString& folder) {
  return folder.isEmpty() ? tr_text("Receiving %1").arg(name)
                          : tr_text("Receiving %1 into %2").arg(name, folder);
}

QString transfer_outcome(const QString& direction, const QString& message, const QString& path) {
  // Any direction other than "send" is worded as received.
  return (direction == QLatin1String("send") ? tr_text("Sent: %1 %2") : tr_text("Received: %1 %2"))
      .arg(message, path);
}

// Divides by 1024 until the value is below 1024 or the last unit is reached. Bytes are rounded to
// a whole number; other units get one decimal. Example: 1023 gives "1023 B", 1536 gives "1.5 KB",
// and 5 x 1024^5 gives "5120.0 TB".
QString human_size(double n) {
  static const char* const UNITS[] = {"B", "KB", "MB", "GB", "TB"};
  for (const char* unit : UNITS) {
    const bool last = unit == UNITS[std::size(UNITS) - 1];
    if (n < 1024 || last) {
      if (unit == UNITS[0]) return QStringLiteral("%1 B").arg(std::llround(n));
      return QStringLiteral("%1 %2").arg(n, 0, 'f', 1).arg(QLatin1String(unit));
    }
    n /= 1024;
  }
  return {};
}

}  // namespace qvr::ui
