// The main window's host side: incoming requests, one row per visitor with
// its files, media consent and clipboard.
#include "qvr/ui/mainwindow.h"

#include <QGroupBox>
#include <QVBoxLayout>

#include <algorithm>

#include "qvr/base/config.h"
#include "qvr/base/i18n.h"
#include "qvr/data/clipboardsync.h"
#include "qvr/ui/hostrows.h"
#include "qvr/ui/mainwindow_parts.h"
#include "qvr/ui/mainwindow_ports.h"
#include "qvr/ui/prompter.h"

namespace qvr::ui {

QWidget* MainWindow::build_sessions_box() {
  auto* box = new QGroupBox(tr_text("Active sessions"));
  box->setMinimumHeight(120);
  sessions_layout_ = new QVBoxLayout(box);
  no_one_ = paragraph(tr_text("No one is connected right now."));
  sessions_layout_->addWidget(no_one_);
  return box;
}

std::vector<HostVisitor*> MainWindow::host_visitors() const {
  std::vector<HostVisitor*> out;
  for (const auto& [visitor, row] : hosts_)
    if (visitor) out.push_back(visitor);
  return out;
}

std::vector<HostSessionRow*> MainWindow::host_rows() const {
  std::vector<HostSessionRow*> out;
  for (const auto& [visitor, row] : hosts_)
    if (row) out.push_back(row);
  return out;
}

void MainWindow::on_incoming(const QString& sid, const QString& caller) {
  if (isVisible()) {
    raise();
    activateWindow();
  }
  // Not run in a nested loop of its own: a second call while this one is
  // open gets its own dialog on top, and each answer goes to its own call.
  auto* dialog = new IncomingRequestDialog(caller, this, options_.incoming_timeout_s, 1000,
                                           options_.consent_delay_ms);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowModality(Qt::ApplicationModal);
  incoming_[sid] = dialog;
  connect(dialog, &QDialog::finished, this, [this, sid, dialog](int result) {
    auto it = incoming_.find(sid);
    // A call the caller gave up on is answered by no one.
    if (it == incoming_.end() || it->second != dialog) return;
    incoming_.erase(it);
    if (result == QDialog::Accepted)
      manager_.accept_incoming(sid, dialog->view_only());
    else
      manager_.reject_incoming(sid);
  });
  dialog->show();
  dialog->raise();
  dialog->activateWindow();
}

void MainWindow::on_incoming_withdrawn(const QString& sid) {
  auto it = incoming_.find(sid);
  if (it == incoming_.end()) return;
  QPointer<IncomingRequestDialog> dialog = it->second;
  incoming_.erase(it);
  if (dialog) dialog->reject();
}

void MainWindow::on_host_started(HostVisitor* visitor) {
  QPointer<HostVisitor> guard(visitor);
  connect(visitor, &HostVisitor::media_consent_requested, this, [this, guard](const QString& kind) {
    if (guard) on_media_consent(guard, kind);
  });
  // Someone is there to answer from now on.
  visitor->set_consent_available(true);
  if (clipboard_)
    connect(visitor, &HostVisitor::clipboard_in, clipboard_, &ClipboardBridge::apply_remote);
  connect(visitor, &HostVisitor::disconnected, this, [this, guard] { on_host_ended(guard); });
  // The visitor goes with its session, which may be deleted before the
  // queued "disconnected" reaches the visitor; its row must go all the same.
  connect(visitor, &QObject::destroyed, this, [this, visitor] { on_host_ended(visitor); });
  connect(visitor, &HostVisitor::file_offer, this,
          [this, guard](int tid, const QString& name, qint64 size) {
            if (guard) on_file_offer(guard, tid, name, size);
          });
  connect(visitor, &HostVisitor::file_taken, this,
          [this](const QString& name, const QString& folder) {
            status(QStringLiteral("The connected user copied %1 from %2").arg(name, folder), 10000);
          });
  connect(visitor, &HostVisitor::file_auto_accepted, this,
          [this, guard](int tid, const QString& name, qint64 size, const QString& folder) {
            if (!guard) return;
            add_transfer_row(guard, tid, QStringLiteral("Receiving %1 into %2").arg(name, folder),
                             size);
            status(QStringLiteral("Receiving %1 into the shared folder %2").arg(name, folder),
                   8000);
          });
  connect(visitor, &HostVisitor::file_progress, this,
          [this, guard](int tid, qint64 done, qint64 total) {
            if (TransferRow* row = transfer_row(guard, tid)) {
              row->set_total(std::max<qint64>(1, total));
              row->set_progress(done);
            }
          });
  connect(
      visitor, &HostVisitor::file_finished, this,
      [this, guard](int tid, bool ok, const QString& message, const QString&, const QString& path) {
        if (TransferRow* row = transfer_row(guard, tid)) row->finish(ok, message);
        status(QStringLiteral("File %1 %2").arg(message, path), 8000);
      });

  auto* row = new HostSessionRow(visitor);
  sessions_layout_->addWidget(row);
  no_one_->hide();
  hosts_.emplace_back(guard, row);
  update_tray_status();
  if (!isVisible())
    show_balloon(QStringLiteral("Quelvar"), QStringLiteral("Someone connected to this machine."),
                 4000);
  status(QStringLiteral("Someone connected to this machine"), 5000);
}

void MainWindow::on_host_ended(HostVisitor* visitor) {
  // Its transfer rows stay on screen; another session's ids are not theirs.
  std::erase_if(transfers_, [visitor](const auto& entry) { return entry.first.first == visitor; });
  for (auto it = hosts_.begin(); it != hosts_.end();) {
    if (it->first == visitor || !it->first) {
      if (it->second) it->second->deleteLater();
      it = hosts_.erase(it);
    } else {
      ++it;
    }
  }
  no_one_->setVisible(host_visitors().empty());
  update_tray_status();
}

void MainWindow::on_file_offer(HostVisitor* visitor, int transfer_id, const QString& name,
                               qint64 size) {
  // Answered when the person gets to it, without a nested loop, so other
  // questions and calls are not held up behind this one.
  auto* dialog = new FileOfferDialog(name, size, this, options_.consent_delay_ms);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  QPointer<HostVisitor> guard(visitor);
  connect(dialog, &QDialog::finished, this, [this, guard, transfer_id, name, size](int result) {
    if (!guard) return;
    if (result != QDialog::Accepted) {
      guard->reject_file(transfer_id);
      return;
    }
    QPointer<MainWindow> self(this);
    // Cancelling the chooser still accepts, into the default download folder.
    const auto folder = prompter().choose_folder(this, QStringLiteral("Save the incoming file in"));
    if (!self || !guard) return;
    guard->accept_file(transfer_id, folder);
    add_transfer_row(guard, transfer_id, QStringLiteral("Receiving %1").arg(name), size);
  });
  dialog->open();
}

void MainWindow::add_transfer_row(HostVisitor* visitor, int transfer_id, const QString& label,
                                  qint64 total) {
  auto* row = new TransferRow(transfer_id, label, total);
  QPointer<HostVisitor> guard(visitor);
  connect(row, &TransferRow::cancelled, this, [guard](int tid) {
    if (guard) guard->cancel_file(tid);
  });
  sessions_layout_->addWidget(row);
  transfers_[{visitor, transfer_id}] = row;
}

TransferRow* MainWindow::transfer_row(HostVisitor* visitor, int transfer_id) const {
  auto it = transfers_.find({visitor, transfer_id});
  return it == transfers_.end() ? nullptr : it->second.data();
}

std::vector<TransferRow*> MainWindow::transfer_rows() const {
  std::vector<TransferRow*> out;
  for (const auto& [key, row] : transfers_)
    if (row) out.push_back(row);
  return out;
}

void MainWindow::on_media_consent(HostVisitor* visitor, const QString& kind) {
  if (isVisible()) {
    raise();
    activateWindow();
  }
  const QString id = visitor->peer_device_id();
  const QString who = id.isEmpty() ? QStringLiteral("The remote user") : formatted_id(id);
  QPointer<MainWindow> self(this);
  QPointer<HostVisitor> guard(visitor);
  const bool granted = prompter().ask(
      this, QStringLiteral("Allow the %1?").arg(kind),
      QStringLiteral("%1 is asking to turn on your %2.\n\nThis is separate from letting them see "
                     "your screen. Allow it for this session?")
          .arg(who, kind));
  // The visitor may have left while the question was open.
  if (!self || !guard) return;
  guard->answer_media_consent(granted);
}

void MainWindow::broadcast_clipboard(int kind, const QByteArray& data) {
  std::vector<std::function<void()>> sends;
  for (HostVisitor* host : host_visitors())
    sends.push_back([host, kind, data] { host->send_clipboard(kind, data); });
  // A window that said it closed no longer counts, even before it is deleted,
  // and a call the manager already deleted is skipped, not touched.
  for (const Viewer& viewer : viewers_)
    if (viewer.window && viewer.call && !viewer.call->is_closed())
      sends.push_back([call = viewer.call, kind, data] {
        if (call) call->send_clipboard(kind, data);
      });
  if (sends.size() > 1 && !settings_.get_bool("clipboard_multi_session")) {
    if (!clipboard_warned_) {
      clipboard_warned_ = true;
      status(QStringLiteral("Clipboard sharing is paused while %1 connections are open, so it "
                            "cannot go to the wrong one. Enable it in Settings if that is what "
                            "you want.")
                 .arg(sends.size()),
             12000);
    }
    return;
  }
  for (auto& send : sends) send();
}

}  // namespace qvr::ui
