/*
 * Shows the remote desktop and turns local input into remote input. set_frame stores each decoded
 * frame and schedules a repaint of just the changed area. paintEvent scales the frame into
 * target_rect and overlays the open whiteboard. The mouse and key handlers map positions to
 * fractions of the picture and emit them as signals, but only while forwarding(): control on and
 * draw mode off. In draw mode, press, move and release build a whiteboard op in pending_ and hand
 * it to the callback. held_keys_ and held_buttons_ record every down sent, so a focus loss, hiding
 * or a mode switch can send the matching ups.
 */
#include "qvr/ui/remotescreen.h"

#include <QFocusEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <utility>

#include "qvr/base/i18n.h"
#include "qvr/base/log.h"
#include "qvr/data/whiteboard.h"
#include "qvr/ui/prompter.h"
#include "qvr/ui/theme.h"

namespace qvr::ui {
namespace {

const Logger logger("qvr.ui.screen");

// Any button other than right or middle, back and forward included, is sent as left.
QString button_name(Qt::MouseButton button) {
  switch (button) {
    case Qt::RightButton:
      return QStringLiteral("right");
    case Qt::MiddleButton:
      return QStringLiteral("middle");
    default:
      return QStringLiteral("left");
  }
}

// Milliseconds on a monotonic clock: the event's own time when the platform
// stamped it, else now.
quint64 event_ms(const QInputEvent* event) {
  if (event->timestamp() != 0) return event->timestamp();
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<quint64>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

// The local key a press and its release share.
quint32 key_identity(const QKeyEvent* event) {
  // The scan code is tried first because a press and its release carry the same one. Without it,
  // the high bit keeps Qt key codes apart from scan codes in the same map.
  if (event->nativeScanCode() != 0) return event->nativeScanCode();
  return 0x80000000u | static_cast<quint32>(event->key());
}

LocalKey local_key(const QKeyEvent* event) {
  return LocalKey{event->key(), event->nativeVirtualKey(), event->nativeScanCode(),
                  event->modifiers(), event->text()};
}

Json point_json(const QPointF& p) { return Json::array({p.x(), p.y()}); }

// A missing tool reads as an empty name, which is not a shape.
bool is_shape(const Json& op) {
  const std::string tool = op.value("tool", std::string());
  return std::find(SHAPE_TOOLS.begin(), SHAPE_TOOLS.end(), tool) != SHAPE_TOOLS.end();
}

}  // namespace

RemoteScreen::RemoteScreen(QWidget* parent) : QWidget(parent), colour_(DEFAULT_COLOR) {
  // Strong focus lets keys arrive after a click or Tab; mouse tracking delivers moves with no
  // button held.
  setFocusPolicy(Qt::StrongFocus);
  setMouseTracking(true);
  // paintEvent fills every pixel, so Qt need not clear the background first.
  setAttribute(Qt::WA_OpaquePaintEvent);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  setCursor(Qt::ArrowCursor);
}

RemoteScreen::~RemoteScreen() = default;

void RemoteScreen::set_frame(const QImage& frame, const QRect& changed) {
  // Compared before the assignment, because afterwards both sizes are the same.
  const bool resized = frame.size() != frame_.size();
  frame_ = frame;
  // Only the oldest unpainted frame's arrival is kept, so frames replaced before a paint do not
  // reset the to-paint time.
  if (!frame_arrived_) frame_arrived_ = StageTimes::Clock::now();
  // sizeHint is the frame size, so layouts are told to ask again.
  if (resized) updateGeometry();
  if (resized || changed.isEmpty()) {
    update();
    return;
  }
  // A few changed pixels of a large picture: painting it all again would
  // cost more than decoding them.
  const QRect target = target_rect();
  // Example: a 1920-wide frame shown 960 wide gives sx 0.5, so a change at x 100 and 10 wide
  // repaints from target.x() + 48, 9 pixels wide.
  const double sx = static_cast<double>(target.width()) / std::max(1, frame_.width());
  const double sy = static_cast<double>(target.height()) / std::max(1, frame_.height());
  // A pixel more on each side for the smooth scaling's reach into neighbours.
  update(QRect(target.x() + static_cast<int>(std::floor(changed.x() * sx)) - 2,
               target.y() + static_cast<int>(std::floor(changed.y() * sy)) - 2,
               static_cast<int>(std::ceil(changed.width() * sx)) + 4,
               static_cast<int>(std::ceil(changed.height() * sy)) + 4));
}

QSize RemoteScreen::sizeHint() const {
  return frame_.isNull() ? QWidget::sizeHint() : frame_.size();
}

void RemoteScreen::set_fit_to_window(bool fit) {
  fit_to_window_ = fit;
  update();
}

void RemoteScreen::set_control_enabled(bool enabled) {
  // The ups go out before the flag changes, so the remote is not left holding anything.
  if (!enabled) release_held();
  control_enabled_ = enabled;
}

void RemoteScreen::set_draw_mode(bool on) {
  if (on) release_held();
  draw_mode_ = on;
  // Any half-drawn op is dropped on either switch, so toggling the mode never finishes a stroke.
  pending_.reset();
  update();
}

void RemoteScreen::set_board(Whiteboard* board) {
  board_ = board;
  update();
}

QRect RemoteScreen::target_rect() const {
  if (frame_.isNull()) return {};
  const int pw = frame_.width();
  const int ph = frame_.height();
  // Unfitted, the frame is drawn at its own size from the top left, and whatever lies beyond the
  // widget is cut off.
  if (!fit_to_window_) return QRect(0, 0, pw, ph);
  // One scale that fits both sides keeps the aspect ratio: a 1920x1080 frame in an 800x600 widget
  // scales by 800/1920 to 800x450, placed at y 75.
  const double ratio = std::min(static_cast<double>(width()) / std::max(1, pw),
                                static_cast<double>(height()) / std::max(1, ph));
  const int w = std::max(1, static_cast<int>(pw * ratio));
  const int h = std::max(1, static_cast<int>(ph * ratio));
  return QRect((width() - w) / 2, (height() - h) / 2, w, h);
}

std::optional<QPointF> RemoteScreen::map_to_remote(const QPointF& pos) const {
  const QRect rect = target_rect();
  if (rect.isEmpty()) return std::nullopt;
  const double nx = (pos.x() - rect.x()) / std::max(1, rect.width());
  const double ny = (pos.y() - rect.y()) / std::max(1, rect.height());
  // The bounds are inclusive, so the right and bottom edges map to exactly 1.0.
  if (nx < 0.0 || nx > 1.0 || ny < 0.0 || ny > 1.0) return std::nullopt;
  return QPointF(nx, ny);
}

void RemoteScreen::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), theme::qcolor(theme::Role::BG));
  if (frame_.isNull()) {
    painter.setPen(theme::qcolor(theme::Role::TEXT_DIM));
    painter.drawText(rect(), Qt::AlignCenter, tr_text("Waiting for the first frame..."));
    return;
  }
  const auto paint_start = StageTimes::Clock::now();
  painter.setRenderHint(QPainter::SmoothPixmapTransform, fit_to_window_);
  const QRect target = target_rect();
  painter.drawImage(target, frame_);
  if (board_ != nullptr && board_->is_open()) {
    board_->paint(painter, QRectF(target), pending_ ? &*pending_ : nullptr);
  }
  // Timings count only the first paint after a new frame, because exchange clears the arrival
  // time.
  if (frame_arrived_) {
    paint_times_.add(TO_PAINT, std::chrono::duration<double, std::milli>(
                                   paint_start - *std::exchange(frame_arrived_, std::nullopt))
                                   .count());
    paint_times_.add_since(PAINT, paint_start);
    paint_times_.count_frame();
    if (const std::string report = paint_times_.take_report(); !report.empty()) {
      logger.debug("screen paint stages, mean/p95 over %s", report.c_str());
    }
  }
}

