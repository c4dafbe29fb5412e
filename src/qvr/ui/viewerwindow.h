// The window of one outgoing session: the remote desktop on a RemoteScreen,
// the session's controls in a toolbar, the whiteboard's tools, the link's
// figures in the status bar and the file transfers under the picture. It
// speaks to the session only through a ViewerPort.
#pragma once

#include <QImage>
#include <QMainWindow>
#include <QPointer>
#include <QString>
#include <QVariantMap>

#include <map>

class QAction;
class QComboBox;
class QLabel;
class QMenu;
class QSlider;
class QTimer;
class QToolBar;
class QVBoxLayout;

namespace qvr {
class Settings;
class ViewerSession;
}  // namespace qvr

namespace qvr::ui {

class RemoteScreen;
class TransferRow;
class ViewerPort;

// Characters kept of a text from the peer before "..." is appended.
inline constexpr int MAX_PEER_TEXT = 300;

// A peer's text made fit for one line of a dialog: whitespace runs become
// one blank, none at the ends, and anything past MAX_PEER_TEXT is cut.
QString as_plain_text(const QString& text);

// The two-factor prompt's title, and what it says, with the peer's flattened
// note when it sent one, or the note for a code the host turned down.
QString totp_prompt_title();
QString totp_prompt_text(const QString& note);
QString totp_rejected_note();

// The question a window whose session changed the remote resolution asks
// before it closes the session: its title and its two lines.
QString restore_question_title();
QString restore_question_text();

class ViewerWindow : public QMainWindow {
  Q_OBJECT

 public:
  // The window takes the port as its child; the port's session must already
  // be running.
  ViewerWindow(ViewerPort* port, Settings& settings, QWidget* parent = nullptr);
  ~ViewerWindow() override;

  void set_contact_name(const QString& name) { contact_name_ = name; }
  RemoteScreen* screen() const { return screen_; }
  QString peer_id() const { return peer_id_; }
  // The stream size asked for: the screen in physical pixels, at least 640 x 480.
  QSize preferred_scale() const;
  // The newest picture the session decoded, sharing its buffer.
  const QImage& last_frame() const { return last_frame_; }

 signals:
  void closed();

 protected:
  void closeEvent(QCloseEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dropEvent(QDropEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void build_toolbar();
  void build_whiteboard_toolbar();
  void arrange_toolbars();
  void apply_theme_colours();
  void build_status_bar();
  void connect_port();
  void replay_state();

  void request_stream();
  void send_quality();
  int fps_value() const;
  void on_host_info(const QVariantMap& info);
  void on_stream_info(const QVariantMap& info);
  void on_stats(const QVariantMap& stats);
  void rebuild_resolution_menu(const QVariantList& modes, const QString& reason = {});
  void on_resolution_result(const QVariantMap& message);
  void match_my_screen();
  void on_control_toggled(bool on);
  void apply_control();
  void on_whiteboard_toggled(bool on);
  void set_board_open(bool open);
  void on_whiteboard_state(bool open);
  void choose_colour();
  void on_camera_toggled(bool on);
  void on_camera_frame(const QImage& frame);
  void place_camera_preview();
  void on_camera_info(const QVariantMap& info);
  void on_audio_info(const QVariantMap& info);
  void warn_from_peer(const QString& title, const QVariant& text);
  void send_ctrl_alt_del();
  void open_file_transfer();
  void open_session_info();
  void confirm_disconnect();
  void ask_totp(const QString& note);
  void on_totp_result(bool accepted, const QString& message);
  void on_peer_identity(const QString& state, const QString& digest, const QString& previous);
  void on_file_offer(int id, const QString& name, qint64 size);
  void on_file_auto_accepted(int id, const QString& name, qint64 size, const QString& folder);
  void on_file_progress(int id, qint64 done, qint64 total, const QString& direction);
  void on_file_finished(int id, bool ok, const QString& message, const QString& direction,
                        const QString& path);
  void on_print_job(const QString& name);
  void on_disconnected(const QString& reason);
  TransferRow* add_transfer_row(int id, const QString& label, qint64 total);
  // Short notices share the status bar's right side with the statistics;
  // clear_notice drops the notice only while it still begins with the prefix.
  void set_notice(const QString& text);
  void clear_notice(const QString& prefix);

  ViewerPort* port_;
  Settings& settings_;
  QString peer_id_;
  QString contact_name_;
  RemoteScreen* screen_ = nullptr;
  QLabel* camera_preview_ = nullptr;
  QWidget* transfers_ = nullptr;
  QVBoxLayout* transfers_list_ = nullptr;
  std::map<int, QPointer<TransferRow>> rows_;

  QToolBar* session_bar_ = nullptr;
  QToolBar* features_bar_ = nullptr;
  QAction* fit_ = nullptr;
  QAction* control_ = nullptr;
  QAction* full_screen_ = nullptr;
  QComboBox* monitor_box_ = nullptr;
  QAction* resolution_ = nullptr;
  QMenu* resolution_menu_ = nullptr;
  QSlider* quality_ = nullptr;
  QComboBox* fps_box_ = nullptr;
  QAction* camera_ = nullptr;
  QAction* files_ = nullptr;
  QAction* mic_ = nullptr;
  QAction* whiteboard_ = nullptr;
  QAction* security_ = nullptr;
  QAction* disconnect_ = nullptr;
  QToolBar* board_bar_ = nullptr;
  QComboBox* tool_box_ = nullptr;
  QAction* colour_ = nullptr;
  QSlider* thickness_ = nullptr;
  QAction* undo_ = nullptr;
  QAction* clear_ = nullptr;
  QLabel* board_hint_ = nullptr;

  QLabel* status_left_ = nullptr;
  QLabel* status_notice_ = nullptr;
  QLabel* status_stats_ = nullptr;

  QImage last_frame_;
  QString expected_print_;
  bool resolution_changed_ = false;
  // The last resolution request was a restore: its success undoes the change.
  bool restore_asked_ = false;
  // Why the host's screen cannot change modes, as the host put it; "" when it can.
  QString resolution_reason_;
  bool totp_open_ = false;
  bool ended_ = false;
  // The stream's size follows the picture area once a resize has settled.
  QTimer* rescale_ = nullptr;
  QSize scale_sent_;
  bool closing_ = false;
  bool peer_box_open_ = false;
  bool closed_ = false;
  bool restyling_ = false;
};

// Builds the window and its port onto the session and shows it. The window
// deletes itself when closed, port included; the peer's ID in its title is
// the one the session was made for.
ViewerWindow* open_viewer_window(ViewerSession* session, Settings& settings,
                                 QWidget* parent = nullptr);

}  // namespace qvr::ui
