// The home window: this machine's ID and password, calling another machine,
// the people connected here, the Settings tab and the menu, the tray icon,
// and the answers to everything the connection manager reports.
#pragma once

#include <QMainWindow>
#include <QPointer>
#include <QString>

#include <deque>
#include <memory>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "qvr/data/addressbook.h"
#include "qvr/data/updates.h"
#include "qvr/desktop/keepawake.h"
#include "qvr/ui/dialogs.h"
#include "qvr/ui/mainwindow_ports.h"
#include "qvr/ui/contactstab.h"
#include "qvr/ui/settingstab.h"

class QAction;
class QLabel;
class QLineEdit;
class QPushButton;
class QSplitter;
class QSystemTrayIcon;
class QTabWidget;
class QVBoxLayout;

namespace qvr {
class ClipboardBridge;
class Settings;
class ViewerSession;
}  // namespace qvr

namespace qvr::updates {
class UpdateCheck;
}

namespace qvr::ui {

class BigValue;
class HostSessionRow;
class HostWhiteboardOverlay;

inline constexpr const char* REASON_HOST_CLOSING = "the host application is closing";
// The refusal a caller reads when the person here already has a call to
// answer and several more waiting, or when it keeps ringing.
inline constexpr const char* REASON_BUSY = "busy with other connection requests - try again shortly";
// Calls waiting behind the one being asked about.
inline constexpr std::size_t MAX_WAITING_CALLS = 3;
// Calls from one caller within the window that are put to the person.
inline constexpr int CALLER_CALLS_PER_WINDOW = 3;
inline constexpr int CALLER_CALL_WINDOW_S = 60;

// The warning for a remote ID that is not one: its title and its text.
QString invalid_id_title();
QString invalid_id_text();

struct MainWindowOptions {
  // Whether a system tray exists; none asks Qt. Without one, closing the
  // window quits and a hidden start only minimises.
  std::optional<bool> tray_available;
  DeviceProbe probe = DeviceProbe::system();
  int consent_delay_ms = CONSENT_DELAY_MS;
  int incoming_timeout_s = 60;
  // The clipboard bridge polls the system clipboard; widget tests go without.
  bool clipboard = true;
  // Where release notices come from; none is the publisher's release source.
  std::optional<updates::UpdateSource> update_source;
};

class MainWindow : public QMainWindow {
  Q_OBJECT

 public:
  // Builds the window of an outgoing call; without one, or when it gives
  // none, the call is ended.
  using ViewerFactory = std::function<QWidget*(ViewerCall*)>;

  // Neither shows the window nor starts the manager.
  MainWindow(DeskManager& manager, Settings& settings, MainWindowOptions options = {},
             QWidget* parent = nullptr);
  ~MainWindow() override;

  void set_viewer_factory(ViewerFactory factory) { viewer_factory_ = std::move(factory); }

  // The --minimized start: the tray icon alone, or a minimised window when
  // there is no tray to come back from.
  void start_hidden_in_tray();
  // Shown in its normal state, raised and activated (tray click, a second start).
  void bring_forward();
  // The tray's Quit: ends every session and asks the application to end.
  void quit();

  bool tray_usable() const;
  QString tray_status() const;
  QSystemTrayIcon* tray() const { return tray_; }
  SettingsTab* settings_tab() const { return settings_tab_; }
  ContactsTab* contacts_tab() const { return contacts_tab_; }
  std::vector<HostVisitor*> host_visitors() const;
  std::vector<QWidget*> viewer_windows() const;
  std::vector<HostSessionRow*> host_rows() const;
  std::vector<TransferRow*> transfer_rows() const;
  // The visitor's whiteboard overlay while its board is open.
  HostWhiteboardOverlay* board_overlay(const HostVisitor* visitor) const;
  bool closed_to_tray_once() const { return closed_to_tray_once_; }
  updates::UpdateCheck* update_check() const { return updates_; }
  // The tray's notice of a newer release; hidden until one is found.
  QAction* update_notice() const { return update_notice_; }
  void show_about();

  // Places a call as the Connect button does.
  void place_call();
  void connect_to(const QString& device_id, const QString& password);
  // Ends every session and stops the manager, once; quitting does it, and
  // the entry point after a quit that came from outside (a signal).
  void shut_down();

 signals:
  // Every session is closed and the manager stopped: the event loop may end.
  void quit_requested();
  // The first close to the tray, with its balloon text.
  void balloon_shown(const QString& title, const QString& text);

