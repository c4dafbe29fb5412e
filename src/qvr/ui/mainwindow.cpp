#include "qvr/ui/mainwindow.h"

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QSplitter>
#include <QStatusBar>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

#include "qvr/clipboardsync.h"
#include "qvr/config.h"
#include "qvr/i18n.h"
#include "qvr/identity.h"
#include "qvr/log.h"
#include "qvr/ui/hostrows.h"
#include "qvr/ui/mainwindow_parts.h"
#include "qvr/ui/mainwindow_placeholder.h"
#include "qvr/ui/mainwindow_ports.h"
#include "qvr/ui/paths.h"
#include "qvr/ui/prompter.h"
#include "qvr/ui/theme.h"
#include "qvr/ui/widgets.h"

namespace qvr::ui {
namespace {

const Logger logger("qvr.ui.main");

constexpr const char* NO_ID = "--- --- ---";
constexpr const char* NO_PASSWORD = "----------";

QString formatted(const QString& id) { return QString::fromStdString(format_id(id.toStdString())); }

QGroupBox* group(const QString& title) { return new QGroupBox(title); }

}  // namespace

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

  build_menu();
  tabs_ = new QTabWidget;
  tabs_->addTab(build_connect_tab(), tr_text("Connect"));
  settings_tab_ = new SettingsTab(
      settings_, manager_, [this] { return host_visitors(); }, options_.probe);
  connect(settings_tab_, &SettingsTab::status_message, this, &MainWindow::status);
  tabs_->addTab(settings_tab_, tr_text("Settings"));
  setCentralWidget(tabs_);
  statusBar()->showMessage(tr_text("Starting..."));
  build_tray();

  if (options_.clipboard) {
    clipboard_ = new ClipboardBridge(settings_, this);
    connect(clipboard_, &ClipboardBridge::outgoing, this, &MainWindow::broadcast_clipboard);
    clipboard_->start();
  }

  connect(&manager_, &DeskManager::registered, this, &MainWindow::on_registered);
  connect(&manager_, &DeskManager::server_state, this, &MainWindow::on_server_state);
  connect(&manager_, &DeskManager::id_state, this, &MainWindow::on_id_state);
  connect(&manager_, &DeskManager::incoming_request, this, &MainWindow::on_incoming);
  connect(&manager_, &DeskManager::incoming_withdrawn, this, &MainWindow::on_incoming_withdrawn);
  connect(&manager_, &DeskManager::outgoing_state, this, &MainWindow::on_outgoing);
  connect(&manager_, &DeskManager::host_started, this, &MainWindow::on_host_started);
  connect(&manager_, &DeskManager::viewer_started, this, &MainWindow::on_viewer_started);
  connect(&manager_, &DeskManager::session_failed, this, &MainWindow::on_session_failed);
  refresh_identity();
}

MainWindow::~MainWindow() {
  // Dialogs still open answer nothing once the window is gone.
  for (auto& [sid, dialog] : incoming_)
    if (dialog) dialog->disconnect(this);
  // Visitors that are our children go after our members; their end must not
  // reach a window already taken apart.
  for (auto& [visitor, row] : hosts_)
    if (visitor) visitor->disconnect(this);
  if (clipboard_) clipboard_->stop();
}

// ---- building -------------------------------------------------------------

