/*
 * Lays a frameless, always-on-top surface over one monitor and turns the mouse presses, drags and
 * releases there into op objects, while a separate bar of buttons drives it. The surface asks the
 * visitor for its whiteboard on every paint and draws the unfinished op on top of it. Finished ops
 * leave through the op_finished callback, which the bar routes to the visitor's wb_add_op. The
 * visitor's whiteboard_changed signal repaints the surface. The surface has no Qt parent, so the
 * bar disposes of it in its destructor or in shutdown.
 */
#include "qvr/ui/whiteboardoverlay.h"

#include <QColorDialog>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QSlider>

#include <algorithm>

#include "qvr/base/i18n.h"
#include "qvr/data/whiteboard.h"
#include "qvr/ui/mainwindow_ports.h"
#include "qvr/ui/prompter.h"

namespace qvr::ui {
namespace {

constexpr Qt::WindowFlags OVERLAY_FLAGS =
    Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::Tool;

struct ToolChoice {
  const char* label;
  const char* tool;
};
// Labels are translated for the combo box, while the second string is stored as item data and
// becomes the op's tool; pen comes first, matching the surface's default tool_.
constexpr ToolChoice TOOL_CHOICES[] = {
    {"Pen", "pen"},   {"Highlighter", "highlighter"}, {"Arrow", "arrow"}, {"Line", "line"},
    {"Rectangle", "rect"}, {"Ellipse", "ellipse"},   {"Text", "text"},
};

// An op with no tool key yields an empty string and so never counts as a shape.
bool is_shape(const Json& op) {
  const std::string tool = op.value("tool", "");
  return std::find(SHAPE_TOOLS.begin(), SHAPE_TOOLS.end(), tool) != SHAPE_TOOLS.end();
}

}  // namespace

// With no parent the surface is a top-level window of its own, separate from the bar, covering the
// rectangle it is given.
WhiteboardSurface::WhiteboardSurface(HostVisitor* visitor, const QRect& rect)
    : QWidget(nullptr), visitor_(visitor) {
  setAttribute(Qt::WA_TranslucentBackground);
  setAttribute(Qt::WA_ShowWithoutActivating);
  // Closing the window must not delete it, because its lifetime is handled by
  // HostWhiteboardOverlay.
  setAttribute(Qt::WA_DeleteOnClose, false);
  setGeometry(rect);
  apply_flags();
}

// The platform reads the input-transparency flag only when the native
// window is made, so the flags are set anew and the window shown again.
void WhiteboardSurface::apply_flags() {
  // Read before the flags change, because setWindowFlags hides the widget and it would otherwise
  // stay hidden.
  const bool visible = isVisible();
  // Only the window flag: the widget attribute of the same name would make
  // Qt add the flag back whenever the native window is made.
  setWindowFlags(drawing_ ? OVERLAY_FLAGS : OVERLAY_FLAGS | Qt::WindowTransparentForInput);
  setCursor(drawing_ ? Qt::CrossCursor : Qt::ArrowCursor);
  if (visible) show();
}

void WhiteboardSurface::set_draw_enabled(bool on) {
  // Returning when nothing changes avoids recreating the native window for no reason.
  if (on == drawing_) return;
  drawing_ = on;
  // Switching off drops any unfinished stroke, so it is neither painted nor finished later.
  if (!on) pending_.reset();
  apply_flags();
  update();
}

std::array<double, 2> WhiteboardSurface::normalised(const QPointF& pos) const {
  // The max with 1 keeps a zero-sized widget from dividing by zero; with a width of 1200, x = 300
  // gives 0.25, and a drag past the edge clamps to 1.0.
  const double w = std::max(1, width());
  const double h = std::max(1, height());
  return {std::clamp(pos.x() / w, 0.0, 1.0), std::clamp(pos.y() / h, 0.0, 1.0)};
}

void WhiteboardSurface::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // A faint tint with alpha 18 shows that the surface is taking the mouse.
  if (drawing_) painter.fillRect(rect(), QColor(0, 0, 0, 18));
  if (!visitor_) return;
  if (Whiteboard* board = visitor_->whiteboard())
    board->paint(painter, QRectF(rect()), pending_ ? &*pending_ : nullptr);
}

void WhiteboardSurface::mousePressEvent(QMouseEvent* event) {
  // Ignoring the event passes the click on instead of consuming it.
  if (!drawing_ || event->button() != Qt::LeftButton) return event->ignore();
  const auto point = normalised(event->position());
  if (tool_ == QLatin1String("text")) {
    // The text prompt runs its own event loop, during which the surface may be deleted; self is
    // checked afterwards for that.
    QPointer<WhiteboardSurface> self(this);
    const auto text = prompter().get_text(this, tr_text("Add text"), tr_text("Text to place:"));
    // A cancelled prompt or text made only of whitespace adds nothing.
    if (!self || !text || text->trimmed().isEmpty()) return;
    if (op_finished_)
      op_finished_(new_op("text", color_.toStdString(), pen_size_, {point},
                          text->trimmed().toStdString()));
    return;
  }
  // Every other tool starts a pending op from the press point and waits for movement.
  pending_ = new_op(tool_.toStdString(), color_.toStdString(), pen_size_, {point});
  update();
}

void WhiteboardSurface::mouseMoveEvent(QMouseEvent* event) {
  if (!drawing_ || !pending_) return event->ignore();
  const auto point = normalised(event->position());
  Json& points = (*pending_)["points"];
  const Json p = Json::array({point[0], point[1]});
  // A shape keeps exactly two points, the start and the latest, so three moves still leave only
  // the start and the last move; freehand points are appended until MAX_POINTS_PER_OP, and later
  // moves are dropped.
  if (is_shape(*pending_))
    points = Json::array({points.front(), p});
  else if (points.size() < MAX_POINTS_PER_OP)
    points.push_back(p);
  update();
}

