// The viewer window's tool bars and what their controls do: the stream's
// monitor, rate and quality, the resolution menu, control, the whiteboard,
// camera and microphone.
#include "qvr/ui/viewerwindow.h"

#include <QAction>
#include <QColorDialog>
#include <QComboBox>
#include <QGuiApplication>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QScreen>
#include <QSignalBlocker>
#include <QSlider>
#include <QStatusBar>
#include <QToolBar>
#include <QToolButton>
#include <QWindow>

#include <algorithm>
#include <chrono>
#include <exception>
#include <thread>

#include "qvr/base/config.h"
#include "qvr/base/i18n.h"
#include "qvr/ui/dialogs.h"
#include "qvr/ui/prompter.h"
#include "qvr/ui/remotescreen.h"
#include "qvr/ui/viewerport.h"
#include "qvr/ui/widgets.h"

namespace qvr::ui {
namespace {

// The rates offered in the FPS box, in this order; a saved rate not in the list falls back to the
// first entry.
constexpr int FPS_CHOICES[] = {5, 10, 15, 20, 25, 30, 45, 60};
// Only the first 24 modes, in the order the host lists them, go into the resolution menu.
constexpr int MAX_MODES_SHOWN = 24;

// These texts go through tr_text wherever they are used. set_notice and clear_notice compare the
// translated notice, so a set and its clear must use the same constant.
const char* const CONTROL_TIP = "Send mouse and keyboard to the remote machine";
const char* const VIEW_ONLY_TIP =
    "The remote machine is not accepting mouse and keyboard input (it was shared as view-only, "
    "or \"Allow control\" is off there).";
const char* const VIEW_ONLY_NOTICE = "View only - the remote machine refused control";
const char* const BOARD_NOTICE = "Whiteboard - remote control paused";
// Features whose other half is not built yet keep their control, disabled.
const char* const NOT_YET_TIP = "Not available in this version of Quelvar yet";
const char* const NO_RESOLUTION_TIP =
    "The remote machine does not allow changing its screen resolution.";

// Pads the text with one blank on each side so toolbar captions do not touch their neighbours.
QLabel* toolbar_label(const QString& text) { return new QLabel(QStringLiteral(" %1 ").arg(text)); }

// Makes an action owned by the given parent and gives it the object name passed in.
QAction* named_action(QObject* parent, const QString& text, const char* name) {
  auto* action = new QAction(text, parent);
  action->setObjectName(QLatin1String(name));
  return action;
}


}  // namespace

// Builds two bars: the session bar holds view and stream settings, and the features bar holds what
// the session can do. Each action is made a child of the window, not of its bar.
void ViewerWindow::build_toolbar() {
  QToolBar* bar = addToolBar(tr_text("Session"));
  session_bar_ = bar;
  bar->setObjectName(QStringLiteral("Session"));
  bar->setMovable(false);
  fit_ = named_action(this, tr_text("Fit"), "fit");
  fit_->setCheckable(true);
  fit_->setChecked(true);
  fit_->setToolTip(tr_text("Fit to window"));
  // Fit starts checked, and each toggle is passed straight to the screen.
  connect(fit_, &QAction::toggled, screen_, &RemoteScreen::set_fit_to_window);
  bar->addAction(fit_);

  control_ = named_action(this, tr_text("Control"), "control");
  control_->setCheckable(true);
  // Control starts checked; on_host_info unchecks and disables it when the host refuses input.
  control_->setChecked(true);
  control_->setToolTip(tr_text(CONTROL_TIP));
  connect(control_, &QAction::toggled, this, &ViewerWindow::on_control_toggled);
  bar->addAction(control_);

  full_screen_ = named_action(this, tr_text("Full screen"), "full_screen");
  full_screen_->setCheckable(true);
  full_screen_->setShortcut(QKeySequence(Qt::Key_F11));
  // F11 toggles between full screen and normal.
  connect(full_screen_, &QAction::toggled, this,
          [this](bool on) { on ? showFullScreen() : showNormal(); });
  bar->addAction(full_screen_);
  bar->addSeparator();

  bar->addWidget(toolbar_label(tr_text("Screen:")));
  monitor_box_ = new QComboBox;
  monitor_box_->setObjectName(QStringLiteral("monitor_box"));
  monitor_box_->setMinimumWidth(120);
  monitor_box_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
  // A single entry for monitor 0 stands until the host lists its monitors in on_host_info.
  monitor_box_->addItem(screen_choice_label(0), 0);
  // Choosing another monitor asks the port for a whole new stream, not just a quality change.
  connect(monitor_box_, &QComboBox::currentIndexChanged, this, [this] { request_stream(); });
  bar->addWidget(monitor_box_);

  resolution_menu_ = new QMenu(this);
  resolution_ = named_action(this, tr_text("Resolution"), "resolution");
  resolution_->setMenu(resolution_menu_);
  // Enabled by the host's announcement: nothing is asked of a host that has
  // not yet said whether it lets its resolution be changed.
  resolution_->setEnabled(false);
  bar->addAction(resolution_);
  // InstantPopup makes a click open the mode menu at once, instead of first triggering the action.
  if (auto* button = qobject_cast<QToolButton*>(bar->widgetForAction(resolution_)))
    button->setPopupMode(QToolButton::InstantPopup);
  // An empty list and no reason leave only the two fixed entries, "Match my screen" and "Restore".
  rebuild_resolution_menu({});
  bar->addSeparator();

  bar->addWidget(toolbar_label(tr_text("Quality")));
  quality_ = new QSlider(Qt::Horizontal);
  quality_->setObjectName(QStringLiteral("quality_slider"));
  // Quality runs from 20 to 95. The saved value, 70 by default, is set before the signals are
  // connected, so loading it sends nothing.
  quality_->setRange(20, 95);
  quality_->setFixedWidth(90);
  quality_->setValue(static_cast<int>(settings_.get_int("quality", 70)));
  // A drag is sent once, when the handle is let go; keys, the wheel and
  // clicks on the groove change the value without a drag and are sent at once.
  connect(quality_, &QSlider::sliderReleased, this, &ViewerWindow::send_quality);
  // While the handle is held isSliderDown is true and the change is skipped; the release sends the
  // final value through sliderReleased.
  connect(quality_, &QSlider::valueChanged, this, [this] {
    if (!quality_->isSliderDown()) send_quality();
  });
  bar->addWidget(quality_);

  bar->addWidget(new QLabel(QStringLiteral("  FPS ")));
  fps_box_ = new QComboBox;
  fps_box_->setObjectName(QStringLiteral("fps_box"));
  const int fps_setting = static_cast<int>(settings_.get_int("fps", DEFAULT_FPS));
  for (int fps : FPS_CHOICES) fps_box_->addItem(QString::number(fps), fps);
  // findText gives -1 for a saved rate that is not offered, which clamps to index 0. A saved 12,
  // for example, shows as 5.
  fps_box_->setCurrentIndex(std::max(0, fps_box_->findText(QString::number(fps_setting))));
  // A rate change goes through send_quality, keeping the current stream.
  connect(fps_box_, &QComboBox::currentIndexChanged, this, &ViewerWindow::send_quality);
  bar->addWidget(fps_box_);

  // The session's features go on a second bar that moves to a row of its
  // own when both do not fit, so nothing hides behind an overflow button.
  bar = addToolBar(tr_text("Session features"));
  bar->setObjectName(QStringLiteral("Session features"));
  bar->setMovable(false);
  features_bar_ = bar;

  camera_ = named_action(this, tr_text("Camera"), "camera");
  camera_->setCheckable(true);
  // Camera and Mic start disabled with the "not yet" tip; on_host_info enables each when the host
  // reports that it can.
  camera_->setEnabled(false);
  camera_->setToolTip(tr_text(NOT_YET_TIP));
  connect(camera_, &QAction::toggled, this, &ViewerWindow::on_camera_toggled);
  bar->addAction(camera_);

  files_ = named_action(this, tr_text("Files Transfer"), "files");
  files_->setToolTip(tr_text("Browse both machines and copy files in either direction"));
  connect(files_, &QAction::triggered, this, &ViewerWindow::open_file_transfer);
  bar->addAction(files_);

  mic_ = named_action(this, tr_text("Mic"), "mic");
  mic_->setCheckable(true);
  mic_->setEnabled(false);
  mic_->setToolTip(tr_text(NOT_YET_TIP));
  // Checking Mic asks the port for audio, and unchecking stops it; on_audio_info unchecks it when
  // the host reports an error.
  connect(mic_, &QAction::toggled, this, [this](bool on) {
    if (on)
      port_->request_audio();
    else
      port_->stop_audio();
  });
  bar->addAction(mic_);
  bar->addSeparator();

  whiteboard_ = named_action(this, tr_text("Whiteboard"), "whiteboard");
  whiteboard_->setCheckable(true);
  whiteboard_->setShortcut(QKeySequence(QStringLiteral("Ctrl+W")));
  whiteboard_->setToolTip(tr_text("Draw over the remote screen - both sides see it (Ctrl+W)"));
  connect(whiteboard_, &QAction::toggled, this, &ViewerWindow::on_whiteboard_toggled);
  bar->addAction(whiteboard_);
  bar->addSeparator();

  auto* more = new QToolButton;
  more->setObjectName(QStringLiteral("more"));
  // The "More" button holds Security and Ctrl+Alt+Del in a menu that opens on click.
  more->setText(tr_text("More") + QStringLiteral(" ▾"));
  more->setPopupMode(QToolButton::InstantPopup);
  auto* more_menu = new QMenu(more);
  security_ = named_action(this, tr_text("Security"), "security");
  connect(security_, &QAction::triggered, this, &ViewerWindow::open_session_info);
  more_menu->addAction(security_);
  QAction* cad = named_action(this, QStringLiteral("Ctrl+Alt+Del"), "ctrl_alt_del");
  connect(cad, &QAction::triggered, this, &ViewerWindow::send_ctrl_alt_del);
  more_menu->addAction(cad);
  more->setMenu(more_menu);
  bar->addWidget(more);
  bar->addSeparator();

  disconnect_ = named_action(this, tr_text("Disconnect"), "disconnect");
  // Disconnect goes through confirm_disconnect rather than ending the session at once.
  connect(disconnect_, &QAction::triggered, this, &ViewerWindow::confirm_disconnect);
  bar->addAction(disconnect_);
  if (QWidget* button = bar->widgetForAction(disconnect_))
    button->setObjectName(QStringLiteral("Danger"));
}

void ViewerWindow::arrange_toolbars() {
  // A break goes in only while both bars are too wide for the window, and comes out once they fit.
  // For example, hints of 700 and 400 in a 1000-pixel window give a break, and widening the window
  // to 1200 removes it. Each call changes only a state that differs, so repeated calls are
  // harmless.
  const bool fits = session_bar_->sizeHint().width() + features_bar_->sizeHint().width() <= width();
  const bool broken = toolBarBreak(features_bar_);
  if (!fits && !broken) insertToolBarBreak(features_bar_);
  if (fits && broken) removeToolBarBreak(features_bar_);
}

void ViewerWindow::build_whiteboard_toolbar() {
  // The break puts the whiteboard bar on its own row below the session bars.
  addToolBarBreak();
  board_bar_ = addToolBar(tr_text("Whiteboard"));
  board_bar_->setObjectName(QStringLiteral("Whiteboard"));
  board_bar_->setMovable(false);

  board_bar_->addWidget(toolbar_label(tr_text("Draw:")));
  tool_box_ = new QComboBox;
  tool_box_->setObjectName(QStringLiteral("tool_box"));
  // Each entry pairs the caption that is shown with the tool name stored as item data; set_tool
  // receives the stored name, not the caption.
  const std::pair<const char*, const char*> tools[] = {
      {"Pen", "pen"},        {"Highlighter", "highlighter"}, {"Arrow", "arrow"}, {"Line", "line"},
      {"Rectangle", "rect"}, {"Ellipse", "ellipse"},         {"Text", "text"}};
  for (const auto& [label, name] : tools) tool_box_->addItem(tr_text(label), QLatin1String(name));
  connect(tool_box_, &QComboBox::currentIndexChanged, this,
          [this] { screen_->set_tool(tool_box_->currentData().toString()); });
  board_bar_->addWidget(tool_box_);

  colour_ = named_action(this, tr_text("Colour"), "colour");
  connect(colour_, &QAction::triggered, this, &ViewerWindow::choose_colour);
  board_bar_->addAction(colour_);

  board_bar_->addWidget(toolbar_label(tr_text("Thickness")));
  thickness_ = new QSlider(Qt::Horizontal);
  thickness_->setObjectName(QStringLiteral("thickness"));
  thickness_->setRange(1, 40);
  // The thickness of 5 is set before the connection, so set_pen_size is not called for it.
  thickness_->setValue(5);
  thickness_->setFixedWidth(110);
  connect(thickness_, &QSlider::valueChanged, this,
          [this](int value) { screen_->set_pen_size(value); });
  board_bar_->addWidget(thickness_);
  board_bar_->addSeparator();

  undo_ = named_action(this, tr_text("Undo"), "undo");
  // Ctrl+Z undo and Clear only ask the port; they do not touch the screen directly.
  undo_->setShortcut(QKeySequence(QStringLiteral("Ctrl+Z")));
  connect(undo_, &QAction::triggered, this, [this] { port_->wb_undo(); });
  board_bar_->addAction(undo_);
  clear_ = named_action(this, tr_text("Clear"), "clear");
  connect(clear_, &QAction::triggered, this, [this] { port_->wb_clear(); });
  board_bar_->addAction(clear_);
  board_bar_->addSeparator();

  board_hint_ = new QLabel(QStringLiteral("  ") + tr_text("Both machines see what you draw."));
  board_bar_->addWidget(board_hint_);

  // A QAction is not a QWidget, so each object is disabled through the cast that fits it. All five
  // stay disabled until set_board_open enables them.
  for (QObject* control :
       std::initializer_list<QObject*>{tool_box_, colour_, thickness_, undo_, clear_}) {
    if (auto* widget = qobject_cast<QWidget*>(control)) widget->setEnabled(false);
    if (auto* action = qobject_cast<QAction*>(control)) action->setEnabled(false);
  }
  board_bar_->hide();
}


// The screen's logical size times the pixel ratio, with a floor of 640 x 480. For example, 800x600
// at ratio 1.5 gives 1200x900, and 400x300 at ratio 1 gives 640x480.
QSize ViewerWindow::preferred_scale() const {
  const double ratio = devicePixelRatioF();
  return {std::max(640, static_cast<int>(screen_->width() * ratio)),
          std::max(480, static_cast<int>(screen_->height() * ratio))};
}

int ViewerWindow::fps_value() const {
  // An empty box gives invalid data, and then DEFAULT_FPS is used.
  const QVariant data = fps_box_->currentData();
  return data.isValid() ? data.toInt() : DEFAULT_FPS;
}

void ViewerWindow::request_stream() {
  const QVariant monitor = monitor_box_->currentData();
  // The size sent is recorded in scale_sent_, both here and in send_quality.
  scale_sent_ = preferred_scale();
  // A monitor box without data asks for monitor 0. The codec comes from settings, "auto" when none
  // is saved.
  port_->request_stream(monitor.isValid() ? monitor.toInt() : 0, fps_value(), quality_->value(),
                        scale_sent_,
                        QString::fromStdString(settings_.get_string("codec", "auto")));
}

void ViewerWindow::send_quality() {
  scale_sent_ = preferred_scale();
  port_->set_quality(fps_value(), quality_->value(), scale_sent_);
}

void ViewerWindow::on_host_info(const QVariantMap& info) {
  // The host announces again after every permission change: the choices
  // made here since (monitor, Control unchecked) stay as they are.
  {
    // The blocker keeps the rebuild from firing currentIndexChanged, so refilling the box does not
    // request a new stream.
    const QSignalBlocker block(monitor_box_);
    const QVariant selected = monitor_box_->currentData();
    monitor_box_->clear();
    for (const QVariant& entry : info.value(QStringLiteral("monitors")).toList()) {
      const QVariantMap monitor = entry.toMap();
      const int index = monitor.value(QStringLiteral("index")).toInt();
      monitor_box_->addItem(
          screen_choice_label(index, monitor.value(QStringLiteral("width")).toInt(),
                              monitor.value(QStringLiteral("height")).toInt()),
          index);
    }
    if (monitor_box_->count() == 0) monitor_box_->addItem(screen_choice_label(0), 0);
    // The earlier monitor is chosen again when its index is still listed; otherwise the box stays
    // on its first entry.
    const int again = selected.isValid() ? monitor_box_->findData(selected) : -1;
    if (again >= 0) monitor_box_->setCurrentIndex(again);
  }

  // After the session has ended, resolution stays disabled whatever the host says.
  const bool can_resolution =
      info.value(QStringLiteral("can_resolution")).toBool() && !ended_;
  resolution_->setEnabled(can_resolution);
  resolution_->setToolTip(can_resolution              ? QString()
                          : resolution_reason_.isEmpty() ? tr_text(NO_RESOLUTION_TIP)
                                                         : resolution_reason_);

  if (info.value(QStringLiteral("can_input")).toBool()) {
    control_->setEnabled(true);
    control_->setToolTip(tr_text(CONTROL_TIP));
    clear_notice(tr_text(VIEW_ONLY_NOTICE));
  } else {
    // It is unchecked before being disabled, so the toggled signal runs apply_control and stops
    // input. When input is allowed again, Control is enabled but its checked state is left as it
    // was.
    control_->setChecked(false);
    control_->setEnabled(false);
    control_->setToolTip(tr_text(VIEW_ONLY_TIP));
    set_notice(tr_text(VIEW_ONLY_NOTICE));
  }

  const bool can_camera = info.value(QStringLiteral("can_camera")).toBool();
  camera_->setEnabled(can_camera);
  camera_->setToolTip(can_camera ? tr_text("Show the host's webcam in a small preview")
                                 : tr_text(NOT_YET_TIP));
  const bool can_audio = info.value(QStringLiteral("can_audio")).toBool();
  mic_->setEnabled(can_audio);
  mic_->setToolTip(can_audio ? tr_text("Play the host's microphone") : tr_text(NOT_YET_TIP));

  // Every announcement asks for the mode list again, so the resolution menu follows the host's
  // latest permissions.
  port_->request_modes();
}

void ViewerWindow::on_stats(const QVariantMap& stats) {
  // For example, rtt_ms 23.6 shows as "RTT 24 ms". The measured rate is formatted with no
  // decimals, so 29.6 shows as 30.
  status_stats_->setText(QStringLiteral("%1  |  RTT %2 ms  |  down %3/s  up %4/s  |  %5 fps")
                             .arg(stats.value(QStringLiteral("path")).toString())
                             .arg(qRound(stats.value(QStringLiteral("rtt_ms")).toDouble()))
                             .arg(human_size(stats.value(QStringLiteral("down_bps")).toDouble()),
                                  human_size(stats.value(QStringLiteral("up_bps")).toDouble()))
                             .arg(port_->measured_fps(), 0, 'f', 0));
}

// -- Resolution ---------------------------------------------------------------

void ViewerWindow::rebuild_resolution_menu(const QVariantList& modes, const QString& reason) {
  // Clearing first means each call rebuilds the whole menu: the two fixed entries, then the reason
  // or the modes.
  resolution_menu_->clear();
  resolution_menu_->addAction(tr_text("Match my screen"), this, &ViewerWindow::match_my_screen);
  resolution_menu_->addAction(tr_text("Restore the original resolution"), this, [this] {
    if (ended_) return;
    restore_asked_ = true;
    port_->restore_resolution();
  });
  if (modes.isEmpty()) {
    if (reason.isEmpty()) return;
    resolution_menu_->addSeparator();
    // The host's own words, as a line that does nothing: "&" is no mnemonic.
    QAction* why = resolution_menu_->addAction(QString(reason).replace(
        QLatin1Char('&'), QLatin1String("&&")));
    why->setObjectName(QStringLiteral("resolution_reason"));
    why->setEnabled(false);
    return;
  }
  resolution_menu_->addSeparator();
  int shown = 0;
  for (const QVariant& entry : modes) {
    if (shown == MAX_MODES_SHOWN) break;
    const QVariantMap mode = entry.toMap();
    const int width = mode.value(QStringLiteral("width")).toInt();
    const int height = mode.value(QStringLiteral("height")).toInt();
    // Each action keeps its own width and height. It clears restore_asked_, so a success counts as
    // a change to undo at the end.
    ++shown;
    resolution_menu_->addAction(QStringLiteral("%1 x %2").arg(width).arg(height), this,
                                [this, width, height] {
                                  if (ended_) return;
                                  restore_asked_ = false;
                                  port_->match_resolution(width, height);
                                });
  }
}

void ViewerWindow::match_my_screen() {
  // The screen the window is on, or the primary screen when the window has no handle yet.
  QScreen* screen = windowHandle() != nullptr ? windowHandle()->screen() : nullptr;
  if (screen == nullptr) screen = QGuiApplication::primaryScreen();
  if (screen == nullptr || ended_) return;
  restore_asked_ = false;
  const double ratio = screen->devicePixelRatio();
  const QRect geometry = screen->geometry();
  // The host receives physical pixels: 1536x864 at ratio 1.25 asks for 1920x1080.
  port_->match_resolution(qRound(geometry.width() * ratio), qRound(geometry.height() * ratio));
}

void ViewerWindow::on_resolution_result(const QVariantMap& message) {
  if (message.value(QStringLiteral("ok")).toBool()) {
    // A restore that worked leaves nothing to ask about at the end.
    resolution_changed_ = !restore_asked_;
    const QVariantMap current = message.value(QStringLiteral("current")).toMap();
    statusBar()->showMessage(tr_text("Remote resolution is now %1x%2")
                                 .arg(current.value(QStringLiteral("width")).toInt())
                                 .arg(current.value(QStringLiteral("height")).toInt()),
                             5000);
    return;
  }
  QString text = message.value(QStringLiteral("message")).toString();
  // An empty failure message is replaced, so the box never opens blank.
  if (text.isEmpty()) text = tr_text("unknown error");
  // It goes through warn_from_peer, so a second failure while the box is open opens no second box.
  warn_from_peer(tr_text("Resolution change failed"), text);
}

// -- Control and whiteboard ---------------------------------------------------

void ViewerWindow::on_control_toggled(bool) { apply_control(); }

void ViewerWindow::apply_control() {
  const bool on = control_->isChecked();
  // The screen's input follows the checked state, even when the action is disabled.
  screen_->set_control_enabled(on);
  // The board keeps its cross until it closes, whatever Control says.
  if (!screen_->draw_mode()) screen_->setCursor(on ? Qt::ArrowCursor : Qt::ForbiddenCursor);
}

void ViewerWindow::on_whiteboard_toggled(bool on) {
  if (on) {
    const QVariantMap info = port_->peer_info();
    // Empty peer info lets the board open; only info that is known and lacks can_whiteboard blocks
    // it.
    if (!info.isEmpty() && !info.value(QStringLiteral("can_whiteboard")).toBool()) {
      prompter().warn(
          this, tr_text("The remote machine cannot show the whiteboard"),
          tr_text("This machine is running a version of Quelvar without the shared whiteboard, "
                  "so it will ignore whatever you draw - you would see your strokes here but "
                  "nothing would appear on its screen.\n\nInstall the current version on that "
                  "machine as well to use the whiteboard."));
      // The blocker lets the action be unchecked without running this handler a second time.
      const QSignalBlocker block(whiteboard_);
      whiteboard_->setChecked(false);
      return;
    }
  }
  // The local board opens before the peer is told. When it closes, apply_control puts back the
  // cursor that Control calls for.
  set_board_open(on);
  port_->wb_set_open(on);
  if (on) {
    screen_->setCursor(Qt::CrossCursor);
    set_notice(tr_text(BOARD_NOTICE));
  } else {
    apply_control();
    clear_notice(tr_text(BOARD_NOTICE));
  }
  screen_->update();
}

void ViewerWindow::set_board_open(bool open) {
  // Opening lets go of every key and button the remote holds for us.
  screen_->set_draw_mode(open);
  board_bar_->setVisible(open);
  tool_box_->setEnabled(open);
  thickness_->setEnabled(open);
  colour_->setEnabled(open);
  undo_->setEnabled(open);
  clear_->setEnabled(open);
}

// A state from the peer that differs from the action is applied through setChecked. That runs
// on_whiteboard_toggled, with its checks and its wb_set_open, just like a local click.
void ViewerWindow::on_whiteboard_state(bool open) {
  if (open != whiteboard_->isChecked())
    whiteboard_->setChecked(open);
  else
    board_bar_->setVisible(open);
  screen_->update();
}

void ViewerWindow::choose_colour() {
  QPointer<ViewerWindow> self(this);
  // getColor is modal. A cancel gives an invalid colour, and a deleted window turns self null;
  // either way nothing changes.
  const QColor colour =
      QColorDialog::getColor(QColor(screen_->colour()), this, tr_text("Whiteboard colour"));
  if (!self || !colour.isValid()) return;
  // The colour is stored as "#rrggbb", without alpha.
  screen_->set_colour(colour.name(QColor::HexRgb));
}

// -- Camera and microphone ----------------------------------------------------

void ViewerWindow::on_camera_toggled(bool on) {
  if (on) {
    port_->request_camera();
    // The old picture is dropped, and "connecting..." shows until the first frame arrives.
    camera_preview_->setPixmap(QPixmap());
    camera_preview_->setText(tr_text("connecting..."));
    place_camera_preview();
    camera_preview_->show();
    camera_preview_->raise();
  } else {
    port_->stop_camera();
    camera_preview_->hide();
  }
}

void ViewerWindow::on_camera_frame(const QImage& frame) {
  // Frames that arrive after Camera is unchecked, and null images, are ignored.
  if (!camera_->isChecked() || frame.isNull()) return;
  // Each frame is scaled to the label's current size, keeping its aspect ratio.
  camera_preview_->setPixmap(QPixmap::fromImage(frame).scaled(
      camera_preview_->size(), Qt::KeepAspectRatio, Qt::SmoothTransformation));
}

void ViewerWindow::place_camera_preview() {
  // The preview sits 16 pixels in from the screen's bottom-right corner. A 1000x700 screen with a
  // 240x180 preview places it at (744, 504).
  camera_preview_->move(screen_->width() - camera_preview_->width() - 16,
                        screen_->height() - camera_preview_->height() - 16);
}

// A host answers what was asked: an error about a camera or microphone that
// is not on is ignored, and switching it off first means a flood of errors
// opens one box, not one inside the other.
void ViewerWindow::on_camera_info(const QVariantMap& info) {
  if (!camera_->isChecked() || !info.contains(QStringLiteral("error"))) return;
  // Unchecking runs on_camera_toggled, which also tells the port to stop the camera, before the
  // warning opens.
  camera_->setChecked(false);
  camera_preview_->hide();
  warn_from_peer(tr_text("Camera unavailable"), info.value(QStringLiteral("error")));
}

void ViewerWindow::on_audio_info(const QVariantMap& info) {
  if (!mic_->isChecked() || !info.contains(QStringLiteral("error"))) return;
  // Unchecking runs the Mic toggle, which stops the audio, before the box opens.
  mic_->setChecked(false);
  warn_from_peer(tr_text("Microphone unavailable"), info.value(QStringLiteral("error")));
}

void ViewerWindow::warn_from_peer(const QString& title, const QVariant& text) {
  // Never a box inside another one the peer caused: each is a nested event
  // loop, and a peer that keeps sending would nest them until the stack ends.
  if (peer_box_open_) return;
  peer_box_open_ = true;
  QPointer<ViewerWindow> self(this);
  prompter().warn(this, title, as_plain_text(text.toString()));
  // The flag is reset only if the window survived the box; the text shown is always flattened to
  // one line first.
  if (self) peer_box_open_ = false;
}

}  // namespace qvr::ui