void MainWindow::build_menu() {
  auto* bar = new QToolBar(QStringLiteral("Menu"));
  bar->setObjectName(QStringLiteral("MenuBar"));
  bar->setMovable(false);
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
  auto* language_group = new QActionGroup(languages);
  const std::string language = settings_.get_string("language", "en");
  for (const i18n::Language& entry : i18n::languages()) {
    QAction* action = languages->addAction(QString::fromUtf8(entry.name));
    action->setCheckable(true);
    action->setChecked(language == entry.code);
    language_group->addAction(action);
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
  button->setMenu(menu);
  bar->addWidget(button);
  addToolBar(bar);
}

QWidget* MainWindow::build_connect_tab() {
  auto* page = new QWidget;
  auto* layout = new QVBoxLayout(page);
  splitter_ = new QSplitter(Qt::Horizontal);
  splitter_->addWidget(build_this_desk());
  splitter_->addWidget(build_remote_desk());
  splitter_->setChildrenCollapsible(false);
  splitter_->setSizes({460, 460});
  layout->addWidget(splitter_, 1);
  layout->addWidget(build_sessions_box(), 0);
  auto* scroll = new QScrollArea;
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->setWidget(page);
  return scroll;
}

QWidget* MainWindow::build_this_desk() {
  auto* box = group(tr_text("This desk"));
  auto* layout = new QVBoxLayout(box);
  layout->addWidget(paragraph(tr_text("Give these two to the person who should connect:"), false));
  layout->addSpacing(6);

  layout->addWidget(bold_label(tr_text("Your ID")));
  auto* id_row = new QHBoxLayout;
  id_value_ = new BigValue(QString::fromLatin1(NO_ID), 25);
  id_value_->setObjectName(QStringLiteral("IdValue"));
  id_value_->set_colour(theme::Role::ACCENT);
  auto* copy_id = new QPushButton(tr_text("Copy"));
  connect(copy_id, &QPushButton::clicked, this, [this] { copy_text(manager_.device_id()); });
  id_row->addWidget(id_value_, 1);
  id_row->addWidget(copy_id);
  layout->addLayout(id_row);

  layout->addSpacing(10);
  layout->addWidget(bold_label(tr_text("Password for this session")));
  auto* password_row = new QHBoxLayout;
  password_value_ = new BigValue(QString::fromLatin1(NO_PASSWORD), 20);
  password_value_->setObjectName(QStringLiteral("PasswordValue"));
  auto* copy_password = new QPushButton(tr_text("Copy"));
  connect(copy_password, &QPushButton::clicked, this,
          [this] { copy_text(QString::fromStdString(settings_.get_string("session_password"))); });
  auto* renew = new QPushButton(tr_text("New"));
  renew->setToolTip(QStringLiteral("Generate a new password. Existing sessions keep working."));
  connect(renew, &QPushButton::clicked, this, &MainWindow::new_password);
  password_row->addWidget(password_value_, 1);
  password_row->addWidget(copy_password);
  password_row->addWidget(renew);
  layout->addLayout(password_row);

  layout->addSpacing(12);
  server_label_ = paragraph(tr_text("Rendezvous server: connecting..."));
  layout->addWidget(server_label_);
  layout->addWidget(paragraph(
      tr_text("The password never reaches the server. It is proven directly between the two "
              "machines during the encrypted handshake.")));
  layout->addStretch(1);
  return box;
}

QWidget* MainWindow::build_remote_desk() {
  auto* box = group(tr_text("Remote desk"));
  auto* layout = new QVBoxLayout(box);
  layout->addWidget(paragraph(tr_text("Enter the ID of the machine you want to work on:"), false));
  id_field_ = new QLineEdit;
  id_field_->setObjectName(QStringLiteral("RemoteId"));
  id_field_->setPlaceholderText(QStringLiteral("123 456 789"));
  id_field_->setStyleSheet(
      QStringLiteral("font-family: %1; font-size: 18pt;").arg(QLatin1String(MONO)));
  layout->addWidget(id_field_);
  layout->addWidget(new QLabel(tr_text("Password:")));
  password_field_ = new QLineEdit;
  password_field_->setObjectName(QStringLiteral("RemotePassword"));
  password_field_->setEchoMode(QLineEdit::Password);
  password_field_->setPlaceholderText(tr_text("the password shown on that machine"));
  add_password_reveal(password_field_);
  connect(password_field_, &QLineEdit::returnPressed, this, &MainWindow::place_call);
  layout->addWidget(password_field_);
  connect_button_ = new QPushButton(tr_text("Connect"));
  connect_button_->setObjectName(QStringLiteral("Primary"));
  connect_button_->setMinimumHeight(38);
  // Nothing can be called before the server says it is there.
  connect_button_->setEnabled(false);
  connect(connect_button_, &QPushButton::clicked, this, &MainWindow::place_call);
  layout->addWidget(connect_button_);
  connect_status_ = paragraph(QString(), true);
  connect_status_->setObjectName(QStringLiteral("ConnectStatus"));
  layout->addWidget(connect_status_);
  layout->addStretch(1);
  return box;
}

QWidget* MainWindow::build_sessions_box() {
  auto* box = group(tr_text("Active sessions"));
  box->setMinimumHeight(120);
  sessions_layout_ = new QVBoxLayout(box);
  no_one_ = paragraph(tr_text("No one is connected right now."));
  sessions_layout_->addWidget(no_one_);
  return box;
}

void MainWindow::build_tray() {
  tray_ = new QSystemTrayIcon(windowIcon(), this);
  tray_->setToolTip(QString::fromLatin1(APP_NAME));
  auto* menu = new QMenu(this);
  connect(menu->addAction(QStringLiteral("Open Quelvar")), &QAction::triggered, this,
          &MainWindow::bring_forward);
  menu->addSeparator();
  tray_status_ = menu->addAction(QStringLiteral("No one is connected"));
  tray_status_->setEnabled(false);
  menu->addSeparator();
  connect(menu->addAction(QStringLiteral("Quit")), &QAction::triggered, this, &MainWindow::quit);
  tray_->setContextMenu(menu);
  connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason why) {
    if (why == QSystemTrayIcon::Trigger || why == QSystemTrayIcon::DoubleClick) bring_forward();
  });
  // Without a tray there is nothing to show, and nothing to come back from.
  if (options_.tray_available.value_or(QSystemTrayIcon::isSystemTrayAvailable())) tray_->show();
}

