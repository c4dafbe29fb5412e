/*
 * Sets up the time-based second factor for unattended access in a modal dialog. It works on
 * copies: the secret loaded from "totp_secret", a fresh_ flag for a key made in this dialog, and a
 * verified_ flag set by check. show_key decides from secret_ and fresh_ what the key field, URI
 * and QR box show; new_key and remove_key change the copy and call it again. save refuses to
 * require codes without a key that has passed check. It then writes the secret and the switch, and
 * turns unattended access off when codes are not required.
 */
#include "qvr/ui/twofactor_dialog.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include <ctime>

#include "qvr/base/config.h"
#include "qvr/base/i18n.h"
#include "qvr/base/log.h"
#include "qvr/session/twofactor.h"
#include "qvr/ui/mainwindow_parts.h"
#include "qvr/ui/prompter.h"
#include "qvr/ui/qrcode.h"
#include "qvr/ui/theme.h"
#include "qvr/ui/widgets.h"

namespace qvr::ui {
namespace {

const Logger logger("qvr.ui.twofactor");

}  // namespace

// The clock gives seconds as a double. With no clock passed it is the wall clock from std::time,
// and check hands its value to twofactor::verify.
TwoFactorDialog::TwoFactorDialog(Settings& settings, const QString& device_id, QWidget* parent,
                                 Clock clock)
    : QDialog(parent),
      settings_(settings),
      device_id_(device_id),
      clock_(clock ? std::move(clock) : [] { return static_cast<double>(std::time(nullptr)); }),
      secret_(settings.get_string("totp_secret")) {
  setWindowTitle(tr_text("Two-factor authentication"));
  setModal(true);
  setMinimumWidth(560);
  auto* layout = new QVBoxLayout(this);

  layout->addWidget(paragraph(
      tr_text("Quelvar requires two-factor authentication for unattended access. Whoever "
              "connects must enter both the unattended password and a current code from an "
              "authenticator app on your phone.") +
          QStringLiteral("\n\n") +
          tr_text("The connecting device must also have been paired through an attended "
                  "connection first, or be on the Allowed IDs list."),
      false));

  require_ = new QCheckBox(tr_text("Require a code for unattended connections"));
  // A missing setting counts as required.
  require_->setChecked(settings_.get_bool("require_totp_unattended", true));
  layout->addWidget(require_);

  layout->addWidget(
      rich_label(tr_text("<b>Setup key</b> (type this into your authenticator app):")));
  auto* key_row = new QHBoxLayout;
  key_ = new QLineEdit;
  key_->setReadOnly(true);
  key_->setStyleSheet(QStringLiteral("font-family: %1;").arg(QLatin1String(MONO)));
  new_key_ = new QPushButton(tr_text("New key"));
  remove_ = new QPushButton(tr_text("Remove key"));
  key_row->addWidget(key_, 1);
  key_row->addWidget(new_key_);
  key_row->addWidget(remove_);
  layout->addLayout(key_row);

  layout->addWidget(rich_label(tr_text(
      "<b>Scan with your authenticator app</b><br>In the app, add an account and choose to scan "
      "a QR code.")));

  auto* qr_box = new QFrame;
  qr_box->setObjectName(QStringLiteral("QrBox"));
  qr_box->setFixedSize(244, 244);
  // The box is white with dark label text whatever the palette, so the QR code is always drawn on
  // a light background.
  qr_box->setStyleSheet(
      QStringLiteral("#QrBox { background: white; border: 1px solid #777; }"
                     "#QrBox QLabel { color: #222; background: white; }"));
  // The code, or in its place a note on why there is none.
  auto* qr_layout = new QVBoxLayout(qr_box);
  qr_layout->setContentsMargins(7, 7, 7, 7);
  qr_ = new QrCodeView;
  qr_note_ = new QLabel;
  qr_note_->setWordWrap(true);
  qr_note_->setAlignment(Qt::AlignCenter);
  // The note and the code share the box; show_key keeps exactly one of them visible.
  qr_layout->addWidget(qr_note_);
  qr_layout->addWidget(qr_);
  auto* qr_row = new QHBoxLayout;
  qr_row->addStretch(1);
  qr_row->addWidget(qr_box);
  qr_row->addStretch(1);
  layout->addLayout(qr_row);

  // A URI has no blanks to break at: wrapped anywhere, so it neither widens
  // the dialog nor runs under the code, and copied whole.
  uri_ = new QPlainTextEdit;
  uri_->setReadOnly(true);
  uri_->setFrameShape(QFrame::NoFrame);
  uri_->setWordWrapMode(QTextOption::WrapAnywhere);
  uri_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // Three text lines plus 8 pixels tall, enough for the URI wrapped at any character.
  uri_->setFixedHeight(3 * uri_->fontMetrics().lineSpacing() + 8);
  // The colour is read once here, so the URI follows the palette that was current when the dialog
  // opened; before any palette is applied it is empty.
  uri_->setStyleSheet(QStringLiteral("QPlainTextEdit { color: %1; font-size: 11px; "
                                     "background: transparent; }")
                          .arg(theme::color(theme::Role::TEXT_DIM)));
  layout->addWidget(uri_);

  layout->addWidget(
      rich_label(tr_text("<b>Confirm it works</b> - enter the code your app is showing now:")));
  auto* code_row = new QHBoxLayout;
  code_ = new QLineEdit;
  // Up to 8 characters can be typed; what gets verified is what code_digits makes of them.
  code_->setMaxLength(8);
  code_->setPlaceholderText(QStringLiteral("123456"));
  check_ = new QPushButton(tr_text("Check"));
  result_ = new QLabel;
  code_row->addWidget(code_);
  code_row->addWidget(check_);
  code_row->addWidget(result_, 1);
  layout->addLayout(code_row);

  auto* warning = paragraph(
      tr_text("Keep the setup key somewhere safe. If you lose the phone and the key, you will "
              "have to turn two-factor off from this machine directly - nobody can do it "
              "remotely, which is the point."),
      false);
  set_text_colour(warning, theme::Role::WARNING);
  layout->addWidget(warning);

  auto* buttons = new QDialogButtonBox;
  buttons->addButton(tr_text("Cancel"), QDialogButtonBox::RejectRole);
  save_ = buttons->addButton(tr_text("Save"), QDialogButtonBox::AcceptRole);
  save_->setDefault(true);
  layout->addWidget(buttons);

  connect(new_key_, &QPushButton::clicked, this, &TwoFactorDialog::new_key);
  connect(remove_, &QPushButton::clicked, this, &TwoFactorDialog::remove_key);
  connect(check_, &QPushButton::clicked, this, &TwoFactorDialog::check);
  connect(code_, &QLineEdit::returnPressed, this, &TwoFactorDialog::check);
  connect(buttons, &QDialogButtonBox::accepted, this, &TwoFactorDialog::save);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  show_key();
}

// A stored key stays out of sight: whoever watches this screen now (a
// visitor, a camera, a shoulder) must not be able to copy the second factor.
void TwoFactorDialog::show_key() {
  remove_->setEnabled(!secret_.empty());
  // Two cases lead here: no key at all, or a key loaded from the settings. Only new_key sets
  // fresh_, so a key appears in clear only in the dialog that created it.
  if (secret_.empty() || !fresh_) {
    key_->clear();
    key_->setPlaceholderText(secret_.empty() ? QString() : tr_text("stored - not shown again"));
    uri_->clear();
    qr_->set_code(std::nullopt);
    qr_->hide();
    qr_note_->show();
    qr_note_->setText(secret_.empty()
                          ? tr_text("Click New key to create a QR code.")
                          : tr_text("A setup key is stored. It is never shown again; to add it "
                                    "to another phone, make a new key."));
    return;
  }
  key_->setText(QString::fromStdString(secret_));
  // The URI is built from the secret and the device ID. The same text feeds both the read-only
  // field and the QR encoder.
  const std::string uri = twofactor::provisioning_uri(secret_, device_id_.toStdString());
  uri_->setPlainText(QString::fromStdString(uri));
  auto code = encode_qr(uri);
  // encode_qr gives no value when the URI cannot be encoded; the note then takes the code's place.
  qr_note_->setText(code ? QString() : tr_text("The QR code could not be rendered."));
  qr_note_->setVisible(!code);
  qr_->setVisible(code.has_value());
  qr_->set_code(std::move(code));
}

void TwoFactorDialog::new_key() {
  // Only replacing an existing key asks first; the first key is made without a prompt.
  if (!secret_.empty()) {
    QPointer<TwoFactorDialog> self(this);
    const bool yes = prompter().ask(
        this, tr_text("Replace the key?"),
        tr_text("The code from your current authenticator entry will stop working. Continue?"));
    // Stops if the dialog was destroyed during the question or the answer was no; the old key then
    // stays.
    if (!self || !yes) return;
  }
  secret_ = twofactor::generate_secret();
  fresh_ = true;
  // A new key must pass check again before save will accept requiring codes.
  verified_ = false;
  result_->clear();
  show_key();
}

void TwoFactorDialog::remove_key() {
  // Nothing is written before Save; without a key no code can be required.
  secret_.clear();
  fresh_ = false;
  verified_ = false;
  result_->clear();
  // Unchecking the box lets save go through without a key; save then also switches unattended
  // access off.
  require_->setChecked(false);
  show_key();
}

void TwoFactorDialog::check() {
  if (secret_.empty()) {
    verified_ = false;
    result_->setText(tr_text("Generate a key first."));
    set_text_colour(result_, theme::Role::DANGER);
    return;
  }
  // The typed text goes through code_digits before verify compares it with the code for clock_()'s
  // time.
  verified_ = twofactor::verify(secret_, code_digits(code_->text()).toStdString(), clock_());
  result_->setText(verified_ ? tr_text("Correct") : tr_text("Not correct"));
  set_text_colour(result_, verified_ ? theme::Role::SUCCESS : theme::Role::DANGER);
}

void TwoFactorDialog::save() {
  const bool require = require_->isChecked();
  // For example, with the box checked and no key, the warning asks for a setup key. With the box
  // checked and verified_ false, it asks for one verified code. With the box cleared, save always
  // goes through.
  if (require && (secret_.empty() || !verified_)) {
    prompter().warn(this, tr_text("Two-factor authentication"),
                    secret_.empty() ? tr_text("Generate a setup key first.")
                                    : tr_text("Verify one code from your authenticator app "
                                              "before enabling unattended access."));
    return;
  }
  // An empty secret is stored as JSON null rather than as a string.
  settings_.update({{"totp_secret", secret_.empty() ? Json(nullptr) : Json(secret_)},
                    {"require_totp_unattended", require}});
  // Unattended access is never on without a second factor.
  if (!require) settings_.set("allow_unattended", false);
  save_settings(settings_);
  // Chosen in this order: no key, a key made in this dialog, otherwise the stored key unchanged.
  logger.info(secret_.empty() ? "two-factor key removed"
              : fresh_        ? "a new two-factor key was set up"
                              : "two-factor settings saved");
  accept();
}

}  // namespace qvr::ui
