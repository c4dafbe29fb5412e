// The host's whiteboard overlay on a real X server: in follow mode a real
// click passes through the board to the window below; with Draw on the
// board takes it.
#include <QMouseEvent>
#include <QProcess>
#include <QPushButton>
#include <QWindow>

#include <gtest/gtest.h>

#include "qvr/data/whiteboard.h"
#include "qvr/ui/mainwindow_ports.h"
#include "qvr/ui/whiteboardoverlay.h"
#include "support/gui_test.h"

namespace qvr::ui {
namespace {

// A host visitor with a fixed peer ID and input allowed, whose other calls do nothing. Whiteboard
// ops go into its own board and emit whiteboard_changed, so the overlay sees the strokes it made.
class BoardVisitor : public HostVisitor {
 public:
  QString peer_device_id() const override { return QStringLiteral("111222333"); }
  bool watch_only() const override { return false; }
  bool input_allowed() const override { return true; }
  void set_input_allowed(bool) override {}
  void set_files_enabled(bool) override {}
  void announce_capabilities() override {}
  void set_consent_available(bool) override {}
  void answer_media_consent(int, bool) override {}
  void send_clipboard(int, const QByteArray&) override {}
  void close(const QString&) override {}
  void send_file(const QString&) override {}
  void accept_file(int, const std::optional<QString>&) override {}
  void reject_file(int) override {}
  void cancel_file(int) override {}
  Whiteboard* whiteboard() override { return &board; }
  void wb_add_op(const Json& op) override {
    board.add(op);
    emit whiteboard_changed();
  }
  Whiteboard board;
};

// A window under the board that counts the clicks it gets.
class Desktop : public QWidget {
 public:
  // Counts every press the desktop window receives, to show which window got a real click.
  int clicks = 0;

 protected:
  void mousePressEvent(QMouseEvent*) override { ++clicks; }
};

// True only once the widget has a native window and the X server reports it exposed; before that,
// a real click could land elsewhere.
bool exposed(QWidget* w) { return w->windowHandle() && w->windowHandle()->isExposed(); }

// Runs xdotool to move to root coordinates (x, y) and click button 1. Returns false if the tool
// does not start within 10 s or does not exit normally with code 0; the wait for it to finish is
// capped at 20 s.
bool click_at(int x, int y) {
  QProcess process;
  process.start(QStringLiteral("xdotool"), {QStringLiteral("mousemove"), QString::number(x),
                                            QString::number(y), QStringLiteral("click"),
                                            QStringLiteral("1")});
  if (!process.waitForStarted(10000)) return false;
  test::wait_until([&] { return process.state() == QProcess::NotRunning; }, 20000);
  return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

TEST(WhiteboardOverlayX11Test, ClicksGoThroughTheBoardUntilDrawIsOn) {
  Desktop desktop;
  // The desktop covers the same 600x400 area as the overlay, so every click below lands over both.
  desktop.setGeometry(0, 0, 600, 400);
  desktop.show();
  ASSERT_TRUE(test::wait_until([&] { return exposed(&desktop); }));
  BoardVisitor visitor;
  visitor.board.set_open(true);
  HostWhiteboardOverlay overlay(&visitor, QRect(0, 0, 600, 400));
  overlay.show_board();
  WhiteboardSurface* surface = overlay.surface();
  ASSERT_TRUE(test::wait_until([&] { return exposed(surface) && exposed(&overlay); }));

  // Draw is off at first: the click must reach the desktop and leave the board empty.
  ASSERT_TRUE(click_at(300, 300));
  EXPECT_TRUE(test::wait_until([&] { return desktop.clicks == 1; }))
      << "the click went through the board";
  EXPECT_TRUE(visitor.board.snapshot().empty());

  // The click turns Draw on; the test waits until the surface is exposed before clicking again.
  overlay.draw_button()->click();
  ASSERT_TRUE(test::wait_until([&] { return exposed(surface); }));
  ASSERT_TRUE(click_at(300, 300));
  // One op in the snapshot is the dot the click drew, and the desktop's count stays at 1.
  EXPECT_TRUE(test::wait_until([&] { return visitor.board.snapshot().size() == 1; }))
      << "with Draw on the board takes the click as a dot";
  EXPECT_EQ(desktop.clicks, 1);

  // A second click turns Draw off again, so the click at (200, 200) reaches the desktop.
  overlay.draw_button()->click();
  ASSERT_TRUE(test::wait_until([&] { return exposed(surface); }));
  ASSERT_TRUE(click_at(200, 200));
  EXPECT_TRUE(test::wait_until([&] { return desktop.clicks == 2; }))
      << "follow mode lets clicks through again";
}

}  // namespace
}  // namespace qvr::ui