// ---- small flows ----------------------------------------------------------

bool MainWindow::tray_usable() const {
  return tray_->isVisible() &&
         options_.tray_available.value_or(QSystemTrayIcon::isSystemTrayAvailable());
}

void MainWindow::status(const QString& text, int timeout_ms) {
  statusBar()->showMessage(text, timeout_ms);
}

void MainWindow::refresh_identity() {
  const QString id = manager_.device_id();
  id_value_->setText(id.isEmpty() ? QString::fromLatin1(NO_ID) : formatted(id));
  const std::string password = settings_.get_string("session_password");
  password_value_->setText(password.empty() ? QString::fromLatin1(NO_PASSWORD)
                                            : QString::fromStdString(password));
}

void MainWindow::copy_text(const QString& text) {
  QGuiApplication::clipboard()->setText(text);
  status(tr_text("Copied"), 2000);
}

void MainWindow::new_password() {
  settings_.set("session_password", generate_password());
  save_settings(settings_);
  refresh_identity();
  status(QStringLiteral("A new password was generated"), 4000);
}

void MainWindow::show_balloon(const QString& title, const QString& text, int ms) {
  if (tray_usable()) tray_->showMessage(title, text, windowIcon(), ms);
  emit balloon_shown(title, text);
}

QString MainWindow::tray_status() const { return tray_status_->text(); }

void MainWindow::update_tray_status() {
  const auto n = host_visitors().size();
  const QString text = n == 0   ? QStringLiteral("No one is connected")
                       : n == 1 ? QStringLiteral("%1 connection active").arg(n)
                                : QStringLiteral("%1 connections active").arg(n);
  tray_status_->setText(text);
  tray_->setToolTip(QStringLiteral("Quelvar — %1 — %2").arg(formatted(manager_.device_id()), text));
}

std::vector<HostVisitor*> MainWindow::host_visitors() const {
  std::vector<HostVisitor*> out;
  for (const auto& [visitor, row] : hosts_)
    if (visitor) out.push_back(visitor);
  return out;
}

std::vector<HostSessionRow*> MainWindow::host_rows() const {
  std::vector<HostSessionRow*> out;
  for (const auto& [visitor, row] : hosts_)
    if (row) out.push_back(row);
  return out;
}

std::vector<QWidget*> MainWindow::viewer_windows() const {
  std::vector<QWidget*> out;
  for (const auto& window : viewers_)
    if (window) out.push_back(window);
  return out;
}

