/*
 * Builds the home window and turns every report of the connection manager into label text,
 * colours, status-bar messages and prompts. The constructor creates the update checker, the menu,
 * the Connect and Settings tabs, the status bar and the tray, and optionally starts the clipboard
 * bridge. Only after all of that does it connect the manager's signals and fill in the identity.
 * Menu choices are written to settings_ and saved before they are applied. The destructor cuts the
 * links from open dialogs and visitors before the members go, and it deletes the overlays itself.
 */
#include "qvr/ui/mainwindow.h"

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QClipboard>
#include <QIcon>
#include <QMenu>
#include <QPushButton>
#include <QSplitter>
#include <QStatusBar>
#include <QStyle>
#include <QTabWidget>
#include <QToolBar>
#include <QToolButton>

#include <algorithm>

#include "qvr/base/config.h"
#include "qvr/base/i18n.h"
#include "qvr/base/identity.h"
#include "qvr/data/clipboardsync.h"
#include "qvr/data/updatecheck.h"
#include "qvr/ui/about.h"
#include "qvr/ui/allowed_ids_dialog.h"
#include "qvr/ui/docs.h"
#include "qvr/ui/mainwindow_parts.h"
#include "qvr/ui/mainwindow_ports.h"
#include "qvr/ui/paths.h"
#include "qvr/ui/prompter.h"
#include "qvr/ui/theme.h"
#include "qvr/ui/whiteboardoverlay.h"
#include "qvr/ui/twofactor_dialog.h"

