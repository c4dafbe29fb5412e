// The shared whiteboard laid over the monitor this machine shares: a
// translucent surface on top of everything, transparent to the mouse until
// the person here switches Draw on, and a small bar with the tools.
#pragma once

#include <QPointer>
#include <QRect>
#include <QWidget>

#include <array>
#include <functional>
#include <optional>

#include "qvr/base/json.h"

class QComboBox;
class QPushButton;
class QSlider;

namespace qvr::ui {

class HostVisitor;

class WhiteboardSurface : public QWidget {
  Q_OBJECT

 public:
  using OpFinished = std::function<void(const Json& op)>;

  WhiteboardSurface(HostVisitor* visitor, const QRect& rect);

  // Draw on: the surface takes the mouse; off: every click goes through.
  void set_draw_enabled(bool on);
  bool draw_enabled() const { return drawing_; }
  void set_tool(const QString& tool) { tool_ = tool; }
  void set_color(const QString& color) { color_ = color; }
  void set_pen_size(int size) { pen_size_ = size; }
  QString tool() const { return tool_; }
  QString color() const { return color_; }
  int pen_size() const { return pen_size_; }
  void set_op_finished(OpFinished callback) { op_finished_ = std::move(callback); }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  std::array<double, 2> normalised(const QPointF& pos) const;
  void apply_flags();

  QPointer<HostVisitor> visitor_;
  QString tool_ = QStringLiteral("pen");
  QString color_ = QStringLiteral("#2962ff");
  int pen_size_ = 5;
  bool drawing_ = false;
  std::optional<Json> pending_;
  OpFinished op_finished_;
};

class HostWhiteboardOverlay : public QWidget {
  Q_OBJECT

 public:
  HostWhiteboardOverlay(HostVisitor* visitor, const QRect& monitor);
  ~HostWhiteboardOverlay() override;

  void show_board();
  // Hides and disposes of the surface, then of the bar.
  void shutdown();

  WhiteboardSurface* surface() const { return surface_; }
  QPushButton* draw_button() const { return draw_; }
  QComboBox* tool_box() const { return tools_; }
  QSlider* size_slider() const { return size_; }
  QPushButton* close_button() const { return close_; }

 signals:
  void closed();

 private:
  void choose_colour();
  void close_board();

  QPointer<HostVisitor> visitor_;
  QPointer<WhiteboardSurface> surface_;
  QPushButton* draw_ = nullptr;
  QComboBox* tools_ = nullptr;
  QSlider* size_ = nullptr;
  QPushButton* close_ = nullptr;
};

}  // namespace qvr::ui
