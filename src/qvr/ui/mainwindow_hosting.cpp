// The main window's host side: incoming requests, one row per visitor with
// its files, media consent and clipboard.
#include "qvr/ui/mainwindow.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QGroupBox>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <memory>

#include "qvr/base/config.h"
#include "qvr/base/i18n.h"
#include "qvr/base/log.h"
#include "qvr/data/clipboardsync.h"
#include "qvr/desktop/keepawake.h"
#include "qvr/media/recorder.h"
#include "qvr/ui/hostrows.h"
#include "qvr/ui/mainwindow_parts.h"
#include "qvr/ui/mainwindow_ports.h"
#include "qvr/ui/prompter.h"
#include "qvr/ui/whiteboardoverlay.h"

namespace qvr::ui {
namespace {

const Logger logger("qvr.ui.main");

// Frames a second of a recording when the settings name none.
constexpr long long RECORDING_FPS = 12;

}  // namespace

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

bool MainWindow::calling_too_often(const QString& caller) {
  const qint64 now = QDeadlineTimer::current().deadline();
  const qint64 since = now - CALLER_CALL_WINDOW_S * 1000LL;
  for (auto it = call_times_.begin(); it != call_times_.end();) {
    auto& times = it->second;
    while (!times.empty() && times.front() <= since) times.pop_front();
    it = times.empty() ? call_times_.erase(it) : std::next(it);
  }
  auto& times = call_times_[caller];
  if (static_cast<int>(times.size()) >= CALLER_CALLS_PER_WINDOW) return true;
  times.push_back(now);
  return false;
}

void MainWindow::on_incoming(const QString& sid, const QString& caller) {
  // One question at a time, a few calls waiting behind it, and no caller
  // that rings again and again: nobody can bury the person here in dialogs.
  const bool asking = std::any_of(incoming_.begin(), incoming_.end(),
                                  [](const auto& entry) { return !entry.second.isNull(); });
  const char* refusal = nullptr;
  if (calling_too_often(caller))
    refusal = "it keeps calling";
  else if (asking && waiting_calls_.size() >= MAX_WAITING_CALLS)
    refusal = "other calls are waiting for an answer";
  if (refusal) {
    logger.info("refusing an incoming call from %s as busy: %s", caller.toStdString().c_str(),
                refusal);
    manager_.reject_incoming(sid, QString::fromLatin1(REASON_BUSY));
    return;
  }
  waiting_calls_.emplace_back(sid, caller);
  ask_next_incoming();
}

void MainWindow::ask_next_incoming() {
  std::erase_if(incoming_, [](const auto& entry) { return entry.second.isNull(); });
  if (!incoming_.empty() || waiting_calls_.empty()) return;
  const auto [sid, caller] = waiting_calls_.front();
  waiting_calls_.pop_front();
  if (isVisible()) {
    raise();
    activateWindow();
  }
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
      manager_.reject_incoming(sid, {});
    // The next question once this one is gone, not inside its closing.
    QTimer::singleShot(0, this, &MainWindow::ask_next_incoming);
  });
  dialog->show();
  dialog->raise();
  dialog->activateWindow();
}

void MainWindow::on_incoming_withdrawn(const QString& sid) {
  std::erase_if(waiting_calls_, [&sid](const auto& call) { return call.first == sid; });
  auto it = incoming_.find(sid);
  if (it == incoming_.end()) return;
  QPointer<IncomingRequestDialog> dialog = it->second;
  incoming_.erase(it);
  if (dialog) dialog->reject();
  ask_next_incoming();
}

void MainWindow::on_unattended_paused(const QString& caller, int minutes, int failures) {
  const QString until =
      QDateTime::currentDateTime().addSecs(minutes * 60LL).toString(QStringLiteral("HH:mm"));
  const QString text =
      caller.isEmpty()
          ? tr_text(
                "Unattended access is paused for everyone until %1 after %2 failed "
                "attempts from several callers (wrong password or code).")
                .arg(until)
                .arg(failures)
          : tr_text(
                "Unattended access from %1 is paused until %2 after %3 failed attempts "
                "(wrong password or code).")
                .arg(formatted_id(caller), until)
                .arg(failures);
  status(text, minutes * 60 * 1000);
  show_balloon(QStringLiteral("Quelvar"), text, 10000);
}

// Nobody here let this caller in: the owner learns who it was, once its code
// admitted it.
void MainWindow::watch_unattended_admission(HostVisitor* visitor) {
  auto told = std::make_shared<bool>(false);
  QPointer<HostVisitor> guard(visitor);
  auto tell = [this, guard, told] {
    if (!guard || *told) return;
    *told = true;
    const QString who = guard->peer_device_id().isEmpty() ? QStringLiteral("?")
                                                          : formatted_id(guard->peer_device_id());
    logger.info("unattended connection from %s admitted", who.toStdString().c_str());
    const QString text = tr_text("Unattended connection from %1").arg(who);
    show_balloon(QStringLiteral("Quelvar"), text, 8000);
    status(text, 10000);
  };
  connect(visitor, &HostVisitor::authorized, this, tell);
  if (visitor->admitted()) tell();
}

