// The viewer's picture of the remote desktop: paints the newest frame scaled
// into the widget, turns local mouse and keys into remote input, and while
// the shared whiteboard is in draw mode turns the mouse into a pen. It knows
// nothing of the session: input leaves as signals, finished whiteboard
// operations through a callback, both wired up by the viewer window.
#pragma once

#include <QImage>
#include <QPointF>
#include <QRect>
#include <QString>
#include <QWidget>

#include <functional>
#include <map>
#include <optional>
#include <set>

#include "qvr/base/json.h"
#include "qvr/media/stagetimes.h"
#include "qvr/platform/keymap.h"

namespace qvr {
class Whiteboard;
}

namespace qvr::ui {

class RemoteScreen : public QWidget {
  Q_OBJECT

 public:
  static constexpr double MOVE_INTERVAL = 1.0 / 60.0;  // seconds between moves sent

  using OpFinished = std::function<void(const Json& op)>;

  explicit RemoteScreen(QWidget* parent = nullptr);
  ~RemoteScreen() override;

  bool fit_to_window() const { return fit_to_window_; }
  void set_fit_to_window(bool fit);

  bool control_enabled() const { return control_enabled_; }
  // Switching control off lets go of everything held on the remote first.
  void set_control_enabled(bool enabled);

  bool draw_mode() const { return draw_mode_; }
  // Drawing takes the mouse and keys away from the remote: held ones are let go.
  void set_draw_mode(bool on);

  // The session's board; it must outlive the screen or be replaced first.
  void set_board(Whiteboard* board);
  void set_tool(const QString& tool) { tool_ = tool; }
  void set_colour(const QString& colour) { colour_ = colour; }
  void set_pen_size(double size) { pen_size_ = size; }
  QString tool() const { return tool_; }
  QString colour() const { return colour_; }
  double pen_size() const { return pen_size_; }
  void set_op_finished(OpFinished callback) { op_finished_ = std::move(callback); }

  // Where the picture is painted, in widget pixels; empty without a picture.
  QRect target_rect() const;
  // The position as fractions of the picture, or nothing outside it.
  std::optional<QPointF> map_to_remote(const QPointF& pos) const;

  // Sends the release of every key and button this screen has pressed on
  // the remote and not yet let go.
  void release_held();

  // The frame shown, still sharing the buffer set_frame was given.
  const QImage& frame() const { return frame_; }

  QSize sizeHint() const override;

 public slots:
  // The newest decoded frame (BGR888). Kept as it is, sharing the caller's
  // buffer, until the next one replaces it; the caller must not write into a
  // buffer it has handed over. Only `changed` (in the frame's pixels) is
  // painted again when the frame has the last one's size; empty: all of it.
  void set_frame(const QImage& frame, const QRect& changed = QRect());

 signals:
  // action "move", "down", "up" or "wheel"; x, y fractions 0 to 1 of the picture.
  void mouse_event(const QString& action, double x, double y, const QString& button, int delta,
                   bool horizontal);
  // Windows virtual-key code, set-1 scan code (0xE0xx when extended), text typed.
  void key_event(int vk, int scan, bool down, const QString& text);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void keyReleaseEvent(QKeyEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  bool focusNextPrevChild(bool next) override;
  bool event(QEvent* event) override;

 private:
  bool forwarding() const { return control_enabled_ && !draw_mode_; }
  void press(QMouseEvent* event);
  void draw_press(const QPointF& pos);
  void draw_move(const QPointF& pos);
  void draw_release();
  void finish_op(const Json& op);
  // Whether the key belongs to the viewer (full screen, whiteboard).
  static bool is_viewer_key(const QKeyEvent* event);

  QImage frame_;
  // When the newest frame arrived, until it is painted.
  std::optional<StageTimes::Clock::time_point> frame_arrived_;
  enum PaintStage { TO_PAINT, PAINT };
  StageTimes paint_times_{"to paint", "paint"};
  bool fit_to_window_ = true;
  bool control_enabled_ = true;
  bool draw_mode_ = false;
  std::optional<quint64> last_move_ms_;
  Whiteboard* board_ = nullptr;
  QString tool_ = QStringLiteral("pen");
  QString colour_;
  double pen_size_ = 5.0;
  std::optional<Json> pending_;
  OpFinished op_finished_;

  // What the remote holds down because of us: keys by the local key that
  // pressed them (so the release repeats the press's codes even when Num Lock
  // or a modifier changed the key's meaning meanwhile), buttons by name.
  std::map<quint32, WireKey> held_keys_;
  std::set<QString> held_buttons_;
  QPointF last_sent_{0.5, 0.5};
};

}  // namespace qvr::ui