void WhiteboardSurface::mouseReleaseEvent(QMouseEvent* event) {
  if (!drawing_ || !pending_) return event->ignore();
  // The op is moved out and pending_ cleared before the callback runs, so the finished op is not
  // painted twice.
  Json op = std::move(*pending_);
  pending_.reset();
  // A click without movement draws no shape; a pen makes a dot.
  if (!(is_shape(op) && op["points"].size() < 2) && op_finished_) op_finished_(op);
  update();
}

HostWhiteboardOverlay::HostWhiteboardOverlay(HostVisitor* visitor, const QRect& monitor)
    : QWidget(nullptr), visitor_(visitor) {
  setWindowFlags(OVERLAY_FLAGS);
  setAttribute(Qt::WA_ShowWithoutActivating);
  setWindowTitle(tr_text("Whiteboard"));
  surface_ = new WhiteboardSurface(visitor, monitor);
  // visitor_ is a QPointer, so an op finished after the visitor is gone is dropped.
  surface_->set_op_finished([this](const Json& op) {
    if (visitor_) visitor_->wb_add_op(op);
  });

  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(10, 6, 10, 6);
  layout->setSpacing(8);
  layout->addWidget(new QLabel(tr_text("Whiteboard")));
  draw_ = new QPushButton(tr_text("Draw"));
  draw_->setCheckable(true);
  draw_->setToolTip(
      tr_text("While this is off the board is visible but clicks go through to your desktop"));
  // raise keeps the bar above the surface, whose native window was just recreated by the flag
  // change.
  connect(draw_, &QPushButton::toggled, this, [this](bool on) {
    if (surface_) surface_->set_draw_enabled(on);
    raise();
  });
  layout->addWidget(draw_);
  tools_ = new QComboBox;
  for (const ToolChoice& c : TOOL_CHOICES)
    tools_->addItem(tr_text(c.label), QString::fromLatin1(c.tool));
  // An index of -1, as when the combo box is emptied, leaves the tool unchanged.
  connect(tools_, &QComboBox::currentIndexChanged, this, [this](int index) {
    if (surface_ && index >= 0) surface_->set_tool(tools_->itemData(index).toString());
  });
  layout->addWidget(tools_);
  auto* colour = new QPushButton(tr_text("Colour"));
  connect(colour, &QPushButton::clicked, this, &HostWhiteboardOverlay::choose_colour);
  layout->addWidget(colour);
  size_ = new QSlider(Qt::Horizontal);
  // The starting value of 5 matches the surface's default pen_size_.
  size_->setRange(1, 40);
  size_->setValue(5);
  size_->setFixedWidth(80);
  connect(size_, &QSlider::valueChanged, this, [this](int v) {
    if (surface_) surface_->set_pen_size(v);
  });
  layout->addWidget(size_);
  auto* undo = new QPushButton(tr_text("Undo"));
  connect(undo, &QPushButton::clicked, this, [this] {
    if (visitor_) visitor_->wb_undo();
  });
  layout->addWidget(undo);
  auto* clear = new QPushButton(tr_text("Clear"));
  connect(clear, &QPushButton::clicked, this, [this] {
    if (visitor_) visitor_->wb_clear();
  });
  layout->addWidget(clear);
  close_ = new QPushButton(tr_text("Close"));
  close_->setObjectName(QStringLiteral("Danger"));
  connect(close_, &QPushButton::clicked, this, &HostWhiteboardOverlay::close_board);
  layout->addWidget(close_);

  adjustSize();
  // Centred horizontally, 24 px below the monitor's top edge: on a 1920-wide monitor at x 0, a
  // 600-wide bar lands at x 660.
  move(monitor.left() + (monitor.width() - width()) / 2, monitor.top() + 24);
  // The receiver is the surface, so the connection ends when the surface is destroyed.
  if (visitor)
    connect(visitor, &HostVisitor::whiteboard_changed, surface_.data(),
            qOverload<>(&QWidget::update));
}

// data() is null once the surface is gone, for example after shutdown's deleteLater has run, and
// deleting null does nothing.
HostWhiteboardOverlay::~HostWhiteboardOverlay() { delete surface_.data(); }

void HostWhiteboardOverlay::show_board() {
  if (surface_) surface_->show();
  show();
  raise();
}

void HostWhiteboardOverlay::shutdown() {
  if (surface_) {
    surface_->hide();
    surface_->deleteLater();
  }
  hide();
  // Deletion is deferred, so a call from the bar's own Close click handler does not destroy
  // objects still in use on the stack.
  deleteLater();
}

void HostWhiteboardOverlay::choose_colour() {
  if (!surface_) return;
  // The colour dialog is modal, and the bar or the surface may be deleted while it is open, so
  // both are checked afterwards.
  QPointer<HostWhiteboardOverlay> self(this);
  const QColor chosen =
      QColorDialog::getColor(QColor(surface_->color()), this, tr_text("Whiteboard colour"));
  if (!self || !surface_ || !chosen.isValid()) return;
  // HexRgb gives the same #rrggbb form as the default colour.
  surface_->set_color(chosen.name(QColor::HexRgb));
}

void HostWhiteboardOverlay::close_board() {
  // The visitor is told first, then the windows are scheduled for deletion; emitting afterwards
  // still works because that deletion is deferred.
  if (visitor_) visitor_->wb_close();
  shutdown();
  emit closed();
}

}  // namespace qvr::ui