void RemoteScreen::mouseMoveEvent(QMouseEvent* event) {
  if (draw_mode_) {
    draw_move(event->position());
    return;
  }
  if (!control_enabled_) return;
  // Moves in between are dropped, not sent later: the remote pointer only
  // needs to be where the mouse is now, at most 60 times a second.
  const quint64 now = event_ms(event);
  // If the clock went backwards (now below the last send), the move goes through instead of being
  // held back.
  if (last_move_ms_ && now >= *last_move_ms_ &&
      static_cast<double>(now - *last_move_ms_) < MOVE_INTERVAL * 1000.0) {
    return;
  }
  // Set before mapping, so a move outside the picture still uses up the interval while sending
  // nothing.
  last_move_ms_ = now;
  const auto remote = map_to_remote(event->position());
  if (!remote) return;
  // Kept so a later up, from a release or from release_held, is sent at the last position sent.
  last_sent_ = *remote;
  emit mouse_event(QStringLiteral("move"), remote->x(), remote->y(), QStringLiteral("left"), 0,
                   false);
}

void RemoteScreen::mousePressEvent(QMouseEvent* event) {
  if (draw_mode_) {
    setFocus(Qt::MouseFocusReason);
    draw_press(event->position());
    return;
  }
  press(event);
}

// The down is sent again, so the remote sees down, up, down, up and can form its own double click.
void RemoteScreen::mouseDoubleClickEvent(QMouseEvent* event) {
  if (draw_mode_) return;
  press(event);
}

