/*
 * Gives the viewer window a port onto a real ViewerSession: each call is passed on only while the
 * session object still exists, and each query falls back to an empty value, false or zero once it
 * is gone, because the session is held through a QPointer that reads null after deletion. Most
 * session signals are relayed one to one. Decoded frames take a separate path: the decode thread
 * drops each one into a shared mailbox and queues at most one delivery at a time, and deliver()
 * later empties the mailbox and emits frame_ready with the combined changed area.
 */
#include "qvr/ui/viewerport_session.h"

#include <filesystem>
#include <utility>

#include "qvr/base/log.h"
#include "qvr/net/tlsutil.h"
#include "qvr/net/transport.h"
#include "qvr/session/deviceid.h"
#include "qvr/ui/explorerport.h"

namespace qvr::ui {

// The peer ID is copied here, while the session is certain to exist.
SessionViewerPort::SessionViewerPort(ViewerSession* session, QObject* parent)
    : ViewerPort(parent), session_(session), peer_id_(session->peer_device_id()) {
  // The session emits from its worker threads; relaying through this object,
  // which lives on the GUI thread, queues every signal onto that thread.
  frames_->port = this;
  // Runs on the decode thread; it touches only the mailbox, which outlives
  // both ends, and posts through the session, which outlives that thread.
  frame_connection_ = connect(
      session, &ViewerSession::frame_ready, session,
      [box = frames_, session](const QImage& frame, const QRect& changed) {
        // Set under the lock, acted on after it, so the queued call is never made while the mutex
        // is held.
        bool post = false;
        {
          std::lock_guard lock(box->mutex);
          // A frame not yet shown is replaced: what it changed is still to paint.
          const bool whole = changed.isEmpty() ||
                             (!box->frame.isNull() && (box->changed.isEmpty() ||
                                                       box->frame.size() != frame.size()));
          // Example: a pending frame changed (0,0,10,10) and the new one changes (20,20,5,5), so
          // the mailbox keeps (0,0,25,25). With no pending frame the new rectangle stands alone.
          // An empty rectangle, a pending whole-frame change or a size change gives an empty
          // rectangle, meaning repaint all.
          box->changed = whole ? QRect() : box->frame.isNull() ? changed
                                                              : box->changed.united(changed);
          // Only the newest picture is kept; the one it replaces is never shown.
          box->frame = frame;
          // Only the first frame since the last delivery queues a call. Later frames ride on that
          // same call until deliver() clears the flag.
          post = !std::exchange(box->posted, true);
        }
        // The lambda holds its own shared_ptr, so the mailbox stays alive until the queued call
        // has run.
        if (post)
          QMetaObject::invokeMethod(
              session, [box] { deliver(box); }, Qt::QueuedConnection);
      },
      Qt::DirectConnection);
  connect(session, &ViewerSession::stream_info, this, &ViewerPort::stream_info);
  connect(session, &ViewerSession::host_info, this, &ViewerPort::host_info);
  connect(session, &ViewerSession::modes_received, this, &ViewerPort::modes_received);
  connect(session, &ViewerSession::resolution_result, this, &ViewerPort::resolution_result);
  connect(session, &ViewerSession::stats, this, &ViewerPort::stats);
  connect(session, &ViewerSession::disconnected, this, &ViewerPort::disconnected);
  connect(session, &ViewerSession::file_offer, this, &ViewerPort::file_offer);
  connect(session, &ViewerSession::file_auto_accepted, this, &ViewerPort::file_auto_accepted);
  connect(session, &ViewerSession::file_progress, this, &ViewerPort::file_progress);
  connect(session, &ViewerSession::file_finished, this, &ViewerPort::file_finished);
  connect(session, &ViewerSession::camera_frame_ready, this, &ViewerPort::camera_frame_ready);
  connect(session, &ViewerSession::camera_info, this, &ViewerPort::camera_info);
  connect(session, &ViewerSession::audio_info, this, &ViewerPort::audio_info);
  connect(session, &ViewerSession::totp_required, this, &ViewerPort::totp_required);
  connect(session, &ViewerSession::totp_result, this, &ViewerPort::totp_result);
  connect(session, &ViewerSession::peer_identity, this, &ViewerPort::peer_identity);
  connect(session, &ViewerSession::print_job_incoming, this, &ViewerPort::print_job_incoming);
  connect(session, &ViewerSession::whiteboard_changed, this, &ViewerPort::whiteboard_changed);
  connect(session, &ViewerSession::whiteboard_state, this, &ViewerPort::whiteboard_state);
  // From here on session_ reads null, so every call below becomes a no-op.
  connect(session, &QObject::destroyed, this, &ViewerPort::session_gone);
}

// Stops the decode thread from filling a mailbox whose port is going away. Queued deliveries still
// find the mailbox, but its port pointer is null.
SessionViewerPort::~SessionViewerPort() { disconnect(frame_connection_); }

void SessionViewerPort::deliver(const std::shared_ptr<FrameMailbox>& box) {
  QImage frame;
  QRect changed;
  {
    std::lock_guard lock(box->mutex);
    frame = std::exchange(box->frame, QImage());
    changed = std::exchange(box->changed, QRect());
    // Cleared inside the lock: a frame stored after this point queues a fresh delivery instead of
    // being stranded.
    box->posted = false;
  }
  // The port is null once this object is destroyed. A null frame is not emitted, so the window
  // never paints an empty picture.
  if (box->port && !frame.isNull()) emit box->port->frame_ready(frame, changed);
}

QString SessionViewerPort::peer_id() const { return peer_id_; }

// A session that still exists but has closed counts as not live, as does a deleted one.
bool SessionViewerPort::is_live() const { return session_ && !session_->is_closed(); }

QVariantMap SessionViewerPort::peer_info() const {
  return session_ ? session_->peer_info() : QVariantMap();
}

QVariantMap SessionViewerPort::remote() const {
  return session_ ? session_->remote() : QVariantMap();
}

bool SessionViewerPort::awaiting_totp() const { return session_ && session_->awaiting_totp(); }

QString SessionViewerPort::identity_state() const {
  return session_ ? session_->identity_state() : QString();
}

QString SessionViewerPort::peer_fingerprint() const {
  return session_ ? session_->peer_fingerprint() : QString();
}

QString SessionViewerPort::stored_fingerprint() const {
  // Empty when the session is gone, when it has no store of known devices, or when the server gave
  // no peer ID, so there is nothing to look up.
  if (!session_ || session_->known_devices() == nullptr || peer_id_.isEmpty()) return {};
  const auto stored = session_->known_devices()->get(peer_id_.toStdString());
  return stored ? QString::fromStdString(*stored) : QString();
}

// Zero stands for "no figure" once the session is gone.
double SessionViewerPort::measured_fps() const { return session_ ? session_->measured_fps() : 0.0; }

// Null once the session is gone, matching the screen's set_board(nullptr) on session_gone.
Whiteboard* SessionViewerPort::whiteboard() { return session_ ? &session_->whiteboard() : nullptr; }

void SessionViewerPort::request_stream(int monitor, int fps, int quality, QSize scale,
                                       const QString& codec) {
  if (session_) session_->request_stream(monitor, fps, quality, scale, codec);
}

void SessionViewerPort::set_quality(int fps, int quality, QSize scale) {
  if (session_) session_->set_quality(fps, quality, scale);
}

void SessionViewerPort::request_modes() {
  if (session_) session_->request_modes();
}

void SessionViewerPort::match_resolution(int width, int height) {
  if (session_) session_->match_resolution(width, height);
}

void SessionViewerPort::restore_resolution() {
  if (session_) session_->restore_resolution();
}

void SessionViewerPort::send_mouse(const QString& action, double x, double y, const QString& button,
                                   int delta, bool horizontal) {
  if (session_) session_->send_mouse(action, x, y, button, delta, horizontal);
}

void SessionViewerPort::send_key(int vk, int scan, bool down, const QString& text) {
  if (session_) session_->send_key(vk, scan, down, text);
}

void SessionViewerPort::request_camera() {
  if (session_) session_->request_camera();
}

void SessionViewerPort::stop_camera() {
  if (session_) session_->stop_camera();
}

void SessionViewerPort::request_audio() {
  if (session_) session_->request_audio();
}

void SessionViewerPort::stop_audio() {
  if (session_) session_->stop_audio();
}

void SessionViewerPort::send_totp_code(const QString& code) {
  if (session_) session_->send_totp_code(code);
}

void SessionViewerPort::close(const QString& reason) {
  if (session_) session_->close(reason);
}

void SessionViewerPort::wb_set_open(bool open) {
  if (session_) session_->wb_set_open(open);
}

void SessionViewerPort::wb_add_op(const Json& op) {
  if (session_) session_->wb_add_op(op);
}

void SessionViewerPort::wb_undo() {
  if (session_) session_->wb_undo();
}

void SessionViewerPort::wb_clear() {
  if (session_) session_->wb_clear();
}

std::optional<std::uint32_t> SessionViewerPort::send_file(const QString& path) {
  if (!session_) return std::nullopt;
  // The path is handed over as std::filesystem::path built from the QString's UTF-8 bytes; the
  // file manager's result is returned unchanged.
  return session_->files().send_file(std::filesystem::path(path.toStdString()));
}

void SessionViewerPort::accept_file(int transfer_id, const std::optional<QString>& folder) {
  if (!session_) return;
  std::optional<std::filesystem::path> into;
  // No folder means no destination path, which the port's contract describes as the default
  // download folder.
  if (folder) into = std::filesystem::path(folder->toStdString());
  session_->files().accept(static_cast<std::uint32_t>(transfer_id), into);
}

void SessionViewerPort::reject_file(int transfer_id) {
  if (session_) session_->files().reject(static_cast<std::uint32_t>(transfer_id));
}

void SessionViewerPort::cancel_file(int transfer_id) {
  if (session_) session_->files().cancel(static_cast<std::uint32_t>(transfer_id));
}

std::optional<SessionFacts> SessionViewerPort::session_facts() const {
  // Without a link there is no transport to describe, so the window gets nothing rather than
  // partial facts.
  if (!session_ || !session_->link()) return std::nullopt;
  SessionFacts facts;
  const Encap& encap = session_->link()->encap();
  facts.relayed = encap.relayed();
  // The address is left empty when either the IP or the port is zero.
  if (encap.addr().ip != 0 && encap.addr().port != 0)
    facts.address = QString::fromStdString(encap.addr().to_string());
  facts.identity_state = session_->identity_state();
  facts.peer_fingerprint = session_->peer_fingerprint();
  // A failure to read this machine's key leaves own_fingerprint empty. All the other facts are
  // still returned.
  try {
    facts.own_fingerprint = QString::fromStdString(deviceid::fingerprint(deviceid::public_bytes()));
  } catch (const std::exception& e) {
    // The window says the key is not available; the session goes on.
    Logger("qvr.ui.viewer").warning("this machine's device key cannot be read: %s", e.what());
  }
  // The pin is chosen from the session's settings and normalised before display.
  facts.server_pin =
      QString::fromStdString(normalise_fingerprint(select_server_pin(session_->settings())));
  return facts;
}

ExplorerPort* SessionViewerPort::make_explorer_port(QObject* parent) {
  // The new port gets `parent` as its Qt parent, which deletes it. Null is returned when the
  // session is gone.
  return session_ ? new SessionExplorerPort(session_, parent) : nullptr;
}

}  // namespace qvr::ui
