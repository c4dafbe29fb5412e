/*
 * Adapts a ViewerSession to the ExplorerPort interface. The session's signals are relayed as the
 * port's own signals with the same arguments, and the port's requests are forwarded to the
 * session's fs_ calls. The session is held through a QPointer, so once it is destroyed every
 * request does nothing and push reports that nothing was offered.
 */
#include "qvr/ui/explorerport.h"

#include "qvr/session/viewer_session.h"

namespace qvr::ui {

SessionExplorerPort::SessionExplorerPort(ViewerSession* session, QObject* parent)
    : ExplorerPort(parent), session_(session) {
  // Queued onto this object's (the GUI) thread: the session emits from the
  // Link's and the senders' threads.
  connect(session, &ViewerSession::fs_listing, this, &ExplorerPort::listing, Qt::QueuedConnection);
  connect(session, &ViewerSession::fs_refused, this, &ExplorerPort::refused, Qt::QueuedConnection);
  connect(session, &ViewerSession::file_auto_accepted, this, &ExplorerPort::auto_accepted,
          Qt::QueuedConnection);
  connect(session, &ViewerSession::file_progress, this, &ExplorerPort::progress,
          Qt::QueuedConnection);
  connect(session, &ViewerSession::file_finished, this, &ExplorerPort::finished,
          Qt::QueuedConnection);
}

void SessionExplorerPort::request_roots() {
  // A missing session is not an error here; the request is dropped and no answer will follow.
  if (session_) session_->fs_request_roots();
}

void SessionExplorerPort::list(const QString& path) {
  if (session_) session_->fs_list(path);
}

void SessionExplorerPort::pull(const QString& remote_path, qint64 size,
                               const QString& into_directory) {
  if (session_) session_->fs_pull(remote_path, size, into_directory);
}

std::optional<std::uint32_t> SessionExplorerPort::push(const QString& local_path,
                                                       const QString& remote_directory) {
  // A destroyed session gives the same result as an offer that failed, so the caller needs to
  // handle only one case.
  if (!session_) return std::nullopt;
  return session_->fs_push(local_path, remote_directory);
}

}  // namespace qvr::ui
