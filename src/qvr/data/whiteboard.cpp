#include "qvr/data/whiteboard.h"

#include <QColor>
#include <QFont>
#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>

#include <algorithm>
#include <charconv>
#include <cmath>

namespace qvr {
namespace {

bool one_of(std::string_view value, const auto& list) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

std::optional<double> as_number(const Json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    std::string_view text(s);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    double out = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    if (ec == std::errc() && end == text.data() + text.size() && !text.empty()) return out;
  }
  return std::nullopt;
}

// The first n code points of UTF-8 text (the text is valid: it came from JSON).
std::string first_chars(const std::string& text, size_t n) {
  size_t count = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (count == n) return text.substr(0, i);
      ++count;
    }
  }
  return text;
}

QPointF map_point(const Json& p, const QRectF& rect) {
  return {rect.left() + p[0].get<double>() * rect.width(),
          rect.top() + p[1].get<double>() * rect.height()};
}

void paint_op(QPainter& painter, const QRectF& rect, const Json& op) {
  const std::string& tool = op["tool"].get_ref<const std::string&>();
  const Json& points = op["points"];
  const double size = op["size"].get<double>();
  QColor color(QString::fromStdString(op["color"].get<std::string>()));
  const double width = std::max(1.0, size * rect.height() / 500.0);

  if (tool == "text") {
    QFont font = painter.font();
    font.setBold(true);
    font.setPointSizeF(std::max(6.0, size * rect.height() / 180.0));
    painter.setFont(font);
    painter.setPen(color);
    painter.drawText(map_point(points[0], rect), QString::fromStdString(op["text"].get<std::string>()));
    return;
  }
  QPen pen(color, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  if (tool == "highlighter") {
    QColor faint = color;
    faint.setAlphaF(0.35f);
    pen.setColor(faint);
    pen.setWidthF(width * 3);
  }
  painter.setPen(pen);
  painter.setBrush(Qt::NoBrush);

  if (tool == "pen" || tool == "highlighter") {
    if (points.size() == 1) {
      painter.drawPoint(map_point(points[0], rect));
      return;
    }
    QPainterPath path(map_point(points[0], rect));
    for (size_t i = 1; i < points.size(); ++i) path.lineTo(map_point(points[i], rect));
    painter.drawPath(path);
    return;
  }
  if (points.size() < 2) return;
  const QPointF a = map_point(points.front(), rect);
  const QPointF b = map_point(points.back(), rect);
  if (tool == "line") {
    painter.drawLine(a, b);
  } else if (tool == "rect") {
    painter.drawRect(QRectF(a, b).normalized());
  } else if (tool == "ellipse") {
    painter.drawEllipse(QRectF(a, b).normalized());
  } else if (tool == "arrow") {
    painter.drawLine(a, b);
    const double dx = b.x() - a.x(), dy = b.y() - a.y();
    const double length = std::hypot(dx, dy);
    if (length < 1e-6) return;
    const QPointF u(dx / length, dy / length);
    const QPointF n(-u.y(), u.x());
    const double h = std::max(8.0, width * 4);
    QPolygonF head({b, b - h * u + (h / 2) * n, b - h * u - (h / 2) * n});
    painter.setBrush(color);
    painter.drawPolygon(head);
  }
}

}  // namespace

Json new_op(std::string_view tool, std::string_view color, double size,
            const std::vector<WhiteboardPoint>& points, std::string_view text) {
  Json list = Json::array();
  for (const auto& p : points) list.push_back({p[0], p[1]});
  return Json{{"tool", tool}, {"color", color}, {"size", size}, {"points", list}, {"text", text}};
}

std::optional<Json> sanitize_op(const Json& op) {
  if (!op.is_object()) return std::nullopt;
  auto tool_it = op.find("tool");
  if (tool_it == op.end() || !tool_it->is_string() ||
      !one_of(tool_it->get_ref<const std::string&>(), TOOLS))
    return std::nullopt;
  const std::string tool = *tool_it;

  auto points_it = op.find("points");
  if (points_it == op.end() || !points_it->is_array() || points_it->empty()) return std::nullopt;
  Json points = Json::array();
  size_t taken = 0;
  for (const Json& p : *points_it) {
    if (taken++ == MAX_POINTS_PER_OP) break;
    if (!p.is_array() || p.size() != 2 || !p[0].is_number() || !p[1].is_number()) continue;
    double x = p[0].get<double>(), y = p[1].get<double>();
    if (!std::isfinite(x) || !std::isfinite(y)) continue;
    points.push_back({std::clamp(x, -0.5, 1.5), std::clamp(y, -0.5, 1.5)});
  }
  if (points.empty()) return std::nullopt;

  std::string color = DEFAULT_COLOR;
  if (auto c = op.find("color"); c != op.end() && c->is_string() &&
                                 QColor::isValidColorName(QString::fromStdString(*c)))
    color = *c;

  double size = 4;
  if (auto s = op.find("size"); s != op.end())
    if (auto n = as_number(*s); n && std::isfinite(*n)) size = *n;
  size = std::clamp(size, 1.0, 64.0);

  std::string text;
  if (auto t = op.find("text"); t != op.end() && t->is_string())
    text = first_chars(t->get_ref<const std::string&>(), MAX_TEXT_CHARS);
  if (tool == "text" && text.empty()) return std::nullopt;

  return Json{{"tool", tool}, {"color", color}, {"size", size}, {"points", std::move(points)},
              {"text", text}};
}