void MainWindow::on_host_started(HostVisitor* visitor) {
  QPointer<HostVisitor> guard(visitor);
  connect(visitor, &HostVisitor::media_consent_requested, this,
          [this, guard](const QString& kind, int id) {
            if (guard) on_media_consent(guard, kind, id);
          });
  connect(visitor, &HostVisitor::media_consent_withdrawn, this,
          [this, visitor](const QString&, int id) { withdraw_media_consent(visitor, id); });
  // Someone is there to answer from now on.
  visitor->set_consent_available(true);
  if (clipboard_)
    connect(visitor, &HostVisitor::clipboard_in, clipboard_, &ClipboardBridge::apply_remote);
  connect(visitor, &HostVisitor::whiteboard_state, this, [this, guard](bool open) {
    if (guard) on_host_whiteboard(guard, open);
  });
  connect(visitor, &HostVisitor::disconnected, this, [this, guard] { on_host_ended(guard); });
  // The visitor goes with its session, which may be deleted before the
  // queued "disconnected" reaches the visitor; its row must go all the same.
  connect(visitor, &QObject::destroyed, this, [this, visitor] { on_host_ended(visitor, true); });
  connect(visitor, &HostVisitor::file_offer, this,
          [this, guard](int tid, const QString& name, qint64 size) {
            if (guard) on_file_offer(guard, tid, name, size);
          });
  connect(visitor, &HostVisitor::file_taken, this,
          [this](const QString& name, const QString& folder) {
            status(tr_text("The connected user copied %1 from %2").arg(name, folder), 10000);
          });
  connect(visitor, &HostVisitor::file_auto_accepted, this,
          [this, guard](int tid, const QString& name, qint64 size, const QString& folder) {
            if (!guard) return;
            add_transfer_row(guard, tid, receiving_label(name, folder), size);
            status(tr_text("Receiving %1 into the shared folder %2").arg(name, folder), 8000);
          });
  connect(visitor, &HostVisitor::file_progress, this,
          [this, guard](int tid, qint64 done, qint64 total) {
            if (TransferRow* row = transfer_row(guard, tid)) {
              row->set_total(std::max<qint64>(1, total));
              row->set_progress(done);
            }
          });
  connect(visitor, &HostVisitor::file_finished, this,
          [this, guard](int tid, bool ok, const QString& message, const QString& direction,
                        const QString& path) {
            if (TransferRow* row = transfer_row(guard, tid)) row->finish(ok, message);
            status(transfer_outcome(direction, message, path), 8000);
          });

  auto* row = new HostSessionRow(visitor);
  sessions_layout_->addWidget(row);
  no_one_->hide();
  hosts_.emplace_back(guard, row);
  update_tray_status();
  if (visitor->unattended()) {
    watch_unattended_admission(visitor);
  } else {
    if (!isVisible())
      show_balloon(QStringLiteral("Quelvar"), tr_text("Someone connected to this machine."), 4000);
    status(tr_text("Someone connected to this machine"), 5000);
  }
  // Last, so that where the recording goes is what the status bar shows.
  start_host_extras(visitor);
}

void MainWindow::on_host_ended(HostVisitor* visitor, bool gone) {
  const bool started = extras_.erase(visitor) > 0;
  // Its transfer rows stay on screen; another session's ids are not theirs.
  std::erase_if(transfers_, [visitor](const auto& entry) { return entry.first.first == visitor; });
  withdraw_media_consent(visitor, std::nullopt);
  if (auto it = overlays_.find(visitor); it != overlays_.end()) {
    if (it->second) it->second->shutdown();
    overlays_.erase(it);
  }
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
  // A session that goes with its visitor stopped its own recording.
  if (started) end_host_extras(gone ? nullptr : visitor);
}

void MainWindow::start_host_extras(HostVisitor* visitor) {
  extras_.insert(visitor);
  if (settings_.get_bool("record_sessions", false)) {
    const QString label =
        visitor->peer_device_id().isEmpty() ? QStringLiteral("peer") : visitor->peer_device_id();
    const std::string folder = settings_.get_string("recording_dir");
    const auto directory =
        folder.empty() ? std::nullopt : std::optional(QString::fromStdString(folder));
    const int fps = static_cast<int>(std::clamp<long long>(
        settings_.get_int("recording_fps", RECORDING_FPS), SessionRecorder::MIN_FPS,
        SessionRecorder::MAX_FPS));
    if (const auto path = visitor->start_recording(label, directory, fps))
      status(tr_text("Recording this session to %1").arg(*path), 8000);
  }
  // While anyone is connected the machine neither sleeps nor blanks its display.
  if (!sleep_blocker_) sleep_blocker_ = std::make_unique<SleepBlocker>();
  sleep_blocker_->start(true);
  update_print_watcher();
}