void MainWindow::bring_forward() {
  if (isMinimized())
    showNormal();
  else
    show();
  raise();
  activateWindow();
}

void MainWindow::start_hidden_in_tray() {
  if (tray_usable()) {
    statusBar()->showMessage(tr_text("Starting..."));
    return;
  }
  // Hidden with no tray icon would leave no way back to the window.
  showMinimized();
}

// ---- manager signals ------------------------------------------------------

void MainWindow::on_registered(const QString&, bool reassigned) {
  refresh_identity();
  update_tray_status();
  if (reassigned)
    status(QStringLiteral("The server assigned this machine the ID %1")
               .arg(formatted(manager_.device_id())),
           6000);
}

void MainWindow::on_server_state(bool online, const QString& message) {
  server_label_->setText(QStringLiteral("Rendezvous server: %1").arg(message));
  set_text_colour(server_label_, online ? theme::Role::SUCCESS : theme::Role::DANGER);
  connect_button_->setEnabled(online);
}

void MainWindow::on_id_state(const QString& state, const QString& message) {
  const theme::Role role = state == QLatin1String("held") ? theme::Role::WARNING
                           : state == QLatin1String("ok") ? theme::Role::SUCCESS
                                                          : theme::Role::DANGER;
  server_label_->setText(state == QLatin1String("ok")
                             ? QStringLiteral("Rendezvous server: %1").arg(message)
                             : message);
  set_text_colour(server_label_, role);
  if (last_id_state_ == state) return;
  last_id_state_ = state;
  status(message, 15000);
  if (state == QLatin1String("changed")) {
    refresh_identity();
    update_tray_status();
    prompter().warn(this, tr_text("This computer's ID changed"), message);
  }
}

void MainWindow::place_call() {
  const auto id = normalize_id(id_field_->text().toStdString());
  if (!id) {
    prompter().warn(this, QStringLiteral("Invalid ID"),
                    QStringLiteral("An ID is exactly 9 digits."));
    return;
  }
  const QString password = password_field_->text();
  if (password.isEmpty()) {
    prompter().warn(this, QStringLiteral("Password required"),
                    QStringLiteral("Enter the password shown on the remote machine."));
    return;
  }
  connect_button_->setEnabled(false);
  connect_status_->setText(QStringLiteral("Connecting..."));
  set_text_colour(connect_status_, theme::Role::TEXT_DIM);
  pending_connect_id_ = QString::fromStdString(*id);
  manager_.connect_to(*pending_connect_id_, password);
}

void MainWindow::on_outgoing(const QString& phase, const QString& message) {
  connect_status_->setText(message);
  const bool failed = phase == QLatin1String("failed");
  connect_button_->setEnabled(failed || phase == QLatin1String("connected"));
  set_text_colour(connect_status_, failed ? theme::Role::DANGER : theme::Role::TEXT_DIM);
}

void MainWindow::on_incoming(const QString& sid, const QString& caller) {
  if (isVisible()) {
    raise();
    activateWindow();
  }
  // Not run in a nested loop of its own: a second call while this one is
  // open gets its own dialog on top, and each answer goes to its own call.
  auto* dialog = new IncomingRequestDialog(caller, this, options_.incoming_timeout_s, 1000,
                                           options_.consent_delay_ms);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowModality(Qt::ApplicationModal);
  incoming_[sid] = dialog;
  connect(dialog, &QDialog::finished, this, [this, sid, dialog](int result) {
    auto it = incoming_.find(sid);
    // A call the caller gave up on is answered by no one.
    if (it == incoming_.end() || it->second != dialog) return;
    incoming_.erase(it);
    if (result == QDialog::Accepted)
      manager_.accept_incoming(sid, dialog->view_only());
    else
      manager_.reject_incoming(sid);
  });
  dialog->show();
  dialog->raise();
  dialog->activateWindow();
}