namespace qvr::ui {

MainWindow::MainWindow(DeskManager& manager, Settings& settings, MainWindowOptions options,
                       QWidget* parent)
    : QMainWindow(parent), manager_(manager), settings_(settings), options_(std::move(options)) {
  setWindowTitle(QString::fromLatin1(APP_NAME));
  resize(960, 640);
  setMinimumSize(640, 460);
  if (auto icon = icon_path())
    setWindowIcon(QIcon(*icon));
  else
    setWindowIcon(style()->standardIcon(QStyle::SP_ComputerIcon));

  updates_ = new updates::UpdateCheck(
      options_.update_source.value_or(updates::release_source()), this);
  build_menu();
  tabs_ = new QTabWidget;
  tabs_->addTab(build_connect_tab(), tr_text("Connect"));
  // The lambda asks the window for the current visitors each time it runs, so the tab never holds
  // a stale list.
  settings_tab_ = new SettingsTab(
      settings_, manager_, [this] { return host_visitors(); }, options_.probe);
  connect(settings_tab_, &SettingsTab::status_message, this, &MainWindow::status);
  tabs_->addTab(settings_tab_, tr_text("Settings"));
  setCentralWidget(tabs_);
  statusBar()->showMessage(tr_text("Starting..."));
  build_tray();

  // Widget tests turn this off, which leaves clipboard_ null; the destructor and the other code
  // check for that.
  if (options_.clipboard) {
    clipboard_ = new ClipboardBridge(settings_, this);
    connect(clipboard_, &ClipboardBridge::outgoing, this, &MainWindow::broadcast_clipboard);
    // Starting comes after the connect, so the first outgoing clipboard change already has a
    // receiver.
    clipboard_->start();
  }

  // The signals are connected only once every widget exists, so any handler can write to the
  // labels and buttons straight away.
  connect(&manager_, &DeskManager::registered, this, &MainWindow::on_registered);
  connect(&manager_, &DeskManager::server_state, this, &MainWindow::on_server_state);
  connect(&manager_, &DeskManager::id_state, this, &MainWindow::on_id_state);
  connect(&manager_, &DeskManager::incoming_request, this, &MainWindow::on_incoming);
  connect(&manager_, &DeskManager::incoming_withdrawn, this, &MainWindow::on_incoming_withdrawn);
  connect(&manager_, &DeskManager::outgoing_state, this, &MainWindow::on_outgoing);
  connect(&manager_, &DeskManager::host_started, this, &MainWindow::on_host_started);
  connect(&manager_, &DeskManager::viewer_started, this, &MainWindow::on_viewer_started);
  connect(&manager_, &DeskManager::session_failed, this, &MainWindow::on_session_failed);
  connect(&manager_, &DeskManager::unattended_paused, this, &MainWindow::on_unattended_paused);
  // refresh_identity writes to id_value_ and password_value_, which start null, so it has to run
  // after the tabs are built.
  refresh_identity();
}

MainWindow::~MainWindow() {
  // Dialogs still open answer nothing once the window is gone.
  for (auto& [sid, dialog] : incoming_)
    if (dialog) dialog->disconnect(this);
  for (auto& [key, dialog] : consents_)
    if (dialog) dialog->disconnect(this);
  // Visitors that are our children go after our members; their end must not
  // reach a window already taken apart.
  for (auto& [visitor, row] : hosts_)
    if (visitor) visitor->disconnect(this);
  // Stopping the bridge here ends its polling while the window's members are still alive.
  if (clipboard_) clipboard_->stop();
  // The overlays are windows of their own, not our children.
  for (auto& [visitor, overlay] : overlays_) delete overlay.data();
}

// ---- building -------------------------------------------------------------

void MainWindow::build_menu() {
  auto* bar = new QToolBar(tr_text("Menu"));
  bar->setObjectName(QStringLiteral("MenuBar"));
  bar->setMovable(false);
  // The expanding spacer pushes the menu button to the far edge of the toolbar.
  auto* spacer = new QWidget;
  spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  // Every QWidget gets the window's background; the toolbar's shows through.
  spacer->setStyleSheet(QStringLiteral("background: transparent;"));
  bar->addWidget(spacer);
  auto* button = new QToolButton;
  button->setText(QStringLiteral("≡"));
  button->setToolTip(tr_text("Menu"));
  button->setPopupMode(QToolButton::InstantPopup);
  // The "≡" says menu already; Qt's drop-down arrow beside it would not.
  button->setStyleSheet(
      QStringLiteral("QToolButton { font-size: 20px; padding: 2px 10px; }"
                     "QToolButton::menu-indicator { image: none; width: 0; }"));
  auto* menu = new QMenu(button);

  QMenu* languages = menu->addMenu(tr_text("Language"));
  // A QActionGroup is exclusive by default, so checking one language unchecks the one before.
  auto* language_group = new QActionGroup(languages);
  const std::string language = settings_.get_string("language", "en");
  for (const i18n::Language& entry : i18n::languages()) {
    QAction* action = languages->addAction(QString::fromUtf8(entry.name));
    action->setCheckable(true);
    // With no saved language, "en" is the one shown as checked.
    action->setChecked(language == entry.code);
    language_group->addAction(action);
    // The code is copied so that the lambda owns its own string and does not refer to the loop
    // entry.
    const std::string code = entry.code;
    connect(action, &QAction::triggered, this, [this, code] { change_language(code); });
  }
  QMenu* themes = menu->addMenu(tr_text("Appearance"));
  auto* theme_group = new QActionGroup(themes);
  const std::string current_theme = settings_.get_string("theme", theme::DEFAULT_THEME);
  for (const theme::ThemeName& name : theme::theme_names()) {
    QAction* action = themes->addAction(name.label);
    action->setCheckable(true);
    action->setChecked(current_theme == name.key);
    theme_group->addAction(action);
    const std::string key = name.key;
    connect(action, &QAction::triggered, this, [this, key] { change_theme(key); });
  }
  menu->addSeparator();
  // WA_DeleteOnClose frees each document window when it is closed, so opening the guide again and
  // again does not pile up windows.
  const auto open_document = [this](DocumentWindow* window) {
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->open();
  };
  connect(menu->addAction(tr_text("User guide")), &QAction::triggered, this,
          [this, open_document] { open_document(open_user_guide(this)); });
  connect(menu->addAction(tr_text("System documentation")), &QAction::triggered, this,
          [this, open_document] { open_document(open_system_documentation(this)); });
  menu->addSeparator();
  connect(menu->addAction(tr_text("Allowed IDs")), &QAction::triggered, this,
          &MainWindow::open_allowed_ids);
  connect(menu->addAction(tr_text("Two-factor authentication")), &QAction::triggered, this,
          &MainWindow::open_two_factor);
  menu->addSeparator();
  connect(menu->addAction(tr_text("About")), &QAction::triggered, this, &MainWindow::show_about);
  button->setMenu(menu);
  bar->addWidget(button);
  addToolBar(bar);
}

// A timeout of 0 keeps the message until another one replaces it, as the "Starting..." message in
// the constructor does.
void MainWindow::status(const QString& text, int timeout_ms) {
  statusBar()->showMessage(text, timeout_ms);
}

void MainWindow::refresh_identity() {
  const QString id = manager_.device_id();
  // NO_ID and NO_PASSWORD are shown while the manager has no ID yet or no session password is
  // stored.
  id_value_->setText(id.isEmpty() ? QString::fromLatin1(NO_ID) : formatted_id(id));
  const std::string password = settings_.get_string("session_password");
  password_value_->setText(password.empty() ? QString::fromLatin1(NO_PASSWORD)
                                            : QString::fromStdString(password));
}

void MainWindow::copy_text(const QString& text) {
  QGuiApplication::clipboard()->setText(text);
  status(tr_text("Copied"), 2000);
}

void MainWindow::new_password() {
  // The password is saved to disk before the labels are refreshed, so what is shown is what was
  // stored.
  settings_.set("session_password", generate_password());
  save_settings(settings_);
  refresh_identity();
  status(tr_text("A new password was generated"), 4000);
}

// ---- manager signals ------------------------------------------------------

void MainWindow::on_registered(const QString&, bool reassigned) {
  // The ID is read again from the manager rather than from the signal's own argument, which is not
  // used.
  refresh_identity();
  update_tray_status();
  if (reassigned)
    status(tr_text("The server assigned this machine the ID %1")
               .arg(formatted_id(manager_.device_id())),
           6000);
}

void MainWindow::on_server_state(bool online, const QString& message) {
  // The session layer speaks English; its fixed sentences have rows of
  // their own, and a server's free-form reason stays as it came.
  server_label_->setText(tr_text("Rendezvous server: %1").arg(tr_text(message.toStdString())));
  // The connect button can be used only while the server reports online.
  set_text_colour(server_label_, online ? theme::Role::SUCCESS : theme::Role::DANGER);
  connect_button_->setEnabled(online);
}

void MainWindow::on_id_state(const QString& state, const QString& message) {
  // "held" is shown as a warning, "ok" as success, and any other state as danger.
  const theme::Role role = state == QLatin1String("held") ? theme::Role::WARNING
                           : state == QLatin1String("ok") ? theme::Role::SUCCESS
                                                          : theme::Role::DANGER;
  // Only the "ok" state gets the "Rendezvous server:" prefix; other states show their message as
  // it came.
  server_label_->setText(
      state == QLatin1String("ok") ? tr_text("Rendezvous server: %1").arg(message) : message);
  set_text_colour(server_label_, role);
  // The label is recoloured on every report, but the status message and the prompt appear only
  // when the state changes. Repeated "held" reports therefore do not post the same message again.
  if (last_id_state_ == state) return;
  last_id_state_ = state;
  status(message, 15000);
  if (state == QLatin1String("changed")) {
    refresh_identity();
    update_tray_status();
    prompter().warn(this, tr_text("This computer's ID changed"), message);
  }
}

void MainWindow::on_session_failed(const QString& role, const QString& message) {
  // A failed outgoing call clears the pending ID and enables Connect again, so the user can retry;
  // any other role only gets a status message for six seconds.
  if (role == QLatin1String("viewer")) {
    pending_connect_id_.reset();
    connect_status_->setText(message);
    set_text_colour(connect_status_, theme::Role::DANGER);
    connect_button_->setEnabled(true);
  } else {
    status(tr_text("Incoming connection failed: %1").arg(message), 6000);
  }
}

// ---- menu -------------------------------------------------------------------

void MainWindow::change_language(const std::string& code) {
  settings_.set("language", code);
  save_settings(settings_);
  // The language and its text direction are set now, but the prompt tells the user that the change
  // takes effect on the next start.
  i18n::set_language(code);
  i18n::apply_direction(qobject_cast<QGuiApplication*>(QCoreApplication::instance()), code);
  prompter().inform(
      this, tr_text("Language"),
      tr_text("%1 will be used the next time Quelvar starts.").arg(i18n::language_name(code)));
}

void MainWindow::change_theme(const std::string& key) {
  settings_.set("theme", key);
  save_settings(settings_);
  // The theme is applied at once only when a widget application is running; otherwise it is only
  // saved.
  if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance())) theme::apply(app, key);
}

