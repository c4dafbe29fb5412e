/*
 * Builds a dialog that sends a Wake-on-LAN packet to a typed MAC address and lets the user choose
 * whether this machine may sleep during sessions. Each callback left empty in the injected Network
 * is filled with the real network function, so a test can replace either one. send_wake normalises
 * the field's text, warns on bad input, and otherwise reports success or failure from the count
 * the send callback returns. The checkbox starts from the stored prevent_sleep setting and is
 * written back only in close_and_store, which the Close button triggers; closing the dialog any
 * other way leaves the stored value as it was.
 */
#include "qvr/ui/wake_dialog.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStringList>
#include <QVBoxLayout>

#include "qvr/base/config.h"
#include "qvr/base/i18n.h"
#include "qvr/data/wakeup.h"
#include "qvr/ui/mainwindow_parts.h"
#include "qvr/ui/prompter.h"

namespace qvr::ui {
WakeDialog::WakeDialog(Settings& settings, QWidget* parent, Network network)
    : QDialog(parent), settings_(settings), network_(std::move(network)) {
  // Each default is installed on its own, so a Network with only local_macs set still sends real
  // packets, and the reverse.
  if (!network_.send) network_.send = [](const std::string& mac) { return send_magic_packet(mac); };
  if (!network_.local_macs) network_.local_macs = [] { return local_mac_addresses(); };
  setWindowTitle(tr_text("Wake a computer"));
  setMinimumWidth(560);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(rich_label(
      tr_text("A sleeping computer is not running Quelvar, so nothing can be sent to it over the "
              "internet. The only thing still listening is its network card, and it listens for "
              "a <b>Wake-on-LAN</b> packet - which has to be sent from a machine on the <b>same "
              "local network</b>.") +
      QStringLiteral("<br><br>") +
      tr_text("If you have another computer there, run Quelvar on it and use this. If you do "
              "not, the reliable answer is the setting below: stop the machine going to sleep "
              "in the first place.")));

  auto* wake = new QGroupBox(tr_text("Wake a machine on this network"));
  auto* wake_layout = new QVBoxLayout(wake);
  auto* row = new QHBoxLayout;
  row->addWidget(new QLabel(tr_text("MAC address:")));
  mac_ = new QLineEdit;
  mac_->setObjectName(QStringLiteral("WakeMac"));
  mac_->setPlaceholderText(QStringLiteral("00-11-22-33-44-55"));
  // Twelve digits and at most one separator between each pair.
  mac_->setMaxLength(32);
  auto* send = new QPushButton(tr_text("Send wake signal"));
  // Enter in the field sends once, through the field alone.
  send->setAutoDefault(false);
  connect(send, &QPushButton::clicked, this, &WakeDialog::send_wake);
  connect(mac_, &QLineEdit::returnPressed, this, &WakeDialog::send_wake);
  row->addWidget(mac_, 1);
  row->addWidget(send);
  wake_layout->addLayout(row);
  // Asked once, while the dialog is built; the list is not refreshed while the dialog stays open.
  const std::vector<std::string> own = network_.local_macs();
  // With no addresses found, the hint paragraph is left out entirely.
  if (!own.empty()) {
    QStringList shown;
    // At most the first three addresses are shown: five found gives three in the hint.
    for (std::size_t i = 0; i < own.size() && i < 3; ++i) shown << QString::fromStdString(own[i]);
    auto* hint = paragraph(tr_text("This machine's own MAC addresses (note these down on the "
                                   "machine you want to wake later): ") +
                           // Isolated left to right: in an Arabic or Hebrew
                           // sentence the colons would reorder the groups.
                           QChar(0x2066) + shown.join(QStringLiteral(", ")) + QChar(0x2069));
    hint->setObjectName(QStringLiteral("OwnMacs"));
    wake_layout->addWidget(hint);
  }
  wake_layout->addWidget(
      paragraph(tr_text("The target machine must have Wake-on-LAN enabled in its BIOS and in its "
                        "network adapter's power settings, and be connected by cable - most "
                        "Wi-Fi adapters cannot be woken this way.")));
  layout->addWidget(wake);

  auto* here = new QGroupBox(tr_text("This machine"));
  auto* here_layout = new QVBoxLayout(here);
  prevent_sleep_ =
      new QCheckBox(tr_text("Do not let this machine sleep while someone is connected"));
  prevent_sleep_->setChecked(settings_.get_bool("prevent_sleep"));
  here_layout->addWidget(prevent_sleep_);
  here_layout->addWidget(
      paragraph(tr_text("Released as soon as the last session ends, and whenever Quelvar is "
                        "closed - it can never leave the machine permanently unable to sleep.")));
  layout->addWidget(here);

  auto* buttons = new QDialogButtonBox;
  auto* close = buttons->addButton(tr_text("Close"), QDialogButtonBox::AcceptRole);
  // Close is neither default nor auto-default, so Enter pressed in the MAC field goes only to
  // send_wake and never closes the dialog.
  close->setDefault(false);
  close->setAutoDefault(false);
  // The accepted signal goes to close_and_store rather than straight to accept, so the checkbox is
  // saved before the dialog closes.
  connect(buttons, &QDialogButtonBox::accepted, this, &WakeDialog::close_and_store);
  layout->addWidget(buttons);
}

void WakeDialog::send_wake() {
  // normalise_mac yields an empty optional for text it cannot read; when it succeeds, its
  // normalised form is what is both sent and shown to the user.
  const auto mac = normalise_mac(mac_->text().toStdString());
  const QString title = tr_text("Wake a computer");
  if (!mac) {
    prompter().warn(this, title,
                    tr_text("That is not a MAC address. It should look like 00-11-22-33-44-55."));
    return;
  }
  // A result above zero counts as sent; zero or a negative value gives the broadcast warning.
  if (network_.send(*mac) > 0) {
    prompter().inform(
        this, title,
        tr_text("Wake signal sent to %1.").arg(QString::fromStdString(*mac)) +
            QStringLiteral("\n\n") +
            tr_text("If the machine does not come up, Wake-on-LAN is probably not enabled on it, "
                    "or this computer is not on the same network as it."));
  } else {
    prompter().warn(this, title, tr_text("The wake signal could not be broadcast on this network."));
  }
}

void WakeDialog::close_and_store() {
  // The value is set, then save_settings persists it, and accept comes last, so the dialog closes
  // only after the save call.
  settings_.set("prevent_sleep", prevent_sleep_->isChecked());
  save_settings(settings_);
  accept();
}

}  // namespace qvr::ui