void MainWindow::on_incoming_withdrawn(const QString& sid) {
  auto it = incoming_.find(sid);
  if (it == incoming_.end()) return;
  QPointer<IncomingRequestDialog> dialog = it->second;
  incoming_.erase(it);
  if (dialog) dialog->reject();
}

void MainWindow::on_session_failed(const QString& role, const QString& message) {
  if (role == QLatin1String("viewer")) {
    pending_connect_id_.reset();
    connect_status_->setText(message);
    set_text_colour(connect_status_, theme::Role::DANGER);
    connect_button_->setEnabled(true);
  } else {
    status(QStringLiteral("Incoming connection failed: %1").arg(message), 6000);
  }
}

// ---- sessions ---------------------------------------------------------------

void MainWindow::on_viewer_started(ViewerCall* call) {
  pending_connect_id_.reset();
  // The window is labelled from its own session: with two calls in flight
  // the last ID typed belongs to whichever was placed last.
  QWidget* window = nullptr;
  if (viewer_factory_ && call->session()) window = viewer_factory_(call->session());
  if (!window) window = new SessionPlaceholderWindow(call);
  window->setAttribute(Qt::WA_DeleteOnClose);
  viewers_.emplace_back(window);
  // A viewer window reports that it closed; one that has no such signal is
  // forgotten when it goes.
  if (window->metaObject()->indexOfSignal("closed()") >= 0)
    connect(window, SIGNAL(closed()), this, SLOT(forget_viewer()));
  connect(window, &QObject::destroyed, this,
          [this] { std::erase_if(viewers_, [](const QPointer<QWidget>& w) { return !w; }); });
  if (clipboard_)
    connect(call, &ViewerCall::clipboard_in, clipboard_, &ClipboardBridge::apply_remote);
  window->setProperty("qvr_viewer_call", QVariant::fromValue(static_cast<QObject*>(call)));
  window->show();
  connect_status_->setText(QStringLiteral("Connected"));
  set_text_colour(connect_status_, theme::Role::TEXT_DIM);
  connect_button_->setEnabled(true);
}

void MainWindow::forget_viewer() {
  QObject* window = sender();
  std::erase_if(viewers_, [window](const QPointer<QWidget>& w) { return !w || w == window; });
}

void MainWindow::on_host_started(HostVisitor* visitor) {
  QPointer<HostVisitor> guard(visitor);
  connect(visitor, &HostVisitor::media_consent_requested, this, [this, guard](const QString& kind) {
    if (guard) on_media_consent(guard, kind);
  });
  // Someone is there to answer from now on.
  visitor->set_consent_available(true);
  if (clipboard_)
    connect(visitor, &HostVisitor::clipboard_in, clipboard_, &ClipboardBridge::apply_remote);
  connect(visitor, &HostVisitor::disconnected, this, [this, guard] { on_host_ended(guard); });
  // The visitor goes with its session, which may be deleted before the
  // queued "disconnected" reaches the visitor; its row must go all the same.
  connect(visitor, &QObject::destroyed, this, [this, visitor] { on_host_ended(visitor); });
  connect(visitor, &HostVisitor::file_offer, this,
          [this, guard](int tid, const QString& name, qint64 size) {
            if (guard) on_file_offer(guard, tid, name, size);
          });
  connect(visitor, &HostVisitor::file_taken, this,
          [this](const QString& name, const QString& folder) {
            status(QStringLiteral("The connected user copied %1 from %2").arg(name, folder), 10000);
          });
  connect(visitor, &HostVisitor::file_auto_accepted, this,
          [this, guard](int tid, const QString& name, qint64 size, const QString& folder) {
            if (!guard) return;
            add_transfer_row(guard, tid, QStringLiteral("Receiving %1 into %2").arg(name, folder),
                             size);
            status(QStringLiteral("Receiving %1 into the shared folder %2").arg(name, folder),
                   8000);
          });
  connect(visitor, &HostVisitor::file_progress, this,
          [this, guard](int tid, qint64 done, qint64 total) {
            if (TransferRow* row = transfer_row(guard, tid)) {
              row->set_total(std::max<qint64>(1, total));
              row->set_progress(done);
            }
          });
  connect(
      visitor, &HostVisitor::file_finished, this,
      [this, guard](int tid, bool ok, const QString& message, const QString&, const QString& path) {
        if (TransferRow* row = transfer_row(guard, tid)) row->finish(ok, message);
        status(QStringLiteral("File %1 %2").arg(message, path), 8000);
      });

  auto* row = new HostSessionRow(visitor);
  sessions_layout_->addWidget(row);
  no_one_->hide();
  hosts_.emplace_back(guard, row);
  update_tray_status();
  if (!isVisible())
    show_balloon(QStringLiteral("Quelvar"), QStringLiteral("Someone connected to this machine."),
                 4000);
  status(QStringLiteral("Someone connected to this machine"), 5000);
}