void MainWindow::open_allowed_ids() {
  auto* dialog = new AllowedIdsDialog(settings_, this);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  // When the dialog closes, the Settings tab re-reads its unattended state, so edits made in the
  // dialog show there.
  connect(dialog, &QDialog::finished, settings_tab_, &SettingsTab::refresh_unattended);
  dialog->open();
}

void MainWindow::open_two_factor() {
  // The warning appears only while somebody is connected, because they could see the setup key on
  // this screen.
  if (!host_visitors().empty()) {
    // The question keeps events running, so the window may be destroyed before it returns; self is
    // checked before anything else is touched.
    QPointer<MainWindow> self(this);
    const bool yes = prompter().ask(
        this, tr_text("Two-factor authentication"),
        tr_text("Somebody is connected to this computer right now and can see this screen.\n\n"
                "The setup key and QR code are the second factor itself. Showing them now "
                "would let them generate your codes.\n\nOpen it anyway?"),
        Prompter::Tone::warning);
    if (!self || !yes) return;
  }
  auto* dialog = new TwoFactorDialog(settings_, manager_.device_id(), this);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  connect(dialog, &QDialog::finished, settings_tab_, &SettingsTab::refresh_unattended);
  dialog->open();
}

void MainWindow::show_about() {
  auto* dialog = new AboutDialog(*updates_, this);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->open();
}

void MainWindow::resizeEvent(QResizeEvent* event) {
  QMainWindow::resizeEvent(event);
  // Below STACK_BELOW_WIDTH the two sides are stacked one above the other. The early return keeps
  // a size the user dragged to during ordinary resizes, and the sizes are reset only when the
  // orientation flips.
  const Qt::Orientation wanted = width() < STACK_BELOW_WIDTH ? Qt::Vertical : Qt::Horizontal;
  if (splitter_->orientation() == wanted) return;
  splitter_->setOrientation(wanted);
  const int total = wanted == Qt::Vertical ? splitter_->height() : splitter_->width();
  // The space is split into equal halves: 601 pixels gives 300 and 300. The max keeps each size at
  // least 1 when the splitter has no extent yet.
  const int half = std::max(1, total / 2);
  splitter_->setSizes({half, half});
}

}  // namespace qvr::ui
