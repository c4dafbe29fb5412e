// What the viewer window does when its peer speaks: stream descriptions and
// notices, the one-time code, identity warnings, files, print jobs and the
// end of the session.
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QLabel>
#include <QMimeData>
#include <QPointer>
#include <QStatusBar>
#include <QUrl>
#include <QVBoxLayout>

#include "qvr/base/i18n.h"
#include "qvr/data/filetransfer.h"
#include "qvr/session/deviceid.h"
#include "qvr/session/host_session.h"
#include "qvr/ui/dialogs.h"
#include "qvr/ui/explorerport.h"
#include "qvr/ui/file_transfer_dialog.h"
#include "qvr/ui/mainwindow_parts.h"
#include "qvr/ui/prompter.h"
#include "qvr/ui/remotescreen.h"
#include "qvr/ui/session_info.h"
#include "qvr/ui/viewerport.h"
#include "qvr/ui/viewerwindow.h"
#include "qvr/ui/widgets.h"

namespace qvr::ui {
namespace {

QString fingerprint_text(const QString& digest) {
  return QString::fromStdString(deviceid::format_fingerprint(digest.toStdString()));
}

}  // namespace

// An "error" key wins over everything else: the box opens and the left label keeps what it showed
// before. A non-empty "notice" comes next, shown in the label and for 15 seconds in the status
// bar, and also skips the size line below.
void ViewerWindow::on_stream_info(const QVariantMap& info) {
  if (info.contains(QStringLiteral("error"))) {
    prompter().warn(this, tr_text("Screen sharing failed"),
                    info.value(QStringLiteral("error")).toString());
    return;
  }
  const QString notice = info.value(QStringLiteral("notice")).toString();
  if (!notice.isEmpty()) {
    status_left_->setText(notice);
    statusBar()->showMessage(notice, 15000);
    return;
  }
  // A plain description arriving while the label still shows one of the two locked notices is
  // reported as the remote computer being unlocked, before the label is overwritten with the
  // sizes.
  if (status_left_->text() == QLatin1String(LOCKED_NOTICE) ||
      status_left_->text() == QLatin1String(LOCKED_NOTICE_BEFORE))
    statusBar()->showMessage(tr_text("The remote computer was unlocked"), 5000);
  // For example, source 2560x1440, width 1280, height 720, codec "c" and backend "b" give
  // "2560x1440 -> 1280x720  [c, b]"; the two-argument arg fills %5 and %6 together.
  status_left_->setText(QStringLiteral("%1x%2 -> %3x%4  [%5, %6]")
                            .arg(info.value(QStringLiteral("source_width")).toInt())
                            .arg(info.value(QStringLiteral("source_height")).toInt())
                            .arg(info.value(QStringLiteral("width")).toInt())
                            .arg(info.value(QStringLiteral("height")).toInt())
                            .arg(info.value(QStringLiteral("codec")).toString(),
                                 info.value(QStringLiteral("backend")).toString()));
}

// -- Two-factor ---------------------------------------------------------------

QString totp_prompt_title() { return tr_text("Two-factor code required"); }

QString totp_prompt_text(const QString& note) {
  QString text;
  // With an empty note the prompt holds only the request for the code, with no leading paragraph.
  if (!note.isEmpty())
    text = tr_text("The remote machine says: %1").arg(note) + QStringLiteral("\n\n");
  return text + tr_text(
                    "This machine asks for a code from its authenticator app.\nEnter the "
                    "current six-digit code:");
}

QString totp_rejected_note() { return tr_text("That code was not accepted."); }

void ViewerWindow::ask_totp(const QString& note) {
  // One prompt at a time; a repeated request while it is open adds nothing.
  if (totp_open_ || closing_ || ended_) return;
  // get_text runs a modal prompt, so the window can be deleted before it returns; self turns null
  // then, and no member is touched.
  QPointer<ViewerWindow> self(this);
  totp_open_ = true;
  const auto code = prompter().get_text(this, totp_prompt_title(), totp_prompt_text(note));
  if (!self) return;
  totp_open_ = false;
  // The session may have ended, or the window begun closing, meanwhile.
  if (closing_ || ended_) return;
  // Cancelling the prompt gives no code and ends the whole window, not only this attempt.
  if (!code) {
    close();
    return;
  }
  port_->send_totp_code(code_digits(*code));
}

void ViewerWindow::on_totp_result(bool accepted, const QString& message) {
  if (accepted) {
    set_notice(tr_text("Two-factor accepted"));
    return;
  }
  // The message is flattened before it is shown, so a long or multi-line text from the host fits
  // one dialog line.
  const QString note = as_plain_text(message);
  // Too many wrong codes, or the host's key changed under the call: no
  // later code can help.
  if (message.contains(QLatin1String("too many"), Qt::CaseInsensitive) ||
      message.compare(QLatin1String("rejected"), Qt::CaseInsensitive) == 0) {
    // The warning is modal, so the window is checked again before it is closed.
    QPointer<ViewerWindow> self(this);
    prompter().warn(this, tr_text("Two-factor failed"), note);
    if (self) close();
    return;
  }
  // Any other refusal asks again, carrying the host's note, or the fixed rejected note when the
  // flattened message is empty.
  ask_totp(note.isEmpty() ? totp_rejected_note() : note);
}

// -- Identity -----------------------------------------------------------------

void ViewerWindow::on_peer_identity(const QString& state, const QString& digest,
                                    const QString& previous) {
  // Only "changed" and "invalid" react; any other state leaves the window as it is. The notice is
  // set before the modal warning, so it is already visible while the box is open.
  if (state == QLatin1String("changed")) {
    set_notice(tr_text("Device identity CHANGED"));
    prompter().warn(
        this, tr_text("The remote machine's identity has changed"),
        tr_text("This ID previously belonged to a machine with a different key.\n\n"
                "Previously:  %1\nNow:         %2\n\n"
                "That happens after a genuine reinstall - but it is also what impersonation "
                "looks like. If you did not expect it, disconnect and confirm with the person "
                "at the other end before typing anything sensitive.")
            .arg(fingerprint_text(previous), fingerprint_text(digest)));
  } else if (state == QLatin1String("invalid")) {
    set_notice(tr_text("Device identity NOT verified"));
    prompter().warn(this, tr_text("The remote machine did not prove its identity"),
                    tr_text("The other side offered a device key but could not prove it belongs "
                            "to this session. Treat this connection as untrusted."));
  }
}

// -- Files --------------------------------------------------------------------

TransferRow* ViewerWindow::add_transfer_row(int id, const QString& label, qint64 total) {
  // The row is a child of the transfer area and stored as a QPointer, so a row deleted elsewhere
  // later reads as null in rows_. A second row for the same id replaces the map entry.
  auto* row = new TransferRow(id, label, total, transfers_);
  // A cancel on the row sends its own transfer id to the port.
  connect(row, &TransferRow::cancelled, this, [this](int tid) { port_->cancel_file(tid); });
  transfers_list_->addWidget(row);
  rows_[id] = row;
  transfers_->show();
  return row;
}

void ViewerWindow::dragEnterEvent(QDragEnterEvent* event) {
  // Only drags that carry URLs are accepted; whether each URL is a local file is decided on drop.
  if (event->mimeData()->hasUrls()) event->acceptProposedAction();
}

void ViewerWindow::dropEvent(QDropEvent* event) {
  if (ended_) return;
  for (const QUrl& url : event->mimeData()->urls()) {
    // Remote URLs are skipped, and so are files for which send_file gives no id.
    if (!url.isLocalFile()) continue;
    const QString path = url.toLocalFile();
    const auto id = port_->send_file(path);
    if (!id) continue;
    // The label uses the last path segment, so "/tmp/x/report.pdf" shows as "report.pdf". The
    // total of 1 stands until on_file_progress reports the real size.
    add_transfer_row(static_cast<int>(*id), sending_label(path.section(QLatin1Char('/'), -1)), 1);
  }
  event->acceptProposedAction();
}

void ViewerWindow::on_file_offer(int id, const QString& name, qint64 size) {
  // Answered when the person answers; frames and figures go on meanwhile.
  auto* dialog = new FileOfferDialog(name, size, this);
  // open() keeps the dialog non-modal, and WA_DeleteOnClose frees it once it is answered.
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  connect(dialog, &QDialog::finished, this, [this, id, name, size](int result) {
    if (result != QDialog::Accepted) {
      port_->reject_file(id);
      return;
    }
    QPointer<ViewerWindow> self(this);
    // choose_folder may run a modal dialog, so the window is checked again before the port is
    // used.
    const auto folder = prompter().choose_folder(this, tr_text("Save the incoming file in"));
    if (!self) return;
    port_->accept_file(id, folder);
    add_transfer_row(id, receiving_label(name), size);
  });
  dialog->open();
}

void ViewerWindow::on_file_auto_accepted(int id, const QString& name, qint64 size,
                                         const QString& folder) {
  add_transfer_row(id, receiving_label(name), size);
  status_left_->setText(receiving_label(name, folder));
}

void ViewerWindow::on_file_progress(int id, qint64 done, qint64 total, const QString& direction) {
  // An id that was never seen, or whose row was deleted, gives null here; a new row is made then.
  TransferRow* row = rows_.count(id) != 0 ? rows_[id].data() : nullptr;
  if (row == nullptr) {
    // A transfer this window did not start has no row yet, and only its number.
    const QString number = QStringLiteral("#%1").arg(id);
    row = add_transfer_row(
        id, direction == QLatin1String("send") ? sending_label(number) : receiving_label(number),
        total);
  }
  // The total never drops below 1, so a total of 0 is stored as 1.
  row->set_total(std::max<qint64>(1, total));
  row->set_progress(done);
}

void ViewerWindow::on_file_finished(int id, bool ok, const QString& message,
                                    const QString& direction, const QString& path) {
  // The row is finished only while it still exists. The outcome message is shown either way.
  if (auto it = rows_.find(id); it != rows_.end() && it->second) it->second->finish(ok, message);
  statusBar()->showMessage(transfer_outcome(direction, message, path), 8000);
  // Only a received file, whose name equals the name kept by the last on_print_job, counts as the
  // print. The name is cleared, so only one such file matches, and its message replaces the
  // outcome message.
  if (ok && direction != QLatin1String("send") && !expected_print_.isEmpty() &&
      QFileInfo(path).fileName() == expected_print_) {
    expected_print_.clear();
    // Printing on this machine is not built yet: the document stays saved.
    statusBar()->showMessage(
        tr_text("The remote machine printed a document; printing here is not available yet, "
                "it was saved as %1")
            .arg(path),
        8000);
  }
}

void ViewerWindow::on_print_job(const QString& name) {
  // The name is kept in the form safe_name gives, which is the form on_file_finished compares
  // against the received file's name. A newer print job replaces an earlier name that never
  // arrived.
  expected_print_ = QString::fromStdString(FileTransferManager::safe_name(name.toStdString()));
  statusBar()->showMessage(tr_text("The remote machine is printing \"%1\"...").arg(expected_print_),
                           6000);
}

// -- The file window and the security window ---------------------------------

void ViewerWindow::open_file_transfer() {
  // Without an explorer port no dialog opens.
  QPointer<ExplorerPort> port = port_->make_explorer_port(this);
  if (!port) return;
  // On the heap and watched: this window may go while the dialog runs, and
  // takes its children with it.
  QPointer<FileTransferDialog> dialog = new FileTransferDialog(port, formatted_id(peer_id_), this);
  // exec runs a nested event loop. If the window is deleted meanwhile, the QPointer reads null and
  // the delete below does nothing.
  dialog->exec();
  // The dialog goes first, then the port it used.
  delete dialog.data();
  // The copies go on without the window: they belong to the session.
  delete port.data();
}

void ViewerWindow::open_session_info() {
  const auto facts = port_->session_facts();
  // No facts, no dialog.
  if (!facts) return;
  QPointer<SessionInfoDialog> dialog = new SessionInfoDialog(*facts, formatted_id(peer_id_), this);
  dialog->exec();
  delete dialog.data();
}

// -- The end ------------------------------------------------------------------

void ViewerWindow::on_disconnected(const QString& reason) {
  // Only the first disconnect is handled; later ones change nothing.
  if (ended_) return;
  status_left_->setText(tr_text("Disconnected - %1").arg(reason));
  ended_ = true;
  // Nothing can reach the host any more.
  resolution_->setEnabled(false);
  files_->setEnabled(false);
  // A window that is already closing gets the label and disabled actions, but no box.
  if (closing_) return;
  QPointer<ViewerWindow> self(this);
  prompter().inform(this, tr_text("Session ended"),
                    tr_text("The connection closed: %1").arg(as_plain_text(reason)));
  // The box is modal, so close() runs only if the window still exists after it.
  if (self) close();
}

}  // namespace qvr::ui
