// What the viewer window needs of its session, and nothing more: the calls
// it makes, the state it replays when it opens, and the signals it follows.
// The window drives a real ViewerSession through SessionViewerPort; widget
// tests drive it through a fake.
#pragma once

#include <QImage>
#include <QObject>
#include <QSize>
#include <QString>
#include <QVariantMap>

#include <cstdint>
#include <optional>

#include "qvr/base/json.h"
#include "qvr/ui/session_info.h"

namespace qvr {
class Whiteboard;
}

namespace qvr::ui {

class ExplorerPort;

class ViewerPort : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;

  // The peer's device ID as digits, empty when the server did not say.
  virtual QString peer_id() const = 0;
  // False once the session has closed or is gone: nothing sent arrives then.
  virtual bool is_live() const = 0;
  // The last capability announcement, empty before the first.
  virtual QVariantMap peer_info() const = 0;
  // The last stream description, empty before the first.
  virtual QVariantMap remote() const = 0;
  virtual bool awaiting_totp() const = 0;
  virtual QString identity_state() const = 0;
  virtual QString peer_fingerprint() const = 0;
  // The key digest stored earlier for the peer's device ID, empty when none.
  virtual QString stored_fingerprint() const = 0;
  virtual double measured_fps() const = 0;
  // The shared board, or null once the session is gone.
  virtual Whiteboard* whiteboard() = 0;

  virtual void request_stream(int monitor, int fps, int quality, QSize scale,
                              const QString& codec) = 0;
  virtual void set_quality(int fps, int quality, QSize scale) = 0;
  virtual void request_modes() = 0;
  virtual void match_resolution(int width, int height) = 0;
  virtual void restore_resolution() = 0;
  virtual void send_mouse(const QString& action, double x, double y, const QString& button,
                          int delta, bool horizontal) = 0;
  virtual void send_key(int vk, int scan, bool down, const QString& text) = 0;
  virtual void request_camera() = 0;
  virtual void stop_camera() = 0;
  virtual void request_audio() = 0;
  virtual void stop_audio() = 0;
  virtual void send_totp_code(const QString& code) = 0;
  virtual void close(const QString& reason) = 0;

  virtual void wb_set_open(bool open) = 0;
  virtual void wb_add_op(const Json& op) = 0;
  virtual void wb_undo() = 0;
  virtual void wb_clear() = 0;

  // The transfer id, or nothing when the file could not be offered.
  virtual std::optional<std::uint32_t> send_file(const QString& path) = 0;
  // Into the folder, or the default download folder without one.
  virtual void accept_file(int transfer_id, const std::optional<QString>& folder) = 0;
  virtual void reject_file(int transfer_id) = 0;
  virtual void cancel_file(int transfer_id) = 0;

  // What the security window shows, or nothing once the session is gone.
  virtual std::optional<SessionFacts> session_facts() const = 0;
  // A port for the file transfer window, owned by `parent`; null once the
  // session is gone.
  virtual ExplorerPort* make_explorer_port(QObject* parent) = 0;

 signals:
  // `changed`: the part that differs from the frame before (all when empty).
  void frame_ready(const QImage& frame, const QRect& changed = QRect());
  void stream_info(const QVariantMap& info);
  void host_info(const QVariantMap& info);
  void modes_received(const QVariantMap& message);
  void resolution_result(const QVariantMap& message);
  void stats(const QVariantMap& stats);
  void disconnected(const QString& reason);
  void file_offer(int transfer_id, const QString& name, qint64 size);
  void file_auto_accepted(int transfer_id, const QString& name, qint64 size, const QString& folder);
  void file_progress(int transfer_id, qint64 done, qint64 total, const QString& direction);
  void file_finished(int transfer_id, bool ok, const QString& message, const QString& direction,
                     const QString& path);
  void camera_frame_ready(const QImage& frame);
  void camera_info(const QVariantMap& info);
  void audio_info(const QVariantMap& info);
  void totp_required();
  void totp_result(bool accepted, const QString& message);
  void peer_identity(const QString& state, const QString& digest, const QString& previous);
  void print_job_incoming(const QString& name);
  void whiteboard_changed();
  void whiteboard_state(bool open);
  // The session object is being destroyed: its board goes with it.
  void session_gone();
};

}  // namespace qvr::ui
