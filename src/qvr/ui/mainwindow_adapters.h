// The main window's ports onto the real connection manager and sessions.
#pragma once

#include <QPointer>

#include "qvr/ui/mainwindow_ports.h"

namespace qvr {
// Forward declarations are enough because this header only names these types through pointers and
// references.
class ConnectionManager;
class HostSession;
class PeerSession;
}  // namespace qvr

namespace qvr::ui {

// HostVisitor port over one HostSession; each override forwards a single call to it.
class HostSessionVisitor : public HostVisitor {
  Q_OBJECT

 public:
  // Lives as a child of the session and goes with it.
  explicit HostSessionVisitor(HostSession* session);

  QString peer_device_id() const override;
  bool watch_only() const override;
  bool input_allowed() const override;
  void set_input_allowed(bool allowed) override;
  void set_files_enabled(bool enabled) override;
  void announce_capabilities() override;
  void set_consent_available(bool available) override;
  void answer_media_consent(int id, bool granted) override;
  void send_clipboard(int kind, const QByteArray& data) override;
  void close(const QString& reason) override;
  void send_file(const QString& path) override;
  void accept_file(int transfer_id, const std::optional<QString>& folder) override;
  void reject_file(int transfer_id) override;
  void cancel_file(int transfer_id) override;
  Whiteboard* whiteboard() override;
  int monitor_index() const override;
  void wb_add_op(const Json& op) override;
  void wb_undo() override;
  void wb_clear() override;
  void wb_close() override;
  bool unattended() const override;
  // True once the session's auth phase reads as authorized.
  bool admitted() const override;
  std::optional<QString> start_recording(const QString& label,
                                         const std::optional<QString>& directory,
                                         int fps) override;
  std::optional<QString> stop_recording() override;

 private:
  // Not owned; every method dereferences it without a null check.
  HostSession* session_;
};

// ViewerCall port over one ViewerSession, re-emitting its signals and forwarding a few calls.
class ViewerSessionCall : public ViewerCall {
  Q_OBJECT

 public:
  explicit ViewerSessionCall(ViewerSession* session);

  QString peer_device_id() const override;
  QString path() const override;
  QString auth_phase() const override;
  bool is_closed() const override;
  void send_clipboard(int kind, const QByteArray& data) override;
  void close(const QString& reason) override;
  // Hands out the wrapped session itself, for callers that need more than this port offers.
  ViewerSession* session() const override { return session_; }

 private:
  ViewerSession* session_;
};

// DeskManager port over the ConnectionManager; it is also what creates the per-session adapters
// when a session starts.
class ConnectionManagerDesk : public DeskManager {
  Q_OBJECT

 public:
  // The parent is passed to DeskManager, while the manager is held by reference, not owned.
  explicit ConnectionManagerDesk(ConnectionManager& manager, QObject* parent = nullptr);

  QString device_id() const override;
  void start() override;
  void stop() override;
  void reconnect(int udp_port) override;
  void connect_to(const QString& device_id, const QString& password) override;
  void accept_incoming(const QString& sid, bool view_only) override;
  void reject_incoming(const QString& sid, const QString& reason) override;

 private:
  // A reference, so the manager must outlive this desk and can never be swapped for another.
  ConnectionManager& manager_;
};

}  // namespace qvr::ui
