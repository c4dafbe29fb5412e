// The main window's Settings tab: the rendezvous server, what a connected
// user may do here, unattended access, starting with the desktop session,
// the lock-screen helper and the capture defaults. Every change is saved at
// once and, where it concerns them, reaches the live host sessions.
#pragma once

#include <QPointer>
#include <QScrollArea>
#include <QTimer>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qvr/base/json.h"
#include "qvr/base/monitor.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;

namespace qvr {
class Settings;
}

namespace qvr::ui {

class DeskManager;
class HostVisitor;

// The lock-screen helper service as this platform offers it.
class LockScreenHelper {
 public:
  virtual ~LockScreenHelper() = default;
  // "running", "stopped", "not installed", "unsupported" or a platform text.
  virtual std::string status() = 0;
  // Asks, with administrator approval, for the helper to be installed or
  // removed; false when the request could not even be made.
  virtual bool request(bool install) = 0;
};

// This platform has no helper service: the lock screen is the X server's.
class NoLockScreenHelper : public LockScreenHelper {
 public:
  std::string status() override { return "unsupported"; }
  bool request(bool) override { return false; }
};

// The systemd unit: its status from systemctl; installing or removing it
// runs this program's --service-install or --service-remove through pkexec,
// which asks for an administrator's approval.
class SystemLockScreenHelper : public LockScreenHelper {
 public:
  std::string status() override;
  bool request(bool install) override;
};

// What the machine can offer, looked at once when the tab is built.
struct DeviceProbe {
  std::function<std::vector<Monitor>()> monitors;
  std::function<bool()> h264_available;
  bool camera_available = false;
  bool microphone_available = false;
  std::shared_ptr<LockScreenHelper> helper;
  // Rounds of the helper poll after a request, and the time between them.
  int helper_poll_rounds = 20;
  int helper_poll_ms = 250;

  // The real machine.
  static DeviceProbe system();
};

inline constexpr std::size_t MIN_UNATTENDED_PASSWORD_LENGTH = 14;

class SettingsTab : public QScrollArea {
  Q_OBJECT

 public:
  using LiveHosts = std::function<std::vector<HostVisitor*>()>;

  SettingsTab(Settings& settings, DeskManager& manager, LiveHosts live_hosts, DeviceProbe probe,
              QWidget* parent = nullptr);

  // Stores the value, saves, and applies it to every live host session.
  void apply_setting(const std::string& key, const Json& value);
  // After something outside the tab changed the unattended prerequisites
  // or the allowed IDs: the box, what is still missing, the list's size.
  void refresh_unattended();

  QCheckBox* permission_box(const std::string& key) const;
  QCheckBox* unattended_box() const { return unattended_; }
  QLineEdit* unattended_password_field() const { return unattended_password_; }
  QLabel* unattended_missing_label() const { return unattended_missing_; }
  QLabel* allowed_ids_label() const { return allowed_ids_; }
  QCheckBox* autostart_box() const { return autostart_; }
  QLineEdit* host_field() const { return host_; }
  QSpinBox* tcp_field() const { return tcp_; }
  QSpinBox* udp_field() const { return udp_; }
  QPushButton* reconnect_button() const { return reconnect_; }
  QLabel* pin_label() const { return pin_label_; }
  QPushButton* forget_pin_button() const { return forget_pin_; }
  // The configured server's pin may have been learned since the tab was built.
  void refresh_pin();
  QLabel* helper_label() const { return helper_label_; }
  QPushButton* helper_button() const { return helper_button_; }
  QPushButton* shared_folders_button() const { return shared_folders_; }
  QLabel* share_summary() const { return share_summary_; }
  // The shared-folders dialog, modal; afterwards the summary and every live
  // host session's capabilities follow what was saved.
  void open_shared_folders();
  void refresh_share_summary();
  QComboBox* screen_box() const { return screen_; }
  QComboBox* codec_box() const { return codec_; }
  QLabel* h264_note() const { return h264_note_; }
  bool helper_poll_running() const { return helper_poll_.isActive(); }

 signals:
  void status_message(const QString& text, int timeout_ms);

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  QWidget* build_server_group();
  QWidget* build_permissions_group();
  QWidget* build_background_group();
  QWidget* build_capture_group();

  void save_and_reconnect();
  void forget_pin_clicked();
  void unattended_toggled(bool on);
  void unattended_password_finished();
  void autostart_toggled(bool on);
  void refresh_helper();
  void helper_clicked();
  void helper_poll_tick();
  bool unattended_ready() const;

  Settings& settings_;
  DeskManager& manager_;
  LiveHosts live_hosts_;
  DeviceProbe probe_;

  QLineEdit* host_ = nullptr;
  QSpinBox* tcp_ = nullptr;
  QSpinBox* udp_ = nullptr;
  QPushButton* reconnect_ = nullptr;
  QLabel* pin_label_ = nullptr;
  QPushButton* forget_pin_ = nullptr;
  std::vector<std::pair<std::string, QCheckBox*>> permissions_;
  QCheckBox* unattended_ = nullptr;
  QLineEdit* unattended_password_ = nullptr;
  QPushButton* shared_folders_ = nullptr;
  QLabel* share_summary_ = nullptr;
  QLabel* unattended_missing_ = nullptr;
  QLabel* allowed_ids_ = nullptr;
  QCheckBox* autostart_ = nullptr;
  QLabel* helper_label_ = nullptr;
  QPushButton* helper_button_ = nullptr;
  QComboBox* screen_ = nullptr;
  QComboBox* codec_ = nullptr;
  QLabel* h264_note_ = nullptr;

  QTimer helper_poll_;
  int helper_rounds_left_ = 0;
  bool helper_was_installed_ = false;
};

}  // namespace qvr::ui
