// The viewer window's port onto a real ViewerSession. The session belongs to
// the connection manager, which deletes it after it ends; the port watches
// for that and from then on does nothing and reports the session as gone.
#pragma once

#include <QImage>
#include <QPointer>

#include <memory>
#include <mutex>

#include "qvr/session/viewer_session.h"
#include "qvr/ui/viewerport.h"

namespace qvr::ui {

class SessionViewerPort : public ViewerPort {
  Q_OBJECT

 public:
  explicit SessionViewerPort(ViewerSession* session, QObject* parent = nullptr);
  ~SessionViewerPort() override;

  QString peer_id() const override;
  bool is_live() const override;
  QVariantMap peer_info() const override;
  QVariantMap remote() const override;
  bool awaiting_totp() const override;
  QString identity_state() const override;
  QString peer_fingerprint() const override;
  QString stored_fingerprint() const override;
  double measured_fps() const override;
  Whiteboard* whiteboard() override;

  void request_stream(int monitor, int fps, int quality, QSize scale,
                      const QString& codec) override;
  void set_quality(int fps, int quality, QSize scale) override;
  void request_modes() override;
  void match_resolution(int width, int height) override;
  void restore_resolution() override;
  void send_mouse(const QString& action, double x, double y, const QString& button, int delta,
                  bool horizontal) override;
  void send_key(int vk, int scan, bool down, const QString& text) override;
  void request_camera() override;
  void stop_camera() override;
  void request_audio() override;
  void stop_audio() override;
  void send_totp_code(const QString& code) override;
  void close(const QString& reason) override;

  void wb_set_open(bool open) override;
  void wb_add_op(const Json& op) override;
  void wb_undo() override;
  void wb_clear() override;

  std::optional<std::uint32_t> send_file(const QString& path) override;
  void accept_file(int transfer_id, const std::optional<QString>& folder) override;
  void reject_file(int transfer_id) override;
  void cancel_file(int transfer_id) override;
  std::optional<SessionFacts> session_facts() const override;
  ExplorerPort* make_explorer_port(QObject* parent) override;

 private:
  // The newest decoded frame on its way from the decode thread. A frame
  // that arrives before the window took the previous one replaces it, so a
  // busy window skips pictures instead of piling them up in its queue.
  struct FrameMailbox {
    std::mutex mutex;
    QImage frame;
    QRect changed;  // since the frame delivered last; empty: all of it
    bool posted = false;
    QPointer<SessionViewerPort> port;  // read on the GUI thread only
  };
  static void deliver(const std::shared_ptr<FrameMailbox>& box);

  QPointer<ViewerSession> session_;
  std::shared_ptr<FrameMailbox> frames_ = std::make_shared<FrameMailbox>();
  QMetaObject::Connection frame_connection_;
  // Kept from construction: the ID must not vanish with the session.
  QString peer_id_;
};

}  // namespace qvr::ui