void RemoteScreen::press(QMouseEvent* event) {
  if (!control_enabled_) return;
  setFocus(Qt::MouseFocusReason);
  const auto remote = map_to_remote(event->position());
  // A press outside the picture is not recorded as held, so its release is dropped as well.
  if (!remote) return;
  const QString button = button_name(event->button());
  held_buttons_.insert(button);
  last_sent_ = *remote;
  emit mouse_event(QStringLiteral("down"), remote->x(), remote->y(), button, 0, false);
}

void RemoteScreen::mouseReleaseEvent(QMouseEvent* event) {
  if (draw_mode_) {
    draw_release();
    return;
  }
  const QString button = button_name(event->button());
  // Only what went down comes up; a drag that ends beyond the picture still
  // lets go, at the picture's edge, or the remote would keep the button held.
  if (!control_enabled_ || held_buttons_.erase(button) == 0) return;
  const QRect rect = target_rect();
  if (!rect.isEmpty()) {
    const QPointF p = event->position();
    last_sent_ = QPointF(std::clamp((p.x() - rect.x()) / std::max(1, rect.width()), 0.0, 1.0),
                         std::clamp((p.y() - rect.y()) / std::max(1, rect.height()), 0.0, 1.0));
  }
  emit mouse_event(QStringLiteral("up"), last_sent_.x(), last_sent_.y(), button, 0, false);
}

void RemoteScreen::wheelEvent(QWheelEvent* event) {
  if (!forwarding()) return;
  const auto remote = map_to_remote(event->position());
  if (!remote) return;
  const QPoint delta = event->angleDelta();
  // When both axes move, only the vertical one is sent. delta is Qt's angle in eighths of a
  // degree, usually 120 per notch, and is passed on as it is.
  if (delta.y() != 0) {
    emit mouse_event(QStringLiteral("wheel"), remote->x(), remote->y(), QStringLiteral("left"),
                     delta.y(), false);
  } else if (delta.x() != 0) {
    emit mouse_event(QStringLiteral("wheel"), remote->x(), remote->y(), QStringLiteral("left"),
                     delta.x(), true);
  }
}

bool RemoteScreen::is_viewer_key(const QKeyEvent* event) {
  // F11 always stays with the viewer, whatever the modifiers.
  if (event->key() == Qt::Key_F11) return true;
  if (!event->modifiers().testFlag(Qt::ControlModifier)) return false;
  if (event->key() == Qt::Key_W) return true;
  // Ctrl+W on a layout whose W position carries another letter.
  const auto wire = map_key(local_key(event));
  return wire && wire->vk == 'W';
}

void RemoteScreen::keyPressEvent(QKeyEvent* event) {
  // An ignored key goes on to the parent widgets, where the viewer's own keys are handled.
  if (!forwarding() || is_viewer_key(event)) {
    event->ignore();
    return;
  }
  const auto wire = map_key(local_key(event));
  if (!wire) {
    event->ignore();
    return;
  }
  // Auto-repeat goes on as further downs, as a held key repeats on the remote.
  held_keys_[key_identity(event)] = *wire;
  emit key_event(wire->vk, wire->scan, true, wire->text);
}

