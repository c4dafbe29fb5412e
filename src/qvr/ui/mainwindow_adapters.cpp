/*
 * Adapts the connection manager and its host and viewer sessions to the port interfaces the main
 * window talks to. Each adapter's constructor connects the wrapped object's signals directly to
 * its own port signals, so the window reacts to session events while holding only the port types.
 * Each method forwards one call to the wrapped object, converting Qt types such as QString,
 * QByteArray and int ids into what the session takes. ConnectionManagerDesk is where sessions
 * enter: when the manager reports a started session, it wraps it in a HostSessionVisitor or a
 * ViewerSessionCall and emits that adapter to the window.
 */
#include "qvr/ui/mainwindow_adapters.h"

#include <filesystem>
#include <string_view>

#include "qvr/net/signaling.h"
#include "qvr/session/connection.h"
#include "qvr/session/host_session.h"
#include "qvr/session/viewer_session.h"

namespace qvr::ui {

// The session is handed to HostVisitor's constructor as well as kept in session_. Every connect
// below is signal-to-signal: when the session emits, this adapter re-emits the matching
// HostVisitor signal with the same arguments, so listeners never see the session type.
HostSessionVisitor::HostSessionVisitor(HostSession* session)
    : HostVisitor(session), session_(session) {
  connect(session, &HostSession::media_consent_requested, this,
          &HostVisitor::media_consent_requested);
  connect(session, &HostSession::media_consent_withdrawn, this,
          &HostVisitor::media_consent_withdrawn);
  connect(session, &HostSession::stats, this, &HostVisitor::stats);
  connect(session, &HostSession::clipboard_in, this, &HostVisitor::clipboard_in);
  connect(session, &HostSession::disconnected, this, &HostVisitor::disconnected);
  connect(session, &HostSession::authorized, this, &HostVisitor::authorized);
  connect(session, &HostSession::file_offer, this, &HostVisitor::file_offer);
  connect(session, &HostSession::file_auto_accepted, this, &HostVisitor::file_auto_accepted);
  connect(session, &HostSession::file_taken, this, &HostVisitor::file_taken);
  connect(session, &HostSession::file_progress, this, &HostVisitor::file_progress);
  connect(session, &HostSession::file_finished, this, &HostVisitor::file_finished);
  connect(session, &HostSession::whiteboard_changed, this, &HostVisitor::whiteboard_changed);
  connect(session, &HostSession::whiteboard_state, this, &HostVisitor::whiteboard_state);
}

QString HostSessionVisitor::peer_device_id() const { return session_->peer_device_id(); }
bool HostSessionVisitor::watch_only() const { return session_->watch_only(); }
bool HostSessionVisitor::input_allowed() const { return session_->input_allowed(); }
void HostSessionVisitor::set_input_allowed(bool allowed) { session_->set_input_allowed(allowed); }
// File switches and transfers go to the session's files() object, not to the session itself.
void HostSessionVisitor::set_files_enabled(bool enabled) { session_->files().set_enabled(enabled); }
void HostSessionVisitor::announce_capabilities() { session_->announce_capabilities(); }
void HostSessionVisitor::set_consent_available(bool available) {
  session_->set_consent_available(available);
}
void HostSessionVisitor::answer_media_consent(int id, bool granted) {
  session_->answer_media_consent(id, granted);
}
// The string_view borrows data's bytes without copying them, so it is valid only for the duration
// of this call.
void HostSessionVisitor::send_clipboard(int kind, const QByteArray& data) {
  session_->send_clipboard(kind, std::string_view(data.constData(), data.size()));
}
void HostSessionVisitor::close(const QString& reason) { session_->close(reason); }
void HostSessionVisitor::send_file(const QString& path) {
  session_->files().send_file(std::filesystem::path(path.toStdString()));
}
// A missing folder is passed on as nullopt rather than as an empty path.
void HostSessionVisitor::accept_file(int transfer_id, const std::optional<QString>& folder) {
  std::optional<std::filesystem::path> where;
  if (folder) where = std::filesystem::path(folder->toStdString());
  // The window's transfer ids are int; the files object takes std::uint32_t, so each id is
  // converted on the way in.
  session_->files().accept(static_cast<std::uint32_t>(transfer_id), where);
}
void HostSessionVisitor::reject_file(int transfer_id) {
  session_->files().reject(static_cast<std::uint32_t>(transfer_id));
}
void HostSessionVisitor::cancel_file(int transfer_id) {
  session_->files().cancel(static_cast<std::uint32_t>(transfer_id));
}
bool HostSessionVisitor::unattended() const { return session_->unattended(); }
// True only when the session's auth phase string equals AUTH_AUTHORIZED; every other phase,
// including those before authorization, reads false.
bool HostSessionVisitor::admitted() const {
  return session_->auth_phase() == QLatin1String(AUTH_AUTHORIZED);
}

std::optional<QString> HostSessionVisitor::start_recording(const QString& label,
                                                           const std::optional<QString>& directory,
                                                           int fps) {
  return session_->start_recording(label, directory, fps);
}

std::optional<QString> HostSessionVisitor::stop_recording() { return session_->stop_recording(); }

// Returns the address of the whiteboard the session holds, so the pointer is only usable while
// that session exists.
Whiteboard* HostSessionVisitor::whiteboard() { return &session_->whiteboard(); }
int HostSessionVisitor::monitor_index() const { return session_->monitor_index(); }
void HostSessionVisitor::wb_add_op(const Json& op) { session_->wb_add_op(op); }
void HostSessionVisitor::wb_undo() { session_->wb_undo(); }
void HostSessionVisitor::wb_clear() { session_->wb_clear(); }
// There is no separate close call: closing the board sets its open state to false.
void HostSessionVisitor::wb_close() { session_->wb_set_open(false); }

// Like the host adapter, but only five session signals are re-emitted through the ViewerCall port.
ViewerSessionCall::ViewerSessionCall(ViewerSession* session)
    : ViewerCall(session), session_(session) {
  connect(session, &ViewerSession::connected, this, &ViewerCall::connected);
  connect(session, &ViewerSession::authorized, this, &ViewerCall::authorized);
  connect(session, &ViewerSession::auth_failed, this, &ViewerCall::auth_failed);
  connect(session, &ViewerSession::clipboard_in, this, &ViewerCall::clipboard_in);
  connect(session, &ViewerSession::disconnected, this, &ViewerCall::disconnected);
}

QString ViewerSessionCall::peer_device_id() const { return session_->peer_device_id(); }
QString ViewerSessionCall::path() const { return session_->path(); }
QString ViewerSessionCall::auth_phase() const { return session_->auth_phase(); }
bool ViewerSessionCall::is_closed() const { return session_->is_closed(); }
void ViewerSessionCall::send_clipboard(int kind, const QByteArray& data) {
  session_->send_clipboard(kind, std::string_view(data.constData(), data.size()));
}
void ViewerSessionCall::close(const QString& reason) { session_->close(reason); }

ConnectionManagerDesk::ConnectionManagerDesk(ConnectionManager& manager, QObject* parent)
    : DeskManager(parent), manager_(manager) {
  connect(&manager, &ConnectionManager::registered, this, &DeskManager::registered);
  connect(&manager, &ConnectionManager::id_state, this, &DeskManager::id_state);
  connect(&manager, &ConnectionManager::server_state, this, &DeskManager::server_state);
  connect(&manager, &ConnectionManager::incoming_request, this, &DeskManager::incoming_request);
  connect(&manager, &ConnectionManager::incoming_withdrawn, this, &DeskManager::incoming_withdrawn);
  connect(&manager, &ConnectionManager::outgoing_state, this, &DeskManager::outgoing_state);
  connect(&manager, &ConnectionManager::session_failed, this, &DeskManager::session_failed);
  connect(&manager, &ConnectionManager::unattended_paused, this, &DeskManager::unattended_paused);
  // A HostSession becomes a HostSessionVisitor only when the role is "host"; otherwise the viewer
  // cast is tried. A session that matches neither branch is not reported. The new adapters get no
  // parent here.
  connect(&manager, &ConnectionManager::session_started, this,
          [this](PeerSession* session, const QString& role) {
            if (auto* host = qobject_cast<HostSession*>(session);
                host && role == QLatin1String("host"))
              emit host_started(new HostSessionVisitor(host));
            else if (auto* viewer = qobject_cast<ViewerSession*>(session))
              emit viewer_started(new ViewerSessionCall(viewer));
          });
}

QString ConnectionManagerDesk::device_id() const { return manager_.device_id(); }
void ConnectionManagerDesk::start() { manager_.start(); }
void ConnectionManagerDesk::stop() { manager_.stop(); }
// Only the signaling link is stopped, not the whole manager, and the new port is set before
// start() is called again.
void ConnectionManagerDesk::reconnect(int udp_port) {
  manager_.signaling().stop();
  manager_.set_udp_port(udp_port);
  manager_.start();
}
void ConnectionManagerDesk::connect_to(const QString& device_id, const QString& password) {
  manager_.connect_to(device_id, password);
}
void ConnectionManagerDesk::accept_incoming(const QString& sid, bool view_only) {
  manager_.accept_incoming(sid, view_only);
}
// An empty reason calls the one-argument overload instead of passing an empty string; MainWindow
// rejects a declined incoming dialog with an empty reason, so that case arrives here.
void ConnectionManagerDesk::reject_incoming(const QString& sid, const QString& reason) {
  if (reason.isEmpty())
    manager_.reject_incoming(sid);
  else
    manager_.reject_incoming(sid, reason);
}

}  // namespace qvr::ui
