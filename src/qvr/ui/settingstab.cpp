#include "qvr/ui/settingstab.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QProcess>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QVBoxLayout>

#include <algorithm>
#include <exception>

#include "qvr/desktop/helperservice.h"
#include "qvr/platform/process.h"
#include "qvr/base/config.h"
#include "qvr/base/i18n.h"
#include "qvr/base/identity.h"
#include "qvr/base/log.h"
#include "qvr/data/autostart.h"
#include "qvr/data/fileshare.h"
#include "qvr/media/audio.h"
#include "qvr/media/camera.h"
#include "qvr/media/capture.h"
#include "qvr/media/codec.h"
#include "qvr/net/tlsutil.h"
#include "qvr/ui/mainwindow_parts.h"
#include "qvr/ui/mainwindow_ports.h"
#include "qvr/ui/prompter.h"
#include "qvr/ui/sharedfolders.h"
#include "qvr/ui/theme.h"
#include "qvr/ui/widgets.h"

namespace qvr::ui {
namespace {

const Logger logger("qvr.ui.main");

QString qs(const std::string& text) { return QString::fromStdString(text); }

struct PermissionSpec {
  const char* key;
  const char* text;
};
// The order of this table is the order of the check boxes in the permissions group; each key is
// also the setting the box stores.
constexpr PermissionSpec kPermissions[] = {
    {"allow_input", "Allow control of my mouse and keyboard"},
    {"allow_resolution", "Allow changing my screen resolution"},
    {"allow_clipboard", "Share the clipboard"},
    {"allow_files", "Allow file transfers"},
    {"allow_camera", "Share my webcam"},
    {"allow_audio", "Share my microphone"},
};

QString trimmed(const QLineEdit* field) { return field->text().trimmed(); }
// Counts characters of the trimmed text rather than bytes, so the length check matches the trimmed
// field that unattended_toggled measures.
std::size_t trimmed_size(const std::string& text) {
  return static_cast<std::size_t>(QString::fromStdString(text).trimmed().size());
}

}  // namespace

DeviceProbe DeviceProbe::system() {
  DeviceProbe probe;
  // Monitors are listed again on every call; a failure is logged and treated as no monitors, so
  // the capture group falls back to a single default screen.
  probe.monitors = [] {
    try {
      return list_monitors();
    } catch (const std::exception&) {
      logger.exception(Level::warning, std::current_exception(), "could not list the monitors");
      return std::vector<Monitor>{};
    }
  };
  probe.h264_available = [] { return qvr::h264_available(); };
  // What a visitor could actually be shown: a camera node, a source of the
  // sound server (or of ALSA when there is none).
  probe.camera_available = !list_cameras().empty();
  probe.microphone_available = audio_capture_available() && !list_microphones().empty();
  // Shared so that the probe can be copied into the tab while every copy still refers to one
  // helper object.
  probe.helper = std::make_shared<SystemLockScreenHelper>();
  return probe;
}

std::string SystemLockScreenHelper::status() { return helper_status(); }

// Returns false when the program cannot find its own executable or pkexec cannot be started; true
// means only that the elevated command was launched, not that it succeeded, which is why
// helper_clicked polls afterwards.
bool SystemLockScreenHelper::request(bool install) {
  const std::string self = platform::own_executable();
  if (self.empty()) return false;
  return QProcess::startDetached(
      QStringLiteral("/usr/bin/pkexec"),
      {QString::fromStdString(self),
       install ? QStringLiteral("--service-install") : QStringLiteral("--service-remove")});
}

SettingsTab::SettingsTab(Settings& settings, DeskManager& manager, LiveHosts live_hosts,
                         DeviceProbe probe, QWidget* parent)
    : QScrollArea(parent),
      settings_(settings),
      manager_(manager),
      live_hosts_(std::move(live_hosts)),
      probe_(std::move(probe)) {
  // Guarantees that probe_.helper is never null, so refresh_helper and the helper slots can call
  // it without checking.
  if (!probe_.helper) probe_.helper = std::make_shared<NoLockScreenHelper>();
  setFrameShape(QFrame::NoFrame);
  setWidgetResizable(true);
  auto* page = new QWidget;
  // Check boxes would otherwise paint the window's background across the
  // group boxes' surface.
  page->setStyleSheet(QStringLiteral("QCheckBox { background: transparent; }"));
  auto* layout = new QVBoxLayout(page);
  layout->addWidget(build_server_group());
  layout->addWidget(build_permissions_group());
  layout->addWidget(build_background_group());
  layout->addWidget(build_capture_group());
  layout->addStretch(1);
  setWidget(page);

  // The timer is only set up here; helper_clicked starts it and helper_poll_tick stops it.
  helper_poll_.setInterval(probe_.helper_poll_ms);
  connect(&helper_poll_, &QTimer::timeout, this, &SettingsTab::helper_poll_tick);
}

QWidget* SettingsTab::build_server_group() {
  auto* group = new QGroupBox(tr_text("Rendezvous server"));
  auto* form = new QFormLayout(group);
  host_ = new QLineEdit(qs(settings_.get_string("server_host", DEFAULT_SERVER_HOST)));
  tcp_ = new QSpinBox;
  // The spin boxes hold the whole valid port range; 0 is excluded, and each stored value is
  // narrowed to int for the box.
  tcp_->setRange(1, 65535);
  tcp_->setValue(static_cast<int>(settings_.get_int("server_tcp", DEFAULT_SERVER_TCP)));
  udp_ = new QSpinBox;
  udp_->setRange(1, 65535);
  udp_->setValue(static_cast<int>(settings_.get_int("server_udp", DEFAULT_SERVER_UDP)));
  form->addRow(tr_text("Host"), host_);
  form->addRow(tr_text("Signaling port (TCP)"), tcp_);
  form->addRow(tr_text("STUN / relay port (UDP)"), udp_);
  reconnect_ = new QPushButton(tr_text("Save and reconnect"));
  connect(reconnect_, &QPushButton::clicked, this, &SettingsTab::save_and_reconnect);
  form->addRow(QString(), reconnect_);
  auto* pin_row = new QHBoxLayout;
  pin_label_ = plain_label(QString());
  pin_label_->setObjectName(QStringLiteral("server_pin"));
  pin_label_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  forget_pin_ = new QPushButton(tr_text("Forget"));
  connect(forget_pin_, &QPushButton::clicked, this, &SettingsTab::forget_pin_clicked);
  pin_row->addWidget(pin_label_, 1);
  pin_row->addWidget(forget_pin_);
  form->addRow(tr_text("Server certificate"), pin_row);
  // Must come after pin_label_ and forget_pin_ are created, since refresh_pin writes to both.
  refresh_pin();
  return group;
}

void SettingsTab::refresh_pin() {
  // The pin is chosen from the settings just saved, so after a change of host it may be another
  // server's pin or none.
  const std::string pin = normalise_fingerprint(select_server_pin(settings_));
  // The display form is long; its first half tells servers apart.
  pin_label_->setText(pin.empty()
                          ? tr_text("not pinned yet")
                          : qs(format_fingerprint(pin).substr(0, 47)) + QStringLiteral("..."));
  pin_label_->setToolTip(pin.empty() ? QString() : qs(format_fingerprint(pin)));
  // The built-in pin of the publisher's server is not ours to forget.
  forget_pin_->setEnabled(!pin.empty() && pin != normalise_fingerprint(DEFAULT_SERVER_FINGERPRINT));
}

// Reads the pin again every time the tab appears, so a pin stored while it was hidden is shown.
void SettingsTab::showEvent(QShowEvent* event) {
  QScrollArea::showEvent(event);
  refresh_pin();
}

void SettingsTab::forget_pin_clicked() {
  // The question runs a modal loop during which the tab may be destroyed; the QPointer turns null
  // in that case, and nothing is touched after it.
  QPointer<SettingsTab> self(this);
  const bool yes = prompter().ask(
      window(), tr_text("Server certificate"),
      tr_text("Forget this server's certificate? The next connection will trust whatever "
              "certificate the server presents."));
  if (!self || !yes) return;
  forget_server_pin(settings_);
  refresh_pin();
}

QWidget* SettingsTab::build_permissions_group() {
  auto* group = new QGroupBox(tr_text("What a connected user may do on this machine"));
  auto* layout = new QVBoxLayout(group);
  for (const PermissionSpec& spec : kPermissions) {
    // Copied into a std::string so the toggle lambda keeps its own key instead of pointing into
    // the table.
    const std::string key = spec.key;
    QString text = tr_text(spec.text);
    bool available = true;
    // A missing device disables the box but still shows the stored choice, so the setting is not
    // lost while the device is away.
    if (key == "allow_camera" && !probe_.camera_available) {
      text += QLatin1Char(' ') + tr_text("(no camera detected)");
      available = false;
    } else if (key == "allow_audio" && !probe_.microphone_available) {
      text += QLatin1Char(' ') + tr_text("(unavailable)");
      available = false;
    }
    auto* box = new QCheckBox(text);
    // Checked before the toggled signal is connected, so the initial state is never written back
    // through apply_setting.
    box->setChecked(settings_.get_bool(key));
    box->setEnabled(available);
    connect(box, &QCheckBox::toggled, this, [this, key](bool on) { apply_setting(key, on); });
    // permissions_ is what permission_box searches by key.
    permissions_.emplace_back(key, box);
    layout->addWidget(box);
    if (key == "allow_files")
      layout->addWidget(paragraph(tr_text(
          "A file sent to you needs your approval. Anything inside a folder you have shared can "
          "be copied without asking - that is what sharing a folder means.")));
  }

  unattended_ = new QCheckBox(tr_text("Unattended access"));
  // Shows the combined state from unattended_ready(), not just the "allow_unattended" flag.
  unattended_->setChecked(unattended_ready());
  connect(unattended_, &QCheckBox::toggled, this, &SettingsTab::unattended_toggled);
  layout->addWidget(unattended_);
  layout->addWidget(paragraph(
      tr_text("Accept connections without asking me. Needs a password of at least 14 characters, "
              "two-factor, and a device paired earlier.")));
  // The field starts empty; refresh_unattended fills it in and hides it when nothing is missing.
  unattended_missing_ = paragraph(QString(), false);
  unattended_missing_->setObjectName(QStringLiteral("unattended_missing"));
  layout->addWidget(unattended_missing_);
  allowed_ids_ = paragraph(QString());
  allowed_ids_->setObjectName(QStringLiteral("allowed_ids_summary"));
  layout->addWidget(allowed_ids_);

  auto* share_row = new QHBoxLayout;
  shared_folders_ = new QPushButton(tr_text("Shared folders..."));
  connect(shared_folders_, &QPushButton::clicked, this, &SettingsTab::open_shared_folders);
  share_summary_ = paragraph(QString(), false);
  share_row->addWidget(shared_folders_);
  share_row->addWidget(share_summary_, 1);
  layout->addLayout(share_row);
  refresh_share_summary();

  auto* row = new QHBoxLayout;
  row->addWidget(new QLabel(tr_text("Unattended password:")));
  // The stored secret is never put back into a field the eye can reveal.
  unattended_password_ = new QLineEdit;
  unattended_password_->setEchoMode(QLineEdit::Password);
  add_password_reveal(unattended_password_);
  if (!settings_.get_string("unattended_password").empty())
    unattended_password_->setPlaceholderText(tr_text("stored - type a new one to replace it"));
  // editingFinished fires on Return and when the focus leaves, which is why
  // unattended_password_finished guards against being re-entered.
  connect(unattended_password_, &QLineEdit::editingFinished, this,
          &SettingsTab::unattended_password_finished);
  row->addWidget(unattended_password_, 1);
  layout->addLayout(row);
  // Needs unattended_, unattended_missing_ and allowed_ids_ from above.
  refresh_unattended();
  return group;
}

QWidget* SettingsTab::build_background_group() {
  auto* group = new QGroupBox(tr_text("Background / unattended host"));
  auto* layout = new QVBoxLayout(group);
  layout->addWidget(paragraph(
      tr_text("Closing the window keeps Quelvar running in the system tray, ready to accept "
              "connections. Turn on \"Unattended access\" above so an incoming call needs no one "
              "at the keyboard to accept it."),
      false));
  autostart_ = new QCheckBox(tr_text("Start when I sign in"));
  const bool available = autostart::available();
  // Unchecked whenever autostart is unavailable, so a disabled box never claims it is on.
  autostart_->setChecked(available && autostart::is_enabled());
  autostart_->setEnabled(available);
  if (!available)
    autostart_->setToolTip(
        tr_text("Only available in the installed application, not when running from source."));
  connect(autostart_, &QCheckBox::toggled, this, &SettingsTab::autostart_toggled);
  layout->addWidget(autostart_);
  layout->addWidget(paragraph(tr_text(
      "Starts minimized to the tray when you sign in. It does not run before anyone signs in.")));
  layout->addWidget(paragraph(
      tr_text("Lock screen: the screen locker and the login screen keep the keyboard and the "
              "picture to themselves, and ordinary programs may not see or type into them. A "
              "small helper service, running as the system account, lets Quelvar show that "
              "screen and sign you in from the remote end. Installing or removing it asks for "
              "administrator approval."),
      false));
  auto* row = new QHBoxLayout;
  helper_label_ = paragraph(QString(), false);
  helper_button_ = new QPushButton;
  connect(helper_button_, &QPushButton::clicked, this, &SettingsTab::helper_clicked);
  row->addWidget(helper_label_, 1);
  row->addWidget(helper_button_);
  layout->addLayout(row);
  // Sets the label and button from the helper's current status before the group is shown.
  refresh_helper();
  return group;
}

QWidget* SettingsTab::build_capture_group() {
  auto* group = new QGroupBox(tr_text("Capture defaults"));
  auto* form = new QFormLayout(group);

  screen_ = new QComboBox;
  const std::vector<Monitor> monitors =
      probe_.monitors ? probe_.monitors() : std::vector<Monitor>{};
  for (const Monitor& m : monitors)
    screen_->addItem(screen_choice_label(m.index, m.width, m.height), m.index);
  // With no monitors listed there is still one choice, so the combo box always has at least one
  // item and the clamp below has a valid upper bound.
  if (monitors.empty()) screen_->addItem(screen_choice_label(0), 0);
  // The stored value is clamped to the items present: a stored 5 with two items selects index 1,
  // and a negative value selects 0.
  screen_->setCurrentIndex(static_cast<int>(
      std::clamp<long long>(settings_.get_int("monitor", 0), 0, screen_->count() - 1)));
  // Connected after the initial selection, so building the tab does not rewrite the stored
  // monitor; the value saved is the item's data, not its row.
  connect(screen_, &QComboBox::currentIndexChanged, this, [this](int index) {
    // currentIndexChanged sends -1 when the combo box is emptied; that case is not saved.
    if (index >= 0) apply_setting("monitor", screen_->itemData(index).toInt());
  });
  form->addRow(tr_text("Screen to share"), screen_);

  codec_ = new QComboBox;
  codec_->addItem(tr_text("Automatic"), QStringLiteral("auto"));
  codec_->addItem(tr_text("H.264 (FFmpeg with libx264)"), QStringLiteral("h264"));
  codec_->addItem(tr_text("JPEG tiles"), QStringLiteral("jpeg"));
  codec_->addItem(tr_text("H.264 with JPEG tiles for small changes (less processor, more data)"),
                  QStringLiteral("mixed"));
  const int current = codec_->findData(qs(settings_.get_string("codec", "auto")));
  // findData gives -1 for an unknown stored codec, which falls back to the first item,
  // "Automatic".
  codec_->setCurrentIndex(std::max(current, 0));
  connect(codec_, &QComboBox::currentIndexChanged, this, [this](int index) {
    if (index >= 0) apply_setting("codec", codec_->itemData(index).toString().toStdString());
  });
  form->addRow(tr_text("Codec"), codec_);

  // A probe without an H.264 check is treated as no H.264.
  const bool h264 = probe_.h264_available && probe_.h264_available();
  h264_note_ = paragraph(
      h264 ? tr_text("H.264 available: yes")
           : tr_text("H.264 available: no (install FFmpeg's libavcodec with the libx264 encoder)"));
  form->addRow(QString(), h264_note_);
  return group;
}

void SettingsTab::refresh_share_summary() {
  // A count is shown only when files are allowed, the full explorer is off and at least one folder
  // is shared; every other case uses the policy sentence.
  const bool counted = settings_.get_bool("allow_files", false) &&
                       !settings_.get_bool("full_explorer", false) &&
                       shared_folder_count(settings_) > 0;
  share_summary_->setText(
      counted ? tr_text("%1 shared folder(s) are browsable.").arg(shared_folder_count(settings_))
              : tr_text(describe_policy(settings_)));
  // The full explorer colours the summary as danger; with no theme colour the style sheet is
  // cleared.
  const QString colour = theme::color(settings_.get_bool("full_explorer", false)
                                          ? theme::Role::DANGER
                                          : theme::Role::TEXT_DIM);
  share_summary_->setStyleSheet(colour.isEmpty() ? QString()
                                                 : QStringLiteral("color: %1;").arg(colour));
}

void SettingsTab::open_shared_folders() {
  QPointer<SettingsTab> self(this);
  SharedFoldersDialog dialog(settings_, window());
  // The dialog runs its own event loop and may change the shared folders; after it closes the
  // summary is rebuilt and every live host announces its capabilities again.
  dialog.exec();
  if (!self) return;
  refresh_share_summary();
  if (!live_hosts_) return;
  for (HostVisitor* host : live_hosts_()) host->announce_capabilities();
}

QCheckBox* SettingsTab::permission_box(const std::string& key) const {
  // A linear search over the permission boxes; an unknown key gives nullptr.
  for (const auto& [name, box] : permissions_)
    if (name == key) return box;
  return nullptr;
}

void SettingsTab::apply_setting(const std::string& key, const Json& value) {
  settings_.set(key, value);
  // A failed save is reported for eight seconds, but the value stays set in memory and is still
  // passed to the live hosts below.
  if (!save_settings(settings_))
    emit status_message(tr_text("The settings could not be saved"), 8000);
  // Guarded because share_summary_ may not exist yet when this runs.
  if (key == "allow_files" && share_summary_) refresh_share_summary();
  if (!live_hosts_) return;
  for (HostVisitor* host : live_hosts_()) {
    if (key == "allow_input") {
      // A visitor let in to watch only is never handed control by a setting.
      host->set_input_allowed(value.is_boolean() && value.get<bool>() && !host->watch_only());
    } else if (key == "allow_files") {
      host->set_files_enabled(value.is_boolean() && value.get<bool>());
    } else if (key == "allow_clipboard" || key == "allow_resolution" || key == "allow_camera" ||
               key == "allow_audio") {
      host->announce_capabilities();
    }
  }
}

// Each condition is required: the flag, a stored password of at least the minimum length, the TOTP
// requirement on, and a TOTP secret.
bool SettingsTab::unattended_ready() const {
  return settings_.get_bool("allow_unattended") &&
         settings_.get_string("unattended_password").size() >= MIN_UNATTENDED_PASSWORD_LENGTH &&
         settings_.get_bool("require_totp_unattended", true) &&
         !settings_.get_string("totp_secret").empty();
}

void SettingsTab::refresh_unattended() {
  {
    // Blocks signals so that setting the box does not run unattended_toggled and repeat its checks
    // and warnings.
    const QSignalBlocker block(unattended_);
    unattended_->setChecked(unattended_ready());
  }
  // What stands between the owner and unattended access, said where the
  // box is rather than only when it is refused.
  const bool short_password =
      trimmed_size(settings_.get_string("unattended_password")) < MIN_UNATTENDED_PASSWORD_LENGTH;
  const bool no_code = !settings_.get_bool("require_totp_unattended", true) ||
                       settings_.get_string("totp_secret").empty();
  unattended_missing_->setText(
      short_password && no_code
          ? tr_text("Still missing: an unattended password of at least 14 characters, and a "
                    "one-time code set up (menu, Two-factor authentication).")
      : short_password ? tr_text("Still missing: an unattended password of at least 14 characters.")
      : no_code
          ? tr_text("Still missing: a one-time code set up (menu, Two-factor authentication).")
          : QString());
  // Hidden when nothing is missing, so no empty line takes space in the group.
  unattended_missing_->setVisible(!unattended_missing_->text().isEmpty());
  set_text_colour(unattended_missing_, theme::Role::WARNING);
  // The count is shown in both cases; only the wording changes when incoming calls are restricted
  // to the list.
  const QString count = QString::number(allowed_ids(settings_).size());
  allowed_ids_->setText(settings_.get_bool("restrict_incoming", false)
                            ? tr_text("Allowed IDs listed: %1 - only they may call").arg(count)
                            : tr_text("Allowed IDs listed: %1").arg(count));
}

void SettingsTab::save_and_reconnect() {
  QString host = trimmed(host_);
  // An empty host is replaced by the default and written back into the field, so the field shows
  // what is stored.
  if (host.isEmpty()) host = QString::fromLatin1(DEFAULT_SERVER_HOST);
  host_->setText(host);
  settings_.update({{"server_host", host.toStdString()},
                    {"server_tcp", tcp_->value()},
                    {"server_udp", udp_->value()}});
  save_settings(settings_);
  // The shown pin may change with the new host.
  refresh_pin();
  // Reconnects with the UDP port just saved; the manager is given only that port here.
  manager_.reconnect(udp_->value());
  emit status_message(tr_text("Reconnecting to the rendezvous server..."), 4000);
}

void SettingsTab::unattended_toggled(bool on) {
  if (!on) {
    // Turning the box off needs no checks.
    apply_setting("allow_unattended", false);
    return;
  }
  // An empty, untouched field means the password already stored.
  QString password = trimmed(unattended_password_);
  // isModified separates "left empty" from "cleared on purpose"; a field the owner emptied does
  // not bring back the stored password.
  if (password.isEmpty() && !unattended_password_->isModified())
    password = qs(settings_.get_string("unattended_password")).trimmed();
  QString reason;
  if (static_cast<std::size_t>(password.size()) < MIN_UNATTENDED_PASSWORD_LENGTH)
    reason = tr_text("Set an unattended password of at least 14 characters first.");
  else if (!settings_.get_bool("require_totp_unattended", true) ||
           settings_.get_string("totp_secret").empty())
    reason = tr_text("Set up and verify two-factor authentication first.");
  // On success the password is stored first and then the flag, so the flag is never saved while
  // the password setting is still missing.
  if (reason.isEmpty()) {
    apply_setting("unattended_password", password.toStdString());
    apply_setting("allow_unattended", true);
    refresh_unattended();
    return;
  }
  QPointer<SettingsTab> self(this);
  prompter().warn(window(), tr_text("Unattended access"), reason);
  // The warning box runs a modal loop; the tab may be gone when it returns.
  if (!self) return;
  {
    // Unchecked with signals blocked, so this method is not entered again with on = false.
    const QSignalBlocker block(unattended_);
    unattended_->setChecked(false);
  }
  apply_setting("allow_unattended", false);
}

void SettingsTab::unattended_password_finished() {
  // Leaving the field without typing in it keeps what is stored; the
  // warning box below also takes the focus away, which would come back here.
  if (!unattended_password_->isModified()) return;
  // Cleared before the warning below, so the focus loss it causes brings the method back here only
  // to return at once.
  unattended_password_->setModified(false);
  const QString password = trimmed(unattended_password_);
  if (!password.isEmpty() &&
      static_cast<std::size_t>(password.size()) < MIN_UNATTENDED_PASSWORD_LENGTH) {
    QPointer<SettingsTab> self(this);
    prompter().warn(window(), tr_text("Unattended password"),
                    tr_text("Use at least 14 characters for an unattended password."));
    if (!self) return;
    // Marked as modified again so that the next time the field is left the short password is
    // checked once more, not quietly kept.
    unattended_password_->setModified(true);
    unattended_password_->setFocus();
    return;
  }
  if (password.isEmpty()) {
    // Without a password unattended access cannot stay on.
    apply_setting("unattended_password", nullptr);
    {
      const QSignalBlocker block(unattended_);
      unattended_->setChecked(false);
    }
    apply_setting("allow_unattended", false);
    // Nothing is stored any more, so the "stored" hint is removed.
    unattended_password_->setPlaceholderText(QString());
    refresh_unattended();
    return;
  }
  apply_setting("unattended_password", password.toStdString());
  refresh_unattended();
}

void SettingsTab::autostart_toggled(bool on) {
  try {
    if (on)
      autostart::enable();
    else
      autostart::disable();
  } catch (const std::exception& e) {
    const QString text = QString::fromUtf8(e.what());
    QPointer<SettingsTab> self(this);
    prompter().warn(window(), tr_text("Could not update startup setting"), text);
    if (!self) return;
    // The blocker lasts to the end of the catch block, so reverting the box does not call enable()
    // or disable() again.
    const QSignalBlocker block(autostart_);
    autostart_->setChecked(!on);
  }
}

void SettingsTab::refresh_helper() {
  // Each known status sets the label and button; any other text is shown as it is, with the Remove
  // button still active.
  const std::string status = probe_.helper->status();
  helper_button_->setEnabled(true);
  if (status == "running") {
    helper_label_->setText(
        tr_text("The lock screen can be shown and unlocked from a remote session."));
    helper_button_->setText(tr_text("Remove helper"));
  } else if (status == "stopped") {
    helper_label_->setText(tr_text("The helper is installed but not running."));
    helper_button_->setText(tr_text("Remove helper"));
  } else if (status == "not installed") {
    helper_label_->setText(
        tr_text("The lock screen cannot be shown or unlocked from a remote session."));
    helper_button_->setText(tr_text("Install helper"));
  } else if (status == "unsupported") {
    helper_label_->setText(tr_text("Not available on this system yet."));
    helper_button_->setText(tr_text("Remove helper"));
    // The button reads "Remove" but is disabled, since nothing can be installed or removed here.
    helper_button_->setEnabled(false);
  } else {
    helper_label_->setText(qs(status));
    helper_button_->setText(tr_text("Remove helper"));
  }
}

void SettingsTab::helper_clicked() {
  // A click while a change is still being watched is ignored, so two elevated requests never
  // overlap.
  if (helper_poll_.isActive()) return;
  // Every status other than "not installed" counts as installed, so the click removes the helper.
  const bool installed = probe_.helper->status() != "not installed";
  // Only removal asks for confirmation; installing goes straight to the administrator prompt.
  if (installed) {
    QPointer<SettingsTab> self(this);
    const bool yes = prompter().ask(
        window(), tr_text("Lock screen helper"),
        tr_text("Remove the helper? A locked machine will no longer be visible or unlockable "
                "from a remote session."));
    if (!self || !yes) return;
  }
  // Asks to install when nothing is installed and to remove otherwise.
  if (!probe_.helper->request(!installed)) {
    logger.info("the elevation prompt was declined or failed");
    return;
  }
  // The change lands when the elevated helper has run; watch for it on a
  // timer so the window keeps answering meanwhile.
  helper_was_installed_ = installed;
  // The state before the request is remembered so that helper_poll_tick can see a change; the
  // button stays disabled until refresh_helper enables it again.
  helper_rounds_left_ = probe_.helper_poll_rounds;
  helper_button_->setEnabled(false);
  helper_poll_.start();
}

void SettingsTab::helper_poll_tick() {
  const bool installed = probe_.helper->status() != "not installed";
  const bool changed = installed != helper_was_installed_;
  // Stops as soon as the status changes, otherwise after the set number of rounds: with 3 rounds
  // the count falls to 2 and 1 on the first two ticks and reaches 0 on the third, which stops the
  // timer.
  if (!changed && --helper_rounds_left_ > 0) return;
  helper_poll_.stop();
  // Shows the new status and enables the button again.
  refresh_helper();
  // Warns only when every round passed with no change in the status.
  if (!changed)
    prompter().warn(window(), tr_text("Lock screen helper"),
                    tr_text("The system did not report the change. If the administrator prompt "
                            "was refused, nothing was altered."));
}

}  // namespace qvr::ui