void RemoteScreen::keyReleaseEvent(QKeyEvent* event) {
  // X11 pairs every repeated press with a release; the remote gets one
  // release, when the key really comes up.
  if (event->isAutoRepeat()) return;
  const auto held = held_keys_.find(key_identity(event));
  // Keys pressed before this widget had focus, or while nothing was forwarded, were never sent
  // down, so their release is passed on instead.
  if (held == held_keys_.end()) {
    event->ignore();
    return;
  }
  const WireKey wire = held->second;
  held_keys_.erase(held);
  emit key_event(wire.vk, wire.scan, false, QString());
}

void RemoteScreen::release_held() {
  // Taken out first: a slot may switch control or draw mode and come back here.
  auto keys = std::exchange(held_keys_, {});
  auto buttons = std::exchange(held_buttons_, {});
  // Keys are let go first, then buttons, each button at the last position sent.
  for (const auto& [id, wire] : keys) emit key_event(wire.vk, wire.scan, false, QString());
  for (const QString& button : buttons) {
    emit mouse_event(QStringLiteral("up"), last_sent_.x(), last_sent_.y(), button, 0, false);
  }
}

void RemoteScreen::focusOutEvent(QFocusEvent* event) {
  release_held();
  QWidget::focusOutEvent(event);
}

void RemoteScreen::hideEvent(QHideEvent* event) {
  release_held();
  QWidget::hideEvent(event);
}

bool RemoteScreen::focusNextPrevChild(bool) {
  return false;  // Tab and Shift+Tab belong to the remote
}

bool RemoteScreen::event(QEvent* event) {
  // Keys meant for the remote must not fire the window's other shortcuts.
  if (event->type() == QEvent::ShortcutOverride && forwarding()) {
    // ShortcutOverride events are QKeyEvents, so the cast holds for this event type.
    auto* key = static_cast<QKeyEvent*>(event);
    if (!is_viewer_key(key)) {
      // Accepting the override makes Qt deliver the key to this widget as a normal key press
      // instead of firing a shortcut.
      event->accept();
      return true;
    }
  }
  return QWidget::event(event);
}

void RemoteScreen::draw_press(const QPointF& pos) {
  const auto point = map_to_remote(pos);
  if (!point) return;
  if (tool_ == QLatin1String("text")) {
    // The text prompt runs a nested event loop in which this widget may be destroyed, so the guard
    // is checked before any member is touched.
    QPointer<RemoteScreen> self(this);
    const auto text = prompter().get_text(this, tr_text("Add text"), tr_text("Text to place:"));
    if (!self || !text) return;
    const QString trimmed = text->trimmed();
    if (trimmed.isEmpty()) return;
    // A text op finishes at once and never becomes pending_, so move and release have nothing to
    // do for it.
    finish_op(new_op("text", colour_.toStdString(), pen_size_, {{point->x(), point->y()}},
                     trimmed.toStdString()));
    return;
  }
  // A stroke or shape starts with its first point; it is only previewed until release.
  pending_ =
      new_op(tool_.toStdString(), colour_.toStdString(), pen_size_, {{point->x(), point->y()}});
}

void RemoteScreen::draw_move(const QPointF& pos) {
  if (!pending_) return;
  const auto point = map_to_remote(pos);
  // Points outside the picture are dropped, not clamped to its edge.
  if (!point) return;
  Json& points = (*pending_)["points"];
  if (is_shape(*pending_)) {
    // A shape keeps only its start and the current point, so dragging reshapes it.
    points = Json::array({points.front(), point_json(*point)});
  } else if (points.size() < MAX_POINTS_PER_OP) {
    points.push_back(point_json(*point));
  }
  update();
}

void RemoteScreen::draw_release() {
  if (!pending_) return;
  // pending_ is emptied before finish_op, so the callback never sees a half-finished op still
  // pending.
  Json op = std::move(*pending_);
  pending_.reset();
  // A shape released without moving has a single point and is thrown away; a single-point pen
  // stroke is still finished.
  if (is_shape(op) && op["points"].size() < 2) {
    update();
    return;
  }
  finish_op(op);
}

void RemoteScreen::finish_op(const Json& op) {
  // Without a callback the op is dropped, and the repaint still clears the preview.
  if (op_finished_) op_finished_(op);
  update();
}

}  // namespace qvr::ui
