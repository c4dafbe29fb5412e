#include "qvr/data/whiteboard.h"

#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <gtest/gtest.h>

namespace qvr {
namespace {

Json pen(std::vector<WhiteboardPoint> points, const char* color = "#00ff00") {
  return new_op("pen", color, 5, points);
}

TEST(WhiteboardSanitizeTest, RejectsWhatCannotBeDrawn) {
  const Json rejected[] = {
      Json::array(),
      Json{{"tool", "spray"}, {"points", {{0.1, 0.1}}}},
      Json{{"tool", "pen"}},
      Json{{"tool", "pen"}, {"points", Json::array()}},
      Json{{"tool", "pen"}, {"points", {{true, false}, {"0.1", 0.2}, {0.1}, {0.1, 0.2, 0.3}}}},
      Json{{"tool", "text"}, {"points", {{0.1, 0.1}}}, {"text", ""}},
      Json{{"tool", "text"}, {"points", {{0.1, 0.1}}}, {"text", 5}},
  };
  for (const auto& op : rejected) EXPECT_FALSE(sanitize_op(op)) << op.dump();
}

TEST(WhiteboardSanitizeTest, ClampsAndDefaults) {
  struct Case {
    Json size;
    double expected;
  };
  const Case sizes[] = {{100, 64},     {0.2, 1},    {"abc", 4},  {"12", 12}, {nullptr, 4},
                        {7.5, 7.5},    {"nan", 4},  {"inf", 4},  {1e308, 64}, {"-inf", 4}};
  for (const auto& c : sizes) {
    Json op = {{"tool", "line"}, {"points", {{2.0, -1.0}, {0.5, 0.5}}}, {"size", c.size},
               {"color", "not-a-colour"}, {"extra", 1}};
    auto clean = sanitize_op(op);
    ASSERT_TRUE(clean);
    EXPECT_EQ((*clean)["size"], c.expected) << c.size.dump();
    EXPECT_EQ((*clean)["points"][0], Json({1.5, -0.5}));
    EXPECT_EQ((*clean)["color"], DEFAULT_COLOR);
    EXPECT_FALSE(clean->contains("extra"));
  }
  Json named = {{"tool", "pen"}, {"points", {{0, 0}}}, {"color", "navy"}};
  EXPECT_EQ((*sanitize_op(named))["color"], "navy");
  EXPECT_EQ((*sanitize_op(named))["size"], 4);
}

TEST(WhiteboardSanitizeTest, BoundsPointsAndText) {
  Json many = {{"tool", "pen"}, {"points", Json::array()}};
  for (int i = 0; i < 5000; ++i) many["points"].push_back({0.5, 0.5});
  EXPECT_EQ((*sanitize_op(many))["points"].size(), MAX_POINTS_PER_OP);
  // 600 Hebrew letters (two bytes each) are cut at 500 characters, not bytes.
  std::string text;
  for (int i = 0; i < 600; ++i) text += "\xd7\xa9";
  auto clean = sanitize_op(new_op("text", "#000000", 5, {{0.1, 0.1}}, text));
  EXPECT_EQ((*clean)["text"].get<std::string>().size(), 1000u);
}

TEST(WhiteboardTest, UndoOnlyTakesBackTheGivenSidesStrokes) {
  Whiteboard board;
  board.add(pen({{0.1, 0.1}}), "local");
  board.add(pen({{0.2, 0.2}}), "remote");
  board.add(pen({{0.3, 0.3}}), "remote");
  EXPECT_TRUE(board.undo("local"));
  Json ops = board.snapshot();
  ASSERT_EQ(ops.size(), 2u);
  EXPECT_EQ(ops[0]["origin"], "remote");
  EXPECT_FALSE(board.undo("local"));
  EXPECT_TRUE(board.undo("remote"));
  EXPECT_EQ(board.snapshot().size(), 1u);
  EXPECT_TRUE(board.clear());
  EXPECT_FALSE(board.clear());
}

TEST(WhiteboardTest, TheOldestOpsGiveWay) {
  Whiteboard board;
  for (size_t i = 0; i <= MAX_OPS; ++i) board.add(pen({{i / 10000.0, 0}}));
  Json ops = board.snapshot();
  ASSERT_EQ(ops.size(), MAX_OPS);
  EXPECT_EQ(ops[0]["points"][0][0], 1 / 10000.0);
}

TEST(WhiteboardTest, ThePointBudgetBoundsTheWholeBoard) {
  Whiteboard board;
  Json big = {{"tool", "pen"}, {"points", Json::array()}};
  for (size_t i = 0; i < MAX_POINTS_PER_OP; ++i) big["points"].push_back({0.5, 0.5});
  const size_t fits = MAX_BOARD_POINTS / MAX_POINTS_PER_OP;
  for (size_t i = 0; i < fits + 3; ++i) board.add(big);
  EXPECT_EQ(board.snapshot().size(), fits);
  board.undo();
  board.add(pen({{0.1, 0.1}}));
  EXPECT_EQ(board.snapshot().size(), fits) << "undo gave its points back";
}

TEST(WhiteboardTest, SyncKeepsOwnStrokesAndReplacesThePeersCopies) {
  Whiteboard board;
  board.add(pen({{0.9, 0.9}}), "remote");  // the peer's stroke as we held it
  board.add(pen({{0.1, 0.1}}), "local");
  board.add(pen({{0.2, 0.2}}), "local");   // drawn while the sync was on its way
  Json theirs = Json::array();
  Json own = *sanitize_op(pen({{0.5, 0.5}}));
  own["origin"] = "local";
  Json copy_of_ours = *sanitize_op(pen({{0.1, 0.1}}));
  copy_of_ours["origin"] = "remote";
  Json without_origin = pen({{0.6, 0.6}});
  theirs.push_back(own);
  theirs.push_back(copy_of_ours);
  theirs.push_back(without_origin);
  theirs.push_back("not an op");
  WhiteboardUpdate u = board.apply_peer_message({{"t", "wb_sync"}, {"ops", theirs}, {"open", true}});
  EXPECT_TRUE(u.changed && u.open_changed);
  EXPECT_TRUE(board.is_open());
  Json ops = board.snapshot();
  ASSERT_EQ(ops.size(), 4u);
  std::vector<std::pair<double, std::string>> seen;
  for (const auto& op : ops) seen.emplace_back(op["points"][0][0], op["origin"]);
  EXPECT_EQ(seen, (std::vector<std::pair<double, std::string>>{
                      {0.1, "local"}, {0.2, "local"}, {0.5, "remote"}, {0.6, "remote"}}));

  // A board that only held our strokes clears the peer's part and adds nothing.
  board.apply_peer_message({{"t", "wb_sync"}, {"ops", {copy_of_ours}}, {"open", false}});
  EXPECT_EQ(board.snapshot().size(), 2u);
  EXPECT_FALSE(board.is_open());
}

TEST(WhiteboardTest, PeerMessages) {
  Whiteboard board;
  EXPECT_TRUE(board.apply_peer_message({{"t", "wb_op"}, {"op", pen({{0.1, 0.1}})}}).changed);
  EXPECT_FALSE(board.apply_peer_message({{"t", "wb_op"}, {"op", {{"tool", "x"}}}}).changed);
  EXPECT_FALSE(board.apply_peer_message({{"t", "wb_op"}}).changed);
  EXPECT_FALSE(board.apply_peer_message({{"t", "wb_undo_local"}}).changed);
  EXPECT_EQ(board.snapshot()[0]["origin"], "remote");
  WhiteboardUpdate sync = board.apply_peer_message({{"t", "wb_req_sync"}});
  ASSERT_TRUE(sync.reply);
  EXPECT_EQ((*sync.reply)["t"], "wb_sync");
  EXPECT_EQ((*sync.reply)["ops"].size(), 1u);
  EXPECT_FALSE(sync.changed);
  EXPECT_TRUE(board.apply_peer_message({{"t", "wb_undo"}}).changed);
  EXPECT_FALSE(board.apply_peer_message({{"t", "wb_clear"}}).changed);
  EXPECT_TRUE(board.apply_peer_message({{"t", "wb_state"}, {"open", true}}).open_changed);
  EXPECT_TRUE(board.is_open());
}

TEST(WhiteboardTest, ASyncAnswerThatWouldNotFitLeavesOutTheOldestOps) {
  Whiteboard board;
  for (int i = 0; i < 100; ++i) board.add(pen({{i / 1000.0, 0}}));
  const size_t limit = 3000;
  Json answer = board.sync_message(limit);
  EXPECT_LE(to_wire_json(answer).size(), limit);
  ASSERT_FALSE(answer["ops"].empty());
  EXPECT_LT(answer["ops"].size(), 100u);
  EXPECT_EQ(answer["ops"].back()["points"][0][0], 99 / 1000.0) << "the newest ops stay";
  EXPECT_GT(to_wire_json(board.sync_message(limit + 200)).size(), to_wire_json(answer).size());
}

QImage render(const Whiteboard& board, const Json* pending = nullptr) {
  QImage image(200, 100, QImage::Format_ARGB32);
  image.fill(Qt::white);
  QPainter painter(&image);
  board.paint(painter, QRectF(0, 0, 200, 100), pending);
  return image;
}

TEST(WhiteboardPaintTest, DotsShapesAndDirections) {
  Whiteboard dot;
  dot.add(new_op("pen", "#0000ff", 20, {{0.5, 0.5}}));
  EXPECT_EQ(render(dot).pixelColor(100, 50), QColor("#0000ff"));

  Whiteboard forward, backward;
  forward.add(new_op("rect", "#000000", 10, {{0.1, 0.2}, {0.5, 0.5}, {0.8, 0.9}}));
  backward.add(new_op("rect", "#000000", 10, {{0.8, 0.9}, {0.1, 0.2}}));
  QImage a = render(forward);
  EXPECT_EQ(a, render(backward));
  EXPECT_EQ(a.pixelColor(20, 50), QColor(Qt::black)) << "left edge at x = 0.1";
  EXPECT_EQ(a.pixelColor(100, 50), QColor(Qt::white)) << "rectangles are not filled";

  // The pending stroke is painted on top, and a bad one is not painted at all.
  Json pending = new_op("line", "#ff0000", 10, {{0, 0.5}, {1, 0.5}});
  EXPECT_EQ(render(forward, &pending).pixelColor(100, 50), QColor("#ff0000"));
  Json bad = {{"tool", "line"}};
  EXPECT_EQ(render(forward, &bad), a);
}

}  // namespace
}  // namespace qvr

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
