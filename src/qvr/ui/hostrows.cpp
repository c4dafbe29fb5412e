/*
 * Builds the text and the widget for one person connected to this machine. The row has a label
 * filled once from host_row_text, a stats label that is rewritten each time the visitor emits
 * stats, and Send file and Disconnect buttons. The visitor is held through a QPointer, so both
 * buttons do nothing once the visitor has been destroyed.
 */
#include "qvr/ui/hostrows.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

#include <cmath>

#include "qvr/base/i18n.h"
#include "qvr/base/identity.h"
#include "qvr/ui/mainwindow_ports.h"
#include "qvr/ui/prompter.h"
#include "qvr/ui/widgets.h"

namespace qvr::ui {

QString host_row_text(const HostVisitor& visitor) {
  const QString id = visitor.peer_device_id();
  // An empty peer id shows as "Someone"; any other id is passed through format_id before it is
  // shown.
  const QString who =
      id.isEmpty() ? tr_text("Someone") : QString::fromStdString(format_id(id.toStdString()));
  return (visitor.input_allowed() ? tr_text("%1 can control this computer")
                                  : tr_text("%1 is watching only"))
             .arg(who) +
         (visitor.unattended() ? QStringLiteral(" - ") + tr_text("unattended") : QString());
}

QString host_stats_text(const QVariantMap& stats) {
  const double rtt = stats.value(QStringLiteral("rtt_ms")).toDouble();
  const double up = stats.value(QStringLiteral("up_bps")).toDouble();
  // Missing keys read as 0. For example, rtt_ms 12.6 and up_bps 20480 give "RTT 13 ms  up 20
  // KB/s": each number is rounded to the nearest whole, and the upload rate is divided by 1024
  // first.
  return QStringLiteral("%1  RTT %2 ms  up %3 KB/s")
      .arg(stats.value(QStringLiteral("path")).toString())
      .arg(static_cast<long long>(std::llround(rtt)))
      .arg(static_cast<long long>(std::llround(up / 1024.0)));
}

HostSessionRow::HostSessionRow(HostVisitor* visitor, QWidget* parent)
    : QFrame(parent), visitor_(visitor) {
  auto* layout = new QHBoxLayout(this);
  // The label is filled only here, so later changes to the visitor's access do not show in it.
  label_ = plain_label(host_row_text(*visitor));
  stats_ = plain_label(QString());
  auto* send = new QPushButton(tr_text("Send file..."));
  disconnect_ = new QPushButton(tr_text("Disconnect"));
  layout->addWidget(label_, 1);
  layout->addWidget(stats_, 1);
  layout->addWidget(send);
  layout->addWidget(disconnect_);
  connect(send, &QPushButton::clicked, this, &HostSessionRow::send_file);
  connect(disconnect_, &QPushButton::clicked, this, [this] {
    // The visitor may already be gone when the button is clicked; the QPointer is then null and
    // the click does nothing.
    if (visitor_) visitor_->close(QString::fromLatin1(REASON_ENDED_BY_HOST));
  });
  connect(visitor, &HostVisitor::stats, this, &HostSessionRow::show_stats);
}

void HostSessionRow::send_file() {
  // The chooser can keep events running, so the row itself may be deleted before it returns; self
  // is checked first because visitor_ is a member of that row and must not be read after it goes.
  QPointer<HostSessionRow> self(this);
  const auto path = prompter().open_file(window(), tr_text("Send files to the connected user"));
  // The visitor may have left while the chooser was open.
  if (!self || !visitor_ || !path) return;
  visitor_->send_file(*path);
}

QString HostSessionRow::text() const { return label_->text(); }
QString HostSessionRow::stats_text() const { return stats_->text(); }

void HostSessionRow::show_stats(const QVariantMap& stats) {
  stats_->setText(host_stats_text(stats));
}

}  // namespace qvr::ui