void MainWindow::end_host_extras(HostVisitor* live_visitor) {
  if (live_visitor) {
    if (const auto saved = live_visitor->stop_recording())
      status(tr_text("Recording saved: %1").arg(*saved), 10000);
  }
  if (extras_.empty() && sleep_blocker_) sleep_blocker_->stop();
  update_print_watcher();
}

// Documents printed here to the shared printer are forwarded to the one
// connected visitor by a spool watcher that runs while printing is allowed
// and someone is connected. The start and the end of every host session
// come through here; printing itself is not part of this build yet, so
// there is no watcher to start or stop.
void MainWindow::update_print_watcher() {}

HostWhiteboardOverlay* MainWindow::board_overlay(const HostVisitor* visitor) const {
  auto it = overlays_.find(visitor);
  return it == overlays_.end() ? nullptr : it->second.data();
}

void MainWindow::on_host_whiteboard(HostVisitor* visitor, bool open) {
  auto it = overlays_.find(visitor);
  HostWhiteboardOverlay* overlay = it == overlays_.end() ? nullptr : it->second.data();
  if (!open) {
    if (overlay) overlay->shutdown();
    if (it != overlays_.end()) overlays_.erase(it);
    return;
  }
  if (overlay) {
    overlay->show_board();
    return;
  }
  // Over the monitor being shared; a machine that lists none gets the usual size.
  const std::vector<Monitor> monitors =
      options_.probe.monitors ? options_.probe.monitors() : std::vector<Monitor>{};
  QRect rect(0, 0, 1920, 1080);
  if (!monitors.empty()) {
    const auto index = static_cast<std::size_t>(
        std::clamp<int>(visitor->monitor_index(), 0, static_cast<int>(monitors.size()) - 1));
    const Monitor& m = monitors[index];
    rect = QRect(m.left, m.top, m.width, m.height);
  }
  overlay = new HostWhiteboardOverlay(visitor, rect);
  connect(overlay, &HostWhiteboardOverlay::closed, this, [this, visitor, overlay] {
    auto found = overlays_.find(visitor);
    if (found != overlays_.end() && found->second == overlay) overlays_.erase(found);
  });
  overlays_[visitor] = overlay;
  overlay->show_board();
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
    const auto folder = prompter().choose_folder(this, tr_text("Save the incoming file in"));
    if (!self || !guard) return;
    guard->accept_file(transfer_id, folder);
    add_transfer_row(guard, transfer_id, receiving_label(name), size);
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

void MainWindow::on_media_consent(HostVisitor* visitor, const QString& kind, int id) {
  if (isVisible()) {
    raise();
    activateWindow();
  }
  const QString peer = visitor->peer_device_id();
  const QString who = peer.isEmpty() ? tr_text("The remote user") : formatted_id(peer);
  // Not run in a nested loop: the session may withdraw the question (it
  // timed out, or the visitor left), and then its dialog must go unanswered.
  auto* dialog = new MediaConsentDialog(who, kind, this, options_.consent_delay_ms);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  const std::pair<const HostVisitor*, int> key{visitor, id};
  if (auto old = consents_.find(key); old != consents_.end() && old->second) old->second->reject();
  consents_[key] = dialog;
  QPointer<HostVisitor> guard(visitor);
  connect(dialog, &QDialog::finished, this, [this, guard, key, dialog](int result) {
    auto it = consents_.find(key);
    // A withdrawn question is answered by no one.
    if (it == consents_.end() || it->second != dialog) return;
    consents_.erase(it);
    if (guard) guard->answer_media_consent(key.second, result == QDialog::Accepted);
  });
  dialog->open();
}

void MainWindow::withdraw_media_consent(const HostVisitor* visitor, std::optional<int> id) {
  std::vector<QPointer<MediaConsentDialog>> closing;
  for (auto it = consents_.begin(); it != consents_.end();) {
    if (it->first.first == visitor && (!id || it->first.second == *id)) {
      closing.push_back(it->second);
      it = consents_.erase(it);
    } else {
      ++it;
    }
  }
  for (const auto& dialog : closing)
    if (dialog) dialog->reject();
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
      status(tr_text("Clipboard sharing is paused while %1 connections are open, so it cannot "
                     "go to the wrong one. Enable it in Settings if that is what you want.")
                 .arg(sends.size()),
             12000);
    }
    return;
  }
  for (auto& send : sends) send();
}

}  // namespace qvr::ui
