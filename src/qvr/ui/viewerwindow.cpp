#include "qvr/ui/viewerwindow.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QResizeEvent>
#include <QStatusBar>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <chrono>
#include <exception>
#include <thread>

#include "qvr/base/config.h"
#include "qvr/base/i18n.h"
#include "qvr/base/identity.h"
#include "qvr/base/log.h"
#include "qvr/ui/paths.h"
#include "qvr/ui/prompter.h"
#include "qvr/ui/remotescreen.h"
#include "qvr/ui/theme.h"
#include "qvr/ui/viewerport.h"
#include "qvr/ui/viewerport_session.h"
#include "qvr/ui/widgets.h"


namespace qvr::ui {
namespace {

const Logger logger("qvr.ui.viewer");

// Long enough for a restore request to leave before the session closes.
constexpr std::chrono::milliseconds RESTORE_GRACE{500};

// Quiet time after the last resize before the host is asked for the new size.
constexpr int RESCALE_DELAY_MS = 250;

}  // namespace


QString restore_question_title() { return tr_text("Restore the remote resolution?"); }

QString restore_question_text() {
  return tr_text("This session changed the remote screen resolution.") + QLatin1Char('\n') +
         tr_text("Restore it before disconnecting?");
}

QString as_plain_text(const QString& text) {
  QString flat = text.simplified();
  if (flat.size() > MAX_PEER_TEXT) flat = flat.left(MAX_PEER_TEXT) + QStringLiteral("...");
  return flat;
}

ViewerWindow::ViewerWindow(ViewerPort* port, Settings& settings, QWidget* parent)
    : QMainWindow(parent), port_(port), settings_(settings), peer_id_(port->peer_id()) {
  port_->setParent(this);
  // A top-level window even when the main window is its parent.
  setWindowFlag(Qt::Window);
  setWindowTitle(QStringLiteral("Quelvar - %1")
                     .arg(QString::fromStdString(format_id(peer_id_.toStdString()))));
  resize(1280, 800);
  if (auto icon = icon_path()) setWindowIcon(QIcon(*icon));

  screen_ = new RemoteScreen;
  screen_->setObjectName(QStringLiteral("remote_screen"));
  connect(screen_, &RemoteScreen::mouse_event, this,
          [this](const QString& action, double x, double y, const QString& button, int delta,
                 bool horizontal) {
            if (!ended_) port_->send_mouse(action, x, y, button, delta, horizontal);
          });
  connect(screen_, &RemoteScreen::key_event, this,
          [this](int vk, int scan, bool down, const QString& text) {
            // A key with a code of its own is typed by that code; the text
            // rides along only for characters no key produces.
            if (!ended_) port_->send_key(vk, scan, down, vk == 0 ? text : QString());
          });
  screen_->installEventFilter(this);

  camera_preview_ = new QLabel(screen_);
  camera_preview_->setObjectName(QStringLiteral("camera_preview"));
  camera_preview_->setFixedSize(220, 165);
  camera_preview_->setAlignment(Qt::AlignCenter);
  camera_preview_->setTextFormat(Qt::PlainText);
  camera_preview_->hide();

  transfers_ = new QWidget;
  transfers_->setObjectName(QStringLiteral("transfers"));
  transfers_list_ = new QVBoxLayout(transfers_);
  transfers_list_->setContentsMargins(8, 4, 8, 4);
  transfers_->hide();

  auto* central = new QWidget;
  auto* layout = new QVBoxLayout(central);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(screen_, 1);
  layout->addWidget(transfers_, 0);
  setCentralWidget(central);

  screen_->set_board(port_->whiteboard());
  screen_->set_op_finished([this](const Json& op) { port_->wb_add_op(op); });

  build_toolbar();
  build_whiteboard_toolbar();
  build_status_bar();
  apply_theme_colours();
  arrange_toolbars();
  connect_port();
  replay_state();
  setAcceptDrops(true);
  // Typing goes to the remote from the start, not to the first box of the toolbar.
  screen_->setFocus();

  // Dragging a window edge resizes it many times a second; the host is asked
  // for the new size once the drag has paused.
  rescale_ = new QTimer(this);
  rescale_->setSingleShot(true);
  rescale_->setInterval(RESCALE_DELAY_MS);
  connect(rescale_, &QTimer::timeout, this, [this] {
    if (!ended_ && preferred_scale() != scale_sent_) send_quality();
  });

  // After the main window has shown us, so the scale asked for is the real one.
  QTimer::singleShot(0, this, [this] { request_stream(); });
}

ViewerWindow::~ViewerWindow() {
  // The port goes before the screen among our children: the screen's last
  // releases and paints must reach neither it nor its board.
  screen_->disconnect(this);
  screen_->set_board(nullptr);
}

void ViewerWindow::resizeEvent(QResizeEvent* event) {
  QMainWindow::resizeEvent(event);
  arrange_toolbars();
}

void ViewerWindow::apply_theme_colours() {
  using theme::Role;
  // Controls waiting for the host, or for a later version, must not look usable.
  const QString bars = QStringLiteral(
                           "QToolButton:disabled { color: %1; }"
                           "QToolButton#Danger { color: %2; }")
                           .arg(theme::color(Role::TEXT_DIM), theme::color(Role::DANGER));
  session_bar_->setStyleSheet(bars);
  features_bar_->setStyleSheet(bars);
  camera_preview_->setStyleSheet(
      QStringLiteral("background: %1; border: 2px solid %2; border-radius: 6px;")
          .arg(theme::color(Role::SURFACE), theme::color(Role::ACCENT)));
  board_hint_->setStyleSheet(QStringLiteral("color: %1;").arg(theme::color(Role::TEXT_DIM)));
  status_notice_->setStyleSheet(QStringLiteral("color: %1;").arg(theme::color(Role::WARNING)));
}

void ViewerWindow::changeEvent(QEvent* event) {
  QMainWindow::changeEvent(event);
  // A theme switched while the window is open brings new colours.
  if (event->type() == QEvent::StyleChange && !restyling_) {
    restyling_ = true;
    apply_theme_colours();
    restyling_ = false;
  }
}

void ViewerWindow::build_status_bar() {
  auto* holder = new QWidget;
  auto* row = new QHBoxLayout(holder);
  row->setContentsMargins(0, 0, 0, 0);
  status_left_ = plain_label(tr_text("Connecting..."));
  status_left_->setObjectName(QStringLiteral("status_left"));
  status_notice_ = plain_label(QString());
  status_notice_->setObjectName(QStringLiteral("status_notice"));
  // Set apart from the figures that follow it.
  status_notice_->setContentsMargins(0, 0, 16, 0);
  status_stats_ = plain_label(QString());
  status_stats_->setObjectName(QStringLiteral("status_stats"));
  row->addWidget(status_left_, 1);
  row->addWidget(status_notice_);
  row->addWidget(status_stats_);
  // Added as an ordinary widget: temporary messages cover it while shown.
  statusBar()->addWidget(holder, 1);
}

void ViewerWindow::connect_port() {
  connect(port_, &ViewerPort::frame_ready, this, [this](const QImage& frame, const QRect& changed) {
    last_frame_ = frame;
    screen_->set_frame(frame, changed);
  });
  connect(port_, &ViewerPort::stream_info, this, &ViewerWindow::on_stream_info);
  connect(port_, &ViewerPort::host_info, this, &ViewerWindow::on_host_info);
  connect(port_, &ViewerPort::modes_received, this, [this](const QVariantMap& message) {
    resolution_reason_ = as_plain_text(message.value(QStringLiteral("reason")).toString());
    if (!resolution_->isEnabled() && !resolution_reason_.isEmpty())
      resolution_->setToolTip(resolution_reason_);
    rebuild_resolution_menu(message.value(QStringLiteral("modes")).toList(), resolution_reason_);
  });
  connect(port_, &ViewerPort::resolution_result, this, &ViewerWindow::on_resolution_result);
  connect(port_, &ViewerPort::stats, this, &ViewerWindow::on_stats);
  connect(port_, &ViewerPort::disconnected, this, &ViewerWindow::on_disconnected);
  connect(port_, &ViewerPort::file_offer, this, &ViewerWindow::on_file_offer);
  connect(port_, &ViewerPort::file_auto_accepted, this, &ViewerWindow::on_file_auto_accepted);
  connect(port_, &ViewerPort::file_progress, this, &ViewerWindow::on_file_progress);
  connect(port_, &ViewerPort::file_finished, this, &ViewerWindow::on_file_finished);
  connect(port_, &ViewerPort::camera_frame_ready, this, &ViewerWindow::on_camera_frame);
  connect(port_, &ViewerPort::camera_info, this, &ViewerWindow::on_camera_info);
  connect(port_, &ViewerPort::audio_info, this, &ViewerWindow::on_audio_info);
  connect(port_, &ViewerPort::totp_required, this, [this] { ask_totp(QString()); });
  connect(port_, &ViewerPort::totp_result, this, &ViewerWindow::on_totp_result);
  connect(port_, &ViewerPort::peer_identity, this, &ViewerWindow::on_peer_identity);
  connect(port_, &ViewerPort::print_job_incoming, this, &ViewerWindow::on_print_job);
  connect(port_, &ViewerPort::whiteboard_changed, screen_, qOverload<>(&QWidget::update));
  connect(port_, &ViewerPort::whiteboard_state, this, &ViewerWindow::on_whiteboard_state);
  // The board belongs to the session; the screen must not paint it after.
  connect(port_, &ViewerPort::session_gone, this, [this] { screen_->set_board(nullptr); });
}

void ViewerWindow::replay_state() {
  // The session ran before the window existed and kept what it was told.
  const QVariantMap info = port_->peer_info();
  if (!info.isEmpty()) on_host_info(info);
  const QVariantMap remote = port_->remote();
  if (remote.contains(QStringLiteral("error"))) {
    // Its warning waits until the window is there to carry it.
    QTimer::singleShot(0, this, [this, remote] { on_stream_info(remote); });
  } else if (!remote.isEmpty()) {
    on_stream_info(remote);
  }
  if (port_->awaiting_totp()) {
    QTimer::singleShot(0, this, [this] {
      if (port_->awaiting_totp()) ask_totp(QString());
    });
  }
  const QString state = port_->identity_state();
  if (state == QLatin1String("changed") || state == QLatin1String("invalid") ||
      state == QLatin1String("unidentified")) {
    QTimer::singleShot(0, this, [this, state] {
      on_peer_identity(state, port_->peer_fingerprint(), port_->stored_fingerprint());
    });
  }
}

// -- Stream -------------------------------------------------------------------
bool ViewerWindow::eventFilter(QObject* watched, QEvent* event) {
  if (watched == screen_ && event->type() == QEvent::Resize) {
    place_camera_preview();
    if (!scale_sent_.isEmpty()) rescale_->start();
  }
  return QMainWindow::eventFilter(watched, event);
}

// -- Keys and leaving ---------------------------------------------------------

void ViewerWindow::send_ctrl_alt_del() {
  if (ended_) return;
  for (int vk : {17, 18, 46}) port_->send_key(vk, 0, true, QString());
  for (int vk : {46, 18, 17}) port_->send_key(vk, 0, false, QString());
  statusBar()->showMessage(tr_text("Sent Ctrl+Alt+Del."), 6000);
}

void ViewerWindow::confirm_disconnect() {
  QPointer<ViewerWindow> self(this);
  const bool yes = prompter().ask(this, tr_text("Disconnect?"), tr_text("End this session?"));
  if (self && yes) close();
}

void ViewerWindow::set_notice(const QString& text) { status_notice_->setText(text); }

void ViewerWindow::clear_notice(const QString& prefix) {
  if (status_notice_->text().startsWith(prefix)) status_notice_->clear();
}

void ViewerWindow::closeEvent(QCloseEvent* event) {
  if (closed_) {
    event->accept();
    return;
  }
  // A second close while the first still asks its question waits for it.
  if (closing_) {
    event->ignore();
    return;
  }
  closing_ = true;
  // While the session can still carry them: nothing stays held on the host.
  screen_->release_held();
  if (resolution_changed_ && port_->is_live()) {
    QPointer<ViewerWindow> self(this);
    const bool restore = prompter().ask(this, restore_question_title(), restore_question_text(),
                                        Prompter::Tone::question, true);
    if (!self) return;
    // The session may have ended while the question was open.
    if (restore && port_->is_live()) {
      port_->restore_resolution();
      std::this_thread::sleep_for(RESTORE_GRACE);
    }
  }
  try {
    port_->close(QStringLiteral("the viewer closed the session"));
  } catch (...) {
    logger.exception(Level::warning, std::current_exception(), "closing the session failed");
  }
  closed_ = true;
  emit closed();
  event->accept();
}

ViewerWindow* open_viewer_window(ViewerSession* session, Settings& settings, QWidget* parent) {
  auto* window = new ViewerWindow(new SessionViewerPort(session), settings, parent);
  window->setAttribute(Qt::WA_DeleteOnClose);
  window->show();
  return window;
}

}  // namespace qvr::ui
