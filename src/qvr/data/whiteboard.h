// The shared whiteboard: an ordered list of drawing operations in coordinates
// normalised to the shared screen, kept alike on both sides and painted by
// each at its own size. Undo removes ops; it never touches the peer's.
#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qvr/base/json.h"
#include "qvr/net/protocol.h"

class QPainter;
class QRectF;

namespace qvr {

inline constexpr size_t MAX_OPS = 4000;
inline constexpr size_t MAX_POINTS_PER_OP = 4000;
inline constexpr size_t MAX_TEXT_CHARS = 500;
// Points over the whole board: bounds memory and painting however the
// peer spreads its points over ops.
inline constexpr size_t MAX_BOARD_POINTS = 200'000;
inline constexpr const char* DEFAULT_COLOR = "#ff3b30";
inline constexpr std::array<std::string_view, 7> TOOLS = {"pen",  "highlighter", "arrow", "line",
                                                           "rect", "ellipse",     "text"};
inline constexpr std::array<std::string_view, 4> SHAPE_TOOLS = {"arrow", "line", "rect",
                                                                 "ellipse"};

// A "wb_sync" answer must fit in one reliable message (its kind byte aside).
inline constexpr size_t MAX_SYNC_BYTES = MAX_RELIABLE_MESSAGE - 1;

using WhiteboardPoint = std::array<double, 2>;

Json new_op(std::string_view tool, std::string_view color, double size,
            const std::vector<WhiteboardPoint>& points = {}, std::string_view text = "");

// The op reduced to its five fields with every value in range, or nothing
// when it cannot be drawn at all.
std::optional<Json> sanitize_op(const Json& op);

// What a peer's whiteboard message did to the board.
struct WhiteboardUpdate {
  bool changed = false;
  bool open_changed = false;
  std::optional<Json> reply;  // a "wb_sync" answer to send back
};

class Whiteboard {
 public:
  // The stored op (with "origin"), or nothing when sanitising refused it.
  std::optional<Json> add(const Json& op, std::string_view origin = "local");
  bool undo(std::string_view origin = "local");
  bool clear();
  Json snapshot() const;
  // Merges the peer's whole board: its own strokes replace the ones this side
  // held for it, after this side's own.
  void load(const Json& ops);

  bool is_open() const;
  void set_open(bool open);

  // Handles "wb_op", "wb_undo", "wb_clear", "wb_sync", "wb_req_sync" and
  // "wb_state" from the peer; anything else changes nothing.
  WhiteboardUpdate apply_peer_message(const Json& message,
                                      size_t max_reply_bytes = MAX_SYNC_BYTES);

  // The "wb_sync" answer, leaving out the oldest ops until its compact JSON
  // fits in max_bytes.
  Json sync_message(size_t max_bytes) const;

  void paint(QPainter& painter, const QRectF& rect, const Json* pending = nullptr) const;

 private:
  using StoredOp = std::shared_ptr<const Json>;
  mutable std::recursive_mutex mutex_;
  // Stored ops never change, so painting shares them instead of copying.
  std::vector<StoredOp> ops_;
  size_t points_ = 0;  // over ops_
  bool open_ = false;

  // Drops the oldest ops beyond the op and point budgets; lock held.
  void trim_locked();
};

// Paints sanitised ops in list order into rect.
void paint_ops(QPainter& painter, const QRectF& rect,
               const std::vector<std::shared_ptr<const Json>>& ops);

}  // namespace qvr