std::optional<Json> Whiteboard::add(const Json& op, std::string_view origin) {
  auto clean = sanitize_op(op);
  if (!clean) return std::nullopt;
  (*clean)["origin"] = origin;
  std::lock_guard lock(mutex_);
  ops_.push_back(std::make_shared<const Json>(*clean));
  points_ += (*clean)["points"].size();
  trim_locked();
  return clean;
}

void Whiteboard::trim_locked() {
  size_t drop = 0;
  while (drop < ops_.size() && (ops_.size() - drop > MAX_OPS || points_ > MAX_BOARD_POINTS))
    points_ -= (*ops_[drop++])["points"].size();
  ops_.erase(ops_.begin(), ops_.begin() + static_cast<std::ptrdiff_t>(drop));
}

bool Whiteboard::undo(std::string_view origin) {
  std::lock_guard lock(mutex_);
  for (auto it = ops_.rbegin(); it != ops_.rend(); ++it) {
    if ((**it)["origin"] == origin) {
      points_ -= (**it)["points"].size();
      ops_.erase(std::next(it).base());
      return true;
    }
  }
  return false;
}

bool Whiteboard::clear() {
  std::lock_guard lock(mutex_);
  bool had = !ops_.empty();
  ops_.clear();
  points_ = 0;
  return had;
}

Json Whiteboard::snapshot() const {
  std::lock_guard lock(mutex_);
  Json list = Json::array();
  for (const auto& op : ops_) list.push_back(*op);
  return list;
}

void Whiteboard::load(const Json& ops) {
  std::vector<StoredOp> theirs;
  if (ops.is_array()) {
    size_t taken = 0;
    for (const Json& op : ops) {
      if (taken++ == MAX_OPS) break;
      if (!op.is_object()) continue;
      auto origin = op.find("origin");
      if (origin != op.end() && *origin != "local") continue;
      if (auto clean = sanitize_op(op)) {
        (*clean)["origin"] = "remote";
        theirs.push_back(std::make_shared<const Json>(std::move(*clean)));
      }
    }
  }
  std::lock_guard lock(mutex_);
  std::vector<StoredOp> merged;
  for (auto& op : ops_)
    if ((*op)["origin"] == "local") merged.push_back(std::move(op));
  for (auto& op : theirs) merged.push_back(std::move(op));
  ops_ = std::move(merged);
  points_ = 0;
  for (const auto& op : ops_) points_ += (*op)["points"].size();
  trim_locked();
}

bool Whiteboard::is_open() const {
  std::lock_guard lock(mutex_);
  return open_;
}

void Whiteboard::set_open(bool open) {
  std::lock_guard lock(mutex_);
  open_ = open;
}

Json Whiteboard::sync_message(size_t max_bytes) const {
  std::vector<StoredOp> ops;
  bool open;
  {
    std::lock_guard lock(mutex_);
    ops = ops_;
    open = open_;
  }
  // Sizes of each op once, so trimming the oldest is a subtraction, not a re-dump.
  std::vector<size_t> sizes;
  size_t total = to_wire_json(Json{{"t", "wb_sync"}, {"ops", Json::array()}, {"open", open}}).size();
  for (const auto& op : ops) {
    sizes.push_back(to_wire_json(*op).size() + 1);  // + the separating comma
    total += sizes.back();
  }
  size_t drop = 0;
  while (drop < ops.size() && total > max_bytes) total -= sizes[drop++];
  Json list = Json::array();
  for (size_t i = drop; i < ops.size(); ++i) list.push_back(*ops[i]);
  return Json{{"t", "wb_sync"}, {"ops", std::move(list)}, {"open", open}};
}

WhiteboardUpdate Whiteboard::apply_peer_message(const Json& message, size_t max_reply_bytes) {
  WhiteboardUpdate update;
  if (!message.is_object()) return update;
  const std::string type = message.value("t", "");
  auto open_field = [&] {
    auto it = message.find("open");
    return it != message.end() && it->is_boolean() && it->get<bool>();
  };
  if (type == "wb_op") {
    update.changed = message.contains("op") && add(message["op"], "remote").has_value();
  } else if (type == "wb_undo") {
    update.changed = undo("remote");
  } else if (type == "wb_clear") {
    update.changed = clear();
  } else if (type == "wb_sync") {
    load(message.contains("ops") ? message["ops"] : Json());
    set_open(open_field());
    update.open_changed = update.changed = true;
  } else if (type == "wb_req_sync") {
    update.reply = sync_message(max_reply_bytes);
  } else if (type == "wb_state") {
    set_open(open_field());
    update.open_changed = update.changed = true;
  }
  return update;
}

void Whiteboard::paint(QPainter& painter, const QRectF& rect, const Json* pending) const {
  std::vector<StoredOp> ops;
  {
    std::lock_guard lock(mutex_);
    ops = ops_;
  }
  if (pending)
    if (auto clean = sanitize_op(*pending)) ops.push_back(std::make_shared<const Json>(std::move(*clean)));
  paint_ops(painter, rect, ops);
}

void paint_ops(QPainter& painter, const QRectF& rect,
               const std::vector<std::shared_ptr<const Json>>& ops) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setClipRect(rect);
  for (const auto& op : ops) paint_op(painter, rect, *op);
  painter.restore();
}

}  // namespace qvr
