// The narrow view the main window has of the connection manager and of the
// sessions it starts, so the window can be driven by fakes in tests; the
// adapters onto the real classes are in mainwindow_adapters.h.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QVariantMap>

#include <optional>

#include "qvr/base/json.h"

namespace qvr {
class ViewerSession;
class Whiteboard;
}

namespace qvr::ui {

// Someone connected to this machine.
class HostVisitor : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;

  // Nine digits, or empty when the caller could not be attributed.
  virtual QString peer_device_id() const = 0;
  // Accepted with "watch only": never given control, whatever the settings say.
  virtual bool watch_only() const = 0;
  virtual bool input_allowed() const = 0;
  virtual void set_input_allowed(bool allowed) = 0;
  virtual void set_files_enabled(bool enabled) = 0;
  virtual void announce_capabilities() = 0;
  virtual void set_consent_available(bool available) = 0;
  // The answer to the question `id`; answers to other questions are ignored.
  virtual void answer_media_consent(int id, bool granted) = 0;
  virtual void send_clipboard(int kind, const QByteArray& data) = 0;
  virtual void close(const QString& reason) = 0;
  // Files: none as the folder means the default download folder.
  virtual void send_file(const QString& path) = 0;
  virtual void accept_file(int transfer_id, const std::optional<QString>& folder) = 0;
  virtual void reject_file(int transfer_id) = 0;
  virtual void cancel_file(int transfer_id) = 0;
  // The shared board and the monitor it lies over; a visitor without a board
  // (a fake) gives none.
  virtual Whiteboard* whiteboard() { return nullptr; }
  virtual int monitor_index() const { return 0; }
  virtual void wb_add_op(const Json& /*op*/) {}
  virtual void wb_undo() {}
  virtual void wb_clear() {}
  // Tells the visitor the board is closed.
  virtual void wb_close() {}
  // Taken without anyone here; let in only after its one-time code.
  virtual bool unattended() const { return false; }
  virtual bool admitted() const { return true; }
  // The session's recording: the file it goes into, and once stopped the
  // file saved; none when there is no recording.
  virtual std::optional<QString> start_recording(const QString& /*label*/,
                                                 const std::optional<QString>& /*directory*/,
                                                 int /*fps*/) {
    return std::nullopt;
  }
  virtual std::optional<QString> stop_recording() { return std::nullopt; }

 signals:
  void authorized();
  void file_offer(int transfer_id, const QString& name, qint64 size);
  void file_auto_accepted(int transfer_id, const QString& name, qint64 size, const QString& folder);
  void file_taken(const QString& name, const QString& folder);
  void file_progress(int transfer_id, qint64 done, qint64 total, const QString& direction);
  void file_finished(int transfer_id, bool ok, const QString& message, const QString& direction,
                     const QString& path);
  void media_consent_requested(const QString& kind, int id);
  void media_consent_withdrawn(const QString& kind, int id);
  void stats(const QVariantMap& stats);
  void clipboard_in(int kind, const QByteArray& data);
  void whiteboard_changed();
  void whiteboard_state(bool open);
  void disconnected(const QString& reason);
};

// A call this machine placed.
class ViewerCall : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;

  // The ID the call was placed to, carried by the session itself.
  virtual QString peer_device_id() const = 0;
  // "direct" or "relay", empty until known.
  virtual QString path() const = 0;
  virtual QString auth_phase() const = 0;
  virtual bool is_closed() const = 0;
  virtual void send_clipboard(int kind, const QByteArray& data) = 0;
  virtual void close(const QString& reason) = 0;
  // The real session behind the call; none for fakes.
  virtual ViewerSession* session() const { return nullptr; }

 signals:
  void connected(const QString& path);
  void authorized();
  void auth_failed(const QString& reason);
  void clipboard_in(int kind, const QByteArray& data);
  void disconnected(const QString& reason);
};

// The connection manager as the window drives it.
class DeskManager : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;

  virtual QString device_id() const = 0;
  virtual void start() = 0;
  virtual void stop() = 0;
  // Drops the signaling connection and makes a new one with the server
  // settings as they are now; sessions stay.
  virtual void reconnect(int udp_port) = 0;
  virtual void connect_to(const QString& device_id, const QString& password) = 0;
  virtual void accept_incoming(const QString& sid, bool view_only) = 0;
  // An empty reason is the manager's default, "declined by the remote user".
  virtual void reject_incoming(const QString& sid, const QString& reason) = 0;

 signals:
  void registered(const QString& device_id, bool reassigned);
  void id_state(const QString& state, const QString& message);
  void server_state(bool online, const QString& message);
  void incoming_request(const QString& sid, const QString& caller);
  void incoming_withdrawn(const QString& sid);
  void outgoing_state(const QString& phase, const QString& message);
  void host_started(qvr::ui::HostVisitor* visitor);
  void viewer_started(qvr::ui::ViewerCall* call);
  void session_failed(const QString& role, const QString& message);
  // Failed unattended attempts paused unattended access: for the caller
  // named, or for everyone when it is empty.
  void unattended_paused(const QString& caller, int minutes, int failures);
};

}  // namespace qvr::ui