void MainWindow::on_host_ended(HostVisitor* visitor) {
  // Its transfer rows stay on screen; another session's ids are not theirs.
  std::erase_if(transfers_, [visitor](const auto& entry) { return entry.first.first == visitor; });
  for (auto it = hosts_.begin(); it != hosts_.end();) {
    if (it->first == visitor || !it->first) {
      if (it->second) it->second->deleteLater();
      it = hosts_.erase(it);
    } else {
      ++it;
    }
  }
  no_one_->setVisible(host_visitors().empty());
  update_tray_status();
}

void MainWindow::on_file_offer(HostVisitor* visitor, int transfer_id, const QString& name,
                               qint64 size) {
  // Answered when the person gets to it, without a nested loop, so other
  // questions and calls are not held up behind this one.
  auto* dialog = new FileOfferDialog(name, size, this, options_.consent_delay_ms);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  QPointer<HostVisitor> guard(visitor);
  connect(dialog, &QDialog::finished, this, [this, guard, transfer_id, name, size](int result) {
    if (!guard) return;
    if (result != QDialog::Accepted) {
      guard->reject_file(transfer_id);
      return;
    }
    QPointer<MainWindow> self(this);
    // Cancelling the chooser still accepts, into the default download folder.
    const auto folder = prompter().choose_folder(this, QStringLiteral("Save the incoming file in"));
    if (!self || !guard) return;
    guard->accept_file(transfer_id, folder);
    add_transfer_row(guard, transfer_id, QStringLiteral("Receiving %1").arg(name), size);
  });
  dialog->open();
}

void MainWindow::add_transfer_row(HostVisitor* visitor, int transfer_id, const QString& label,
                                  qint64 total) {
  auto* row = new TransferRow(transfer_id, label, total);
  QPointer<HostVisitor> guard(visitor);
  connect(row, &TransferRow::cancelled, this, [guard](int tid) {
    if (guard) guard->cancel_file(tid);
  });
  sessions_layout_->addWidget(row);
  transfers_[{visitor, transfer_id}] = row;
}

TransferRow* MainWindow::transfer_row(HostVisitor* visitor, int transfer_id) const {
  auto it = transfers_.find({visitor, transfer_id});
  return it == transfers_.end() ? nullptr : it->second.data();
}

std::vector<TransferRow*> MainWindow::transfer_rows() const {
  std::vector<TransferRow*> out;
  for (const auto& [key, row] : transfers_)
    if (row) out.push_back(row);
  return out;
}

void MainWindow::on_media_consent(HostVisitor* visitor, const QString& kind) {
  if (isVisible()) {
    raise();
    activateWindow();
  }
  const QString id = visitor->peer_device_id();
  const QString who = id.isEmpty() ? QStringLiteral("The remote user") : formatted(id);
  QPointer<MainWindow> self(this);
  QPointer<HostVisitor> guard(visitor);
  const bool granted = prompter().ask(
      this, QStringLiteral("Allow the %1?").arg(kind),
      QStringLiteral("%1 is asking to turn on your %2.\n\nThis is separate from letting them see "
                     "your screen. Allow it for this session?")
          .arg(who, kind));
  // The visitor may have left while the question was open.
  if (!self || !guard) return;
  guard->answer_media_consent(granted);
}