 protected:
  void closeEvent(QCloseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private slots:
  void forget_viewer();

 private:
  QWidget* build_connect_tab();
  QWidget* build_this_desk();
  QWidget* build_remote_desk();
  QWidget* build_sessions_box();
  void build_menu();
  void build_tray();

  void refresh_identity();
  void copy_text(const QString& text);
  void new_password();
  void status(const QString& text, int timeout_ms);
  void update_tray_status();
  void show_balloon(const QString& title, const QString& text, int ms);

  void on_registered(const QString& device_id, bool reassigned);
  void on_server_state(bool online, const QString& message);
  void on_id_state(const QString& state, const QString& message);
  void on_incoming(const QString& sid, const QString& caller);
  void on_incoming_withdrawn(const QString& sid);
  // Asks about the next waiting call, when no question is open.
  void ask_next_incoming();
  // Whether the caller has rung more often than a person can be asked.
  bool calling_too_often(const QString& caller);
  void on_unattended_paused(const QString& caller, int minutes, int failures);
  void watch_unattended_admission(HostVisitor* visitor);
  void open_allowed_ids();
  void open_two_factor();
  void on_outgoing(const QString& phase, const QString& message);
  void on_host_started(HostVisitor* visitor);
  // `gone`: the visitor is being destroyed and may no longer be asked.
  void on_host_ended(HostVisitor* visitor, bool gone = false);
  // What every host session starts and ends with: its recording, keeping
  // this machine awake, and the print watcher.
  void start_host_extras(HostVisitor* visitor);
  void end_host_extras(HostVisitor* live_visitor);
  void update_print_watcher();
  void on_host_whiteboard(HostVisitor* visitor, bool open);
  void on_viewer_started(ViewerCall* call);
  void on_session_failed(const QString& role, const QString& message);
  void on_media_consent(HostVisitor* visitor, const QString& kind, int id);
  void withdraw_media_consent(const HostVisitor* visitor, std::optional<int> id);
  void on_file_offer(HostVisitor* visitor, int transfer_id, const QString& name, qint64 size);
  void add_transfer_row(HostVisitor* visitor, int transfer_id, const QString& label, qint64 total);
  TransferRow* transfer_row(HostVisitor* visitor, int transfer_id) const;
  void broadcast_clipboard(int kind, const QByteArray& data);
  void change_language(const std::string& code);
  void change_theme(const std::string& key);
  void on_update_found(const QString& version, const QString& notes, bool newer);
  bool confirm_quit();

  DeskManager& manager_;
  Settings& settings_;
  MainWindowOptions options_;
  ViewerFactory viewer_factory_;

  QTabWidget* tabs_ = nullptr;
  QSplitter* splitter_ = nullptr;
  BigValue* id_value_ = nullptr;
  BigValue* password_value_ = nullptr;
  QLabel* server_label_ = nullptr;
  QLineEdit* id_field_ = nullptr;
  QLineEdit* password_field_ = nullptr;
  QPushButton* connect_button_ = nullptr;
  QLabel* connect_status_ = nullptr;
  QVBoxLayout* sessions_layout_ = nullptr;
  QLabel* no_one_ = nullptr;
  SettingsTab* settings_tab_ = nullptr;
  std::unique_ptr<ContactsStore> contacts_;
  std::unique_ptr<HistoryStore> history_;
  ContactsTab* contacts_tab_ = nullptr;
  QSystemTrayIcon* tray_ = nullptr;
  QAction* tray_status_ = nullptr;
  QAction* update_notice_ = nullptr;
  updates::UpdateCheck* updates_ = nullptr;
  ClipboardBridge* clipboard_ = nullptr;

  std::optional<QString> pending_connect_id_;
  // Each viewer window with its call; either may go first, hence the guards.
  struct Viewer {
    QPointer<QWidget> window;
    QPointer<ViewerCall> call;
    QString peer_id;
    std::string contact_name;  // as saved when the window opened
  };
  std::vector<Viewer> viewers_;
  std::vector<std::pair<QPointer<HostVisitor>, QPointer<HostSessionRow>>> hosts_;
  // The one call being asked about, by its id, and those waiting behind it.
  std::map<QString, QPointer<IncomingRequestDialog>> incoming_;
  std::deque<std::pair<QString, QString>> waiting_calls_;  // sid, caller
  // When each caller rang lately (steady-clock milliseconds).
  std::map<QString, std::deque<qint64>> call_times_;
  // Open camera and microphone questions, by visitor and question id.
  std::map<std::pair<const HostVisitor*, int>, QPointer<MediaConsentDialog>> consents_;
  // Transfer ids are numbered per session: a row is its visitor's and its id's.
  std::map<std::pair<const HostVisitor*, int>, QPointer<TransferRow>> transfers_;
  std::map<const HostVisitor*, QPointer<HostWhiteboardOverlay>> overlays_;
  // Sessions whose start duties ran and whose end duties have not.
  std::set<const HostVisitor*> extras_;
  // Held from the first visitor's arrival until the last one leaves.
  std::unique_ptr<SleepBlocker> sleep_blocker_;
  std::optional<QString> last_id_state_;
  bool really_quit_ = false;
  bool closed_to_tray_once_ = false;
  bool clipboard_warned_ = false;
  bool shut_down_ = false;
};

}  // namespace qvr::ui