void MainWindow::broadcast_clipboard(int kind, const QByteArray& data) {
  std::vector<std::function<void()>> sends;
  for (HostVisitor* host : host_visitors())
    sends.push_back([host, kind, data] { host->send_clipboard(kind, data); });
  for (QWidget* window : viewer_windows())
    if (auto* call =
            qobject_cast<ViewerCall*>(window->property("qvr_viewer_call").value<QObject*>());
        call && !call->is_closed())
      sends.push_back([call, kind, data] { call->send_clipboard(kind, data); });
  if (sends.size() > 1 && !settings_.get_bool("clipboard_multi_session")) {
    if (!clipboard_warned_) {
      clipboard_warned_ = true;
      status(QStringLiteral("Clipboard sharing is paused while %1 connections are open, so it "
                            "cannot go to the wrong one. Enable it in Settings if that is what "
                            "you want.")
                 .arg(sends.size()),
             12000);
    }
    return;
  }
  for (auto& send : sends) send();
}

// ---- menu -------------------------------------------------------------------

void MainWindow::change_language(const std::string& code) {
  settings_.set("language", code);
  save_settings(settings_);
  i18n::set_language(code);
  i18n::apply_direction(qobject_cast<QGuiApplication*>(QCoreApplication::instance()), code);
  prompter().inform(this, tr_text("Language"),
                    QStringLiteral("%1 will be used the next time Quelvar starts.")
                        .arg(i18n::language_name(code)));
}

void MainWindow::change_theme(const std::string& key) {
  settings_.set("theme", key);
  save_settings(settings_);
  if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance())) theme::apply(app, key);
}

// ---- closing ----------------------------------------------------------------

bool MainWindow::confirm_quit() {
  std::size_t live = host_visitors().size() + viewer_windows().size();
  if (live == 0) return true;
  QPointer<MainWindow> self(this);
  const bool yes =
      prompter().ask(this, QStringLiteral("Quit Quelvar"),
                     QStringLiteral("%1 open. Quitting ends %2.")
                         .arg(live == 1 ? QStringLiteral("1 connection is")
                                        : QStringLiteral("%1 connections are").arg(live),
                              live == 1 ? QStringLiteral("it") : QStringLiteral("them")),
                     Prompter::Tone::warning);
  return self && yes;
}

void MainWindow::shut_down() {
  if (shut_down_) return;
  shut_down_ = true;
  if (clipboard_) clipboard_->stop();
  for (QWidget* window : viewer_windows()) window->close();
  for (HostVisitor* host : host_visitors()) host->close(QString::fromLatin1(REASON_HOST_CLOSING));
  manager_.stop();
  tray_->hide();
}

void MainWindow::quit() {
  really_quit_ = true;
  QPointer<MainWindow> self(this);
  if (!confirm_quit()) {
    if (self) really_quit_ = false;
    return;
  }
  shut_down();
  hide();
  emit quit_requested();
}

void MainWindow::closeEvent(QCloseEvent* event) {
  if (shut_down_) {
    event->accept();
    return;
  }
  if (!really_quit_ && tray_usable()) {
    event->ignore();
    hide();
    if (!closed_to_tray_once_) {
      closed_to_tray_once_ = true;
      show_balloon(QStringLiteral("Quelvar is still running"),
                   QStringLiteral("It keeps listening in the background so this machine stays "
                                  "reachable. Right-click the tray icon to reopen the window or "
                                  "quit for real."),
                   6000);
    }
    return;
  }
  event->ignore();
  // Closing without a tray to live on in is quitting.
  quit();
}

void MainWindow::resizeEvent(QResizeEvent* event) {
  QMainWindow::resizeEvent(event);
  const Qt::Orientation wanted = width() < STACK_BELOW_WIDTH ? Qt::Vertical : Qt::Horizontal;
  if (splitter_->orientation() == wanted) return;
  splitter_->setOrientation(wanted);
  const int total = wanted == Qt::Vertical ? splitter_->height() : splitter_->width();
  const int half = std::max(1, total / 2);
  splitter_->setSizes({half, half});
}

}  // namespace qvr::ui
