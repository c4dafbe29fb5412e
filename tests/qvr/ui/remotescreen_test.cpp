/*
 * Checks how the remote screen widget places a decoded frame, turns local mouse, wheel and key
 * input into remote events, throttles pointer moves, repaints changed areas, lets go of held
 * input, and records whiteboard strokes in draw mode. The fixture gives each test a 1000 x 1000
 * widget showing a 1920 x 1080 frame and records every mouse_event and key_event signal, in order,
 * into one list that each case checks. Helpers build Qt events by hand and send them straight to
 * the widget, so no real input device or window manager is involved. The draw fixture adds an open
 * whiteboard that stores every finished operation.
 */
#include "qvr/ui/remotescreen.h"

#include <QAction>
#include <QApplication>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QWheelEvent>

#include <X11/keysym.h>
#include <linux/input-event-codes.h>

#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "qvr/data/whiteboard.h"
#include "qvr/ui/theme.h"
#include "support/gui_test.h"
#include "support/scripted_prompter.h"

namespace qvr::ui {
namespace {

// One recorded signal: the mouse signals fill action, position, button, delta and horizontal; key
// signals fill vk, scan, down and text under the action "key".
struct Sent {
  QString action;  // "move", "down", "up", "wheel", or "key"
  double x = 0;
  double y = 0;
  QString button;
  int delta = 0;
  bool horizontal = false;
  int vk = 0;
  int scan = 0;
  bool down = false;
  QString text;
};

// Frames use the three-byte blue-green-red format that the decoder-style buffer in the paint test
// also uses.
QImage solid_frame(int w, int h, QColor colour = Qt::red) {
  QImage image(w, h, QImage::Format_BGR888);
  image.fill(colour);
  return image;
}

class RemoteScreenTest : public ::testing::Test {
 protected:
  RemoteScreenTest() {
    // The theme is applied so the background colour the bars are compared against is known.
    theme::apply(qobject_cast<QApplication*>(QCoreApplication::instance()));
    screen.resize(1000, 1000);
    // With this frame the picture is letterboxed at 0,219 size 1000 x 562, so CENTRE maps to 0.5,
    // 0.5.
    screen.set_frame(solid_frame(1920, 1080));
    QObject::connect(&screen, &RemoteScreen::mouse_event,
                     [this](const QString& action, double x, double y, const QString& button,
                            int delta, bool horizontal) {
                       Sent s;
                       s.action = action;
                       s.x = x;
                       s.y = y;
                       s.button = button;
                       s.delta = delta;
                       s.horizontal = horizontal;
                       sent.push_back(s);
                     });
    QObject::connect(&screen, &RemoteScreen::key_event,
                     [this](int vk, int scan, bool down, const QString& text) {
                       Sent s;
                       s.action = QStringLiteral("key");
                       s.vk = vk;
                       s.scan = scan;
                       s.down = down;
                       s.text = text;
                       sent.push_back(s);
                     });
  }

  void mouse(QEvent::Type type, QPointF pos, Qt::MouseButton button = Qt::LeftButton,
             quint64 timestamp = 0) {
    // A release reports no buttons still held, as Qt does; every other type reports the given
    // button as held, so this helper cannot express a move with a button down.
    const Qt::MouseButtons buttons = type == QEvent::MouseButtonRelease ? Qt::NoButton : button;
    QMouseEvent event(type, pos, screen.mapToGlobal(pos), button, buttons, Qt::NoModifier);
    // The timestamp is what the move throttle measures, so tests that do not care pass 0.
    event.setTimestamp(timestamp);
    QApplication::sendEvent(&screen, &event);
  }
  void move(QPointF pos, quint64 timestamp) {
    mouse(QEvent::MouseMove, pos, Qt::NoButton, timestamp);
  }
  void click(QPointF pos, Qt::MouseButton button = Qt::LeftButton) {
    mouse(QEvent::MouseButtonPress, pos, button);
    mouse(QEvent::MouseButtonRelease, pos, button);
  }
  void wheel(QPointF pos, QPoint angle) {
    // Only the angle delta is set; the pixel delta stays empty.
    QWheelEvent event(pos, screen.mapToGlobal(pos), QPoint(), angle, Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QApplication::sendEvent(&screen, &event);
  }
  // A key as X reports it: the evdev keycode (Linux key + 8) and the keysym.
  void key(QEvent::Type type, int qt_key, int linux_key, quint32 keysym,
           Qt::KeyboardModifiers modifiers = Qt::NoModifier, const QString& text = {},
           bool repeat = false) {
    // The native scan code is the Linux key plus 8; the widget's key codes are expected to follow
    // that code, not the Qt key.
    QKeyEvent event(type, qt_key, modifiers, static_cast<quint32>(linux_key + 8), keysym, 0, text,
                    repeat);
    QApplication::sendEvent(&screen, &event);
  }

  RemoteScreen screen;
  std::vector<Sent> sent;
};

// A 1920 x 1080 picture in a 1000 x 1000 widget sits at 1000 x 562, 219 from the top.
constexpr QPointF CENTRE{500, 500};

// One placement case: the widget and picture sizes, fit or 1:1, the expected target rectangle, a
// click point and the remote position it should give, or nullopt when the click lands outside the
// picture.
struct GeometryCase {
  const char* what;
  QSize widget;
  QSize picture;
  bool fit;
  QRect rect;
  QPointF click;
  std::optional<QPointF> remote;
};

TEST_F(RemoteScreenTest, PicturePlacementAndPositionMapping) {
  // clang-format off
  const std::vector<GeometryCase> cases = {
      {"centre of a letterboxed picture", {1000, 1000}, {1920, 1080}, true, {0, 219, 1000, 562}, {500, 500}, QPointF(0.5, 0.5)},
      {"top bar", {1000, 1000}, {1920, 1080}, true, {0, 219, 1000, 562}, {500, 10}, std::nullopt},
      {"bottom bar", {1000, 1000}, {1920, 1080}, true, {0, 219, 1000, 562}, {500, 790}, std::nullopt},
      {"top edge is inside", {1000, 1000}, {1920, 1080}, true, {0, 219, 1000, 562}, {0, 219}, QPointF(0, 0)},
      {"bottom-right corner is inside", {1000, 1000}, {1920, 1080}, true, {0, 219, 1000, 562}, {1000, 781}, QPointF(1, 1)},
      {"side bars of a tall picture", {1000, 500}, {1000, 2000}, true, {375, 0, 250, 500}, {100, 250}, std::nullopt},
      {"tall picture, quarter across", {1000, 500}, {1000, 2000}, true, {375, 0, 250, 500}, {437.5, 125}, QPointF(0.25, 0.25)},
      {"small picture is enlarged", {1000, 1000}, {100, 50}, true, {0, 250, 1000, 500}, {250, 375}, QPointF(0.25, 0.25)},
      {"1:1 maps against the full picture", {1000, 1000}, {1920, 1080}, false, {0, 0, 1920, 1080}, {960, 540}, QPointF(0.5, 0.5)},
      {"1:1 near the corner", {1000, 1000}, {1920, 1080}, false, {0, 0, 1920, 1080}, {96, 108}, QPointF(0.05, 0.1)},
      {"1:1 below a small picture", {1000, 1000}, {640, 480}, false, {0, 0, 640, 480}, {320, 600}, std::nullopt},
  };
  // clang-format on
  for (const GeometryCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case sets size, frame and fit afresh, so the cases do not depend on one another.
    screen.resize(c.widget);
    screen.set_frame(solid_frame(c.picture.width(), c.picture.height()));
    screen.set_fit_to_window(c.fit);
    EXPECT_EQ(screen.target_rect(), c.rect);
    sent.clear();
    click(c.click);
    // Mapping is relative to the target rectangle: (500, 500) gives x 500/1000 and y (500-219)/562
    // = 0.5, and (1000, 781) gives exactly 1, 1 because both edges count as inside.
    if (c.remote) {
      ASSERT_EQ(sent.size(), 2u);
      EXPECT_EQ(sent[0].action, "down");
      EXPECT_DOUBLE_EQ(sent[0].x, c.remote->x());
      EXPECT_DOUBLE_EQ(sent[0].y, c.remote->y());
      EXPECT_EQ(sent[1].action, "up");
    } else {
      // A click outside the picture must send neither the press nor the release.
      EXPECT_TRUE(sent.empty());
    }
  }
}

TEST_F(RemoteScreenTest, PaintsThePictureBetweenBarsInItsOwnColours) {
  // A decoder's buffer with padded rows, in blue-green-red byte order.
  const int w = 16, h = 9, stride = w * 3 + 5;
  // Rows are 53 bytes for 48 bytes of pixels; the padding byte 0xAB must never reach the screen.
  auto bytes = std::make_shared<std::vector<uchar>>(static_cast<size_t>(stride * h), 0xAB);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uchar* px = bytes->data() + y * stride + x * 3;
      px[0] = 0x20;  // blue
      px[1] = 0x80;  // green
      px[2] = 0xF0;  // red
    }
  }
  // The image owns a reference to the buffer, as a decoder hands frames over.
  using Buffer = std::shared_ptr<std::vector<uchar>>;
  // The heap-held shared pointer keeps the buffer alive for as long as the image lives, and QImage
  // calls the cleanup function to delete it when the last copy goes.
  screen.set_frame(QImage(
      bytes->data(), w, h, stride, QImage::Format_BGR888,
      [](void* info) { delete static_cast<Buffer*>(info); }, new Buffer(bytes)));
  // Kept as handed over: no copy of the picture on the way to the screen.
  EXPECT_EQ(screen.frame().constBits(), bytes->data());
  EXPECT_EQ(screen.sizeHint(), QSize(w, h));
  const QColor picture = test::pixel_at(&screen, CENTRE.toPoint());
  // A small tolerance allows for smoothing when the 16 x 9 picture is scaled up.
  EXPECT_NEAR(picture.red(), 0xF0, 2);
  EXPECT_NEAR(picture.green(), 0x80, 2);
  EXPECT_NEAR(picture.blue(), 0x20, 2);
  // Rows 10 and 990 lie in the bars above and below the letterboxed picture.
  EXPECT_EQ(test::pixel_at(&screen, {500, 10}), theme::qcolor(theme::Role::BG));
  EXPECT_EQ(test::pixel_at(&screen, {500, 990}), theme::qcolor(theme::Role::BG));
}

// A frame that changed a few pixels repaints about those pixels, where the
// picture shows them; a frame changed all over or of another size, all of it.
TEST_F(RemoteScreenTest, OnlyWhatAFrameChangedIsPaintedAgain) {
  struct PaintSpy : QObject {
    QRegion painted;
    bool eventFilter(QObject*, QEvent* event) override {
      // Every paint region is collected, and returning false lets the widget still paint.
      if (event->type() == QEvent::Paint) painted += static_cast<QPaintEvent*>(event)->region();
      return false;
    }
  } spy;
  screen.installEventFilter(&spy);
  screen.show();
  // The 1920 x 1080 picture fills the 1000 x 1000 screen's width, 219 pixels down.
  const double scale = 1000.0 / 1920;
  struct Case {
    const char* what;
    QSize frame;
    QRect changed;
    // The second argument to set_frame is the changed rectangle; an empty one means the whole
    // frame changed.
    QRect shown;  // where the change is on the screen; empty: all of it
  } cases[] = {
      {"one tile", {1920, 1080}, {128, 256, 128, 128},
       QRect(QPoint(128 * scale, 219 + 256 * scale), QSize(128 * scale, 128 * scale))},
      {"all of it", {1920, 1080}, {}, {}},
      {"another size", {1280, 720}, {0, 0, 128, 128}, {}},
  };
  for (const auto& c : cases) {
    // Paints still pending from show or the previous case are flushed before the spy is cleared.
    QCoreApplication::processEvents();
    spy.painted = QRegion();
    screen.set_frame(solid_frame(c.frame.width(), c.frame.height(), Qt::blue), c.changed);
    test::wait_until([&] { return !spy.painted.isEmpty(); });
    if (c.shown.isEmpty()) {
      EXPECT_EQ(spy.painted.boundingRect(), screen.rect()) << c.what;
    } else {
      EXPECT_TRUE(spy.painted.boundingRect().contains(c.shown)) << c.what;
      // The painted area may exceed the scaled tile by at most 4 pixels on each side to allow for
      // rounding.
      EXPECT_TRUE(c.shown.adjusted(-4, -4, 4, 4).contains(spy.painted.boundingRect())) << c.what;
    }
  }
  screen.removeEventFilter(&spy);
}

TEST_F(RemoteScreenTest, NothingMapsBeforeTheFirstFrame) {
  // A fresh widget that never got a frame has nothing to map to, and it paints only background.
  RemoteScreen empty;
  empty.resize(400, 300);
  EXPECT_FALSE(empty.map_to_remote({200, 150}).has_value());
  EXPECT_EQ(test::pixel_at(&empty, {5, 5}), theme::qcolor(theme::Role::BG));
}

// One throttle step: the event timestamp in ms, the position, and whether a move should be sent.
struct MoveStep {
  quint64 ms;
  QPointF pos;
  bool sent;
};

TEST_F(RemoteScreenTest, MovesAreLimitedToSixtyASecond) {
  // Timing is measured from the last move that passed the clock, even one dropped for lying in a
  // bar: 1110 is only 10 ms after 1100, while 1117 is 17 ms after it.
  const std::vector<MoveStep> steps = {
      {1000, {100, 300}, true},   // the first move always goes
      {1005, {110, 300}, false},  // 5 ms later
      {1016, {120, 300}, false},  // 16 ms: still under 1/60 s
      {1017, {130, 300}, true},   // 17 ms
      {1030, {140, 300}, false},
      {1034, {150, 300}, true},
      {1100, {150, 10}, false},   // passes the clock but lies in a bar: nothing sent ...
      {1110, {160, 300}, false},  // ... and it still counts as the last move
      {1117, {170, 300}, true},
      {50, {180, 300}, true},  // a clock that went back does not stall the pointer
  };
  for (const MoveStep& step : steps) {
    SCOPED_TRACE(step.ms);
    sent.clear();
    move(step.pos, step.ms);
    ASSERT_EQ(sent.size(), step.sent ? 1u : 0u);
    if (step.sent) {
      EXPECT_EQ(sent[0].action, "move");
      // Moves are expected to report the button as "left" even with no button held.
      EXPECT_EQ(sent[0].button, "left");
      // The picture fills the widget's width, so remote x is the local x divided by 1000.
      EXPECT_DOUBLE_EQ(sent[0].x, step.pos.x() / 1000.0);
    }
  }
  // A click right after a dropped move carries its own position.
  move({190, 300}, 60);
  sent.clear();
  mouse(QEvent::MouseButtonPress, {200, 500}, Qt::LeftButton, 61);
  ASSERT_EQ(sent.size(), 1u);
  // The press at x 200 is sent with its own position, 0.2, not the last one sent.
  EXPECT_DOUBLE_EQ(sent[0].x, 0.2);
}

TEST_F(RemoteScreenTest, ButtonsAndDoubleClick) {
  struct ButtonCase {
    Qt::MouseButton button;
    const char* name;
  };
  // The back button has no name of its own and is expected to go out as "left".
  for (const ButtonCase& c : {ButtonCase{Qt::LeftButton, "left"},
                              {Qt::RightButton, "right"},
                              {Qt::MiddleButton, "middle"},
                              {Qt::BackButton, "left"}}) {
    SCOPED_TRACE(c.name);
    sent.clear();
    // Qt delivers a double click as press, release, double click, release.
    mouse(QEvent::MouseButtonPress, CENTRE, c.button);
    mouse(QEvent::MouseButtonRelease, CENTRE, c.button);
    mouse(QEvent::MouseButtonDblClick, CENTRE, c.button);
    mouse(QEvent::MouseButtonRelease, CENTRE, c.button);
    // The double-click event is sent as a second down, so each press has one matching up.
    ASSERT_EQ(sent.size(), 4u);
    const char* order[] = {"down", "up", "down", "up"};
    for (size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(sent[i].action, order[i]);
      EXPECT_EQ(sent[i].button, c.name);
      EXPECT_DOUBLE_EQ(sent[i].x, 0.5);
    }
  }
}

TEST_F(RemoteScreenTest, WheelAxes) {
  struct WheelCase {
    const char* what;
    QPointF pos;
    QPoint angle;
    // Expected delta and axis, or nullopt when nothing should be sent.
    std::optional<std::pair<int, bool>> sent;  // delta, horizontal
  };
  const std::vector<WheelCase> cases = {
      {"up", CENTRE, {0, 120}, std::pair{120, false}},
      {"down", CENTRE, {0, -240}, std::pair{-240, false}},
      {"right", CENTRE, {120, 0}, std::pair{120, true}},
      {"left", CENTRE, {-60, 0}, std::pair{-60, true}},
      {"diagonal goes vertical", CENTRE, {30, -120}, std::pair{-120, false}},
      {"no movement", CENTRE, {0, 0}, std::nullopt},
      {"in a bar", {500, 10}, {0, 120}, std::nullopt},
  };
  for (const WheelCase& c : cases) {
    SCOPED_TRACE(c.what);
    sent.clear();
    wheel(c.pos, c.angle);
    if (!c.sent) {
      EXPECT_TRUE(sent.empty());
      continue;
    }
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].action, "wheel");
    EXPECT_EQ(sent[0].delta, c.sent->first);
    EXPECT_EQ(sent[0].horizontal, c.sent->second);
    EXPECT_DOUBLE_EQ(sent[0].y, 0.5);
  }
}

TEST_F(RemoteScreenTest, KeysGoOutWithTheirCodesAndComeUpAsTheyWentDown) {
  key(QEvent::KeyPress, Qt::Key_Control, KEY_RIGHTCTRL, XK_Control_R, Qt::ControlModifier);
  key(QEvent::KeyPress, Qt::Key_Left, KEY_LEFT, XK_Left, Qt::ControlModifier);
  key(QEvent::KeyRelease, Qt::Key_Left, KEY_LEFT, XK_Left, Qt::ControlModifier);
  key(QEvent::KeyRelease, Qt::Key_Control, KEY_RIGHTCTRL, XK_Control_R);
  // Keypad 1 with Num Lock on, released after Num Lock went off: the release
  // repeats the press's codes.
  key(QEvent::KeyPress, Qt::Key_1, KEY_KP1, XK_KP_1, Qt::KeypadModifier, "1");
  // The release arrives as Key_End because Num Lock went off, yet it has to go out with the same
  // codes as the press so the remote lets go of the key it pressed.
  key(QEvent::KeyRelease, Qt::Key_End, KEY_KP1, XK_KP_End, Qt::KeypadModifier);
  // Auto-repeat: further downs, one up.
  key(QEvent::KeyPress, Qt::Key_A, KEY_A, XK_a, Qt::NoModifier, "a");
  // An auto-repeat release is dropped, while the auto-repeat press that follows goes out as
  // another down.
  key(QEvent::KeyRelease, Qt::Key_A, KEY_A, XK_a, Qt::NoModifier, "a", true);
  key(QEvent::KeyPress, Qt::Key_A, KEY_A, XK_a, Qt::NoModifier, "a", true);
  key(QEvent::KeyRelease, Qt::Key_A, KEY_A, XK_a, Qt::NoModifier, "a");
  // Tab stays with the remote instead of moving the focus.
  key(QEvent::KeyPress, Qt::Key_Tab, KEY_TAB, XK_Tab, Qt::NoModifier, "\t");
  struct Expect {
    int vk, scan;
    bool down;
    const char* text;
  };
  // Releases always carry empty text, even where the Qt event had some, and Control and Tab
  // presses carry none either.
  const std::vector<Expect> expected = {
      {0xA3, 0xE01D, true, ""},  {0x25, 0xE04B, true, ""}, {0x25, 0xE04B, false, ""},
      {0xA3, 0xE01D, false, ""}, {0x61, 0x4F, true, "1"},  {0x61, 0x4F, false, ""},
      {0x41, 0x1E, true, "a"},   {0x41, 0x1E, true, "a"},  {0x41, 0x1E, false, ""},
      {0x09, 0x0F, true, ""},
  };
  ASSERT_EQ(sent.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(sent[i].action, "key");
    EXPECT_EQ(sent[i].vk, expected[i].vk);
    EXPECT_EQ(sent[i].scan, expected[i].scan);
    EXPECT_EQ(sent[i].down, expected[i].down);
    EXPECT_EQ(sent[i].text, QString::fromUtf8(expected[i].text));
  }
}

TEST_F(RemoteScreenTest, ViewerShortcutsStayHere) {
  // F11 and Ctrl+W are kept for the viewer; of all the events below, only the Control press is
  // forwarded.
  key(QEvent::KeyPress, Qt::Key_F11, KEY_F11, XK_F11);
  key(QEvent::KeyRelease, Qt::Key_F11, KEY_F11, XK_F11);
  key(QEvent::KeyPress, Qt::Key_Control, KEY_LEFTCTRL, XK_Control_L, Qt::ControlModifier);
  key(QEvent::KeyPress, Qt::Key_W, KEY_W, XK_w, Qt::ControlModifier, "\x17");
  key(QEvent::KeyRelease, Qt::Key_W, KEY_W, XK_w, Qt::ControlModifier, "\x17");
  // Ctrl+W on a Cyrillic layout is the same shortcut.
  key(QEvent::KeyPress, 0x0446, KEY_W, XK_Cyrillic_tse, Qt::ControlModifier, "ц");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].vk, 0xA2);

  // The window's shortcuts only see what is not meant for the remote.
  struct OverrideCase {
    const char* what;
    int qt_key;
    Qt::KeyboardModifiers modifiers;
    bool draw_mode;
    bool taken_for_remote;
  };
  for (const OverrideCase& c : {
           OverrideCase{"F11", Qt::Key_F11, Qt::NoModifier, false, false},
           OverrideCase{"Ctrl+W", Qt::Key_W, Qt::ControlModifier, false, false},
           OverrideCase{"Ctrl+Z for the remote", Qt::Key_Z, Qt::ControlModifier, false, true},
           OverrideCase{"Alt+F for the remote", Qt::Key_F, Qt::AltModifier, false, true},
           OverrideCase{"Ctrl+Z while drawing", Qt::Key_Z, Qt::ControlModifier, true, false},
       }) {
    SCOPED_TRACE(c.what);
    // In draw mode even Ctrl+Z is left to the window, so the board's own shortcuts can act.
    screen.set_draw_mode(c.draw_mode);
    QKeyEvent event(QEvent::ShortcutOverride, c.qt_key, c.modifiers);
    // A new QKeyEvent starts out accepted, so it is cleared first and the result reflects only
    // what the widget decided.
    event.ignore();
    QApplication::sendEvent(&screen, &event);
    EXPECT_EQ(event.isAccepted(), c.taken_for_remote);
  }
}

// Through Qt's own shortcut machinery, as in the viewer window: Ctrl+W
// opens the board, the remote gets Ctrl back up and never sees the W.
TEST(RemoteScreenWindowTest, CtrlWOpensTheBoardAndLetsGoOfCtrl) {
  QWidget window;
  // The screen is a child of a window whose QAction owns the shortcut, so Qt's shortcut dispatch
  // runs as it would in the viewer.
  auto* screen = new RemoteScreen(&window);
  screen->setGeometry(0, 0, 400, 300);
  screen->set_frame(solid_frame(400, 300));
  auto* whiteboard = new QAction(&window);
  whiteboard->setShortcut(QKeySequence(QStringLiteral("Ctrl+W")));
  window.addAction(whiteboard);
  QObject::connect(whiteboard, &QAction::triggered, screen,
                   [screen] { screen->set_draw_mode(true); });
  std::vector<std::pair<int, bool>> keys;
  QObject::connect(screen, &RemoteScreen::key_event,
                   [&keys](int vk, int, bool down, const QString&) {
                     keys.push_back({vk, down});
                   });
  window.show();
  window.activateWindow();
  screen->setFocus();
  // Shortcuts only fire for the active window, so the test waits for activation and focus before
  // sending keys.
  ASSERT_TRUE(test::wait_until([&] { return window.isActiveWindow() && screen->hasFocus(); }));

  QKeyEvent ctrl(QEvent::KeyPress, Qt::Key_Control, Qt::ControlModifier, KEY_LEFTCTRL + 8,
                 XK_Control_L, 0);
  QApplication::sendEvent(screen, &ctrl);
  QKeyEvent w(QEvent::KeyPress, Qt::Key_W, Qt::ControlModifier, KEY_W + 8, XK_w, 0,
              QStringLiteral("\x17"));
  QApplication::sendEvent(screen, &w);

  EXPECT_TRUE(screen->draw_mode());
  // Control goes down and comes back up, and the W itself never reaches the remote.
  const std::vector<std::pair<int, bool>> expected = {{0xA2, true}, {0xA2, false}};
  EXPECT_EQ(keys, expected);
}

TEST_F(RemoteScreenTest, NothingStaysHeldWhenForwardingStops) {
  struct StopCase {
    const char* what;
    std::function<void(RemoteScreen&)> stop;
  };
  // Each case stops forwarding in a different way, and each one must release everything still
  // held.
  const std::vector<StopCase> cases = {
      {"control switched off", [](RemoteScreen& s) { s.set_control_enabled(false); }},
      {"whiteboard opened", [](RemoteScreen& s) { s.set_draw_mode(true); }},
      {"focus lost",
       [](RemoteScreen& s) {
         QFocusEvent out(QEvent::FocusOut, Qt::ActiveWindowFocusReason);
         QApplication::sendEvent(&s, &out);
       }},
      {"hidden", [](RemoteScreen& s) {
         // The widget is shown first because hiding one that was never shown sends no hide event.
         s.show();
         s.hide();
       }}};
  for (const StopCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Control is switched on and draw mode off at the start of each case, undoing what the
    // previous stop changed.
    screen.set_control_enabled(true);
    screen.set_draw_mode(false);
    key(QEvent::KeyPress, Qt::Key_Control, KEY_LEFTCTRL, XK_Control_L, Qt::ControlModifier);
    key(QEvent::KeyPress, Qt::Key_Q, KEY_Q, XK_q, Qt::ControlModifier, "\x11");
    // The right button goes down at 250,500, which maps to 0.25, 0.5.
    mouse(QEvent::MouseButtonPress, {250, 500}, Qt::RightButton);
    sent.clear();
    c.stop(screen);
    // Three releases are expected: Control, Q and the right button, with the button let go where
    // it went down.
    ASSERT_EQ(sent.size(), 3u);
    int key_ups = 0;
    for (const Sent& s : sent) {
      if (s.action == "key") {
        EXPECT_FALSE(s.down);
        EXPECT_TRUE(s.vk == 0xA2 || s.vk == 0x51) << s.vk;
        ++key_ups;
      } else {
        EXPECT_EQ(s.action, "up");
        EXPECT_EQ(s.button, "right");
        EXPECT_DOUBLE_EQ(s.x, 0.25);
        EXPECT_DOUBLE_EQ(s.y, 0.5);
      }
    }
    EXPECT_EQ(key_ups, 2);
    // The real releases that follow have nothing left to let go.
    sent.clear();
    // Forwarding is switched back on so the real releases would be sent if anything were still
    // held.
    screen.set_control_enabled(true);
    screen.set_draw_mode(false);
    key(QEvent::KeyRelease, Qt::Key_Q, KEY_Q, XK_q, Qt::ControlModifier);
    key(QEvent::KeyRelease, Qt::Key_Control, KEY_LEFTCTRL, XK_Control_L);
    mouse(QEvent::MouseButtonRelease, {250, 500}, Qt::RightButton);
    // A second release_held finds nothing held and sends nothing.
    screen.release_held();
    EXPECT_TRUE(sent.empty());
  }
}

TEST_F(RemoteScreenTest, ADragThatEndsInABarLetsGoAtThePictureEdge) {
  mouse(QEvent::MouseButtonPress, CENTRE);
  sent.clear();
  // A release in the top bar is clamped to the picture edge: x stays 750/1000 and y becomes 0.
  mouse(QEvent::MouseButtonRelease, {750, 5});
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].action, "up");
  EXPECT_DOUBLE_EQ(sent[0].x, 0.75);
  EXPECT_DOUBLE_EQ(sent[0].y, 0.0);
  // A button that went down in a bar never reached the remote: no release either.
  sent.clear();
  // A press in a bar is not sent, so its release is not sent either.
  click({500, 5});
  EXPECT_TRUE(sent.empty());
}

TEST_F(RemoteScreenTest, WithoutControlNothingIsSent) {
  // With control off, every kind of input is dropped, including the double click and key events.
  screen.set_control_enabled(false);
  move(CENTRE, 1000);
  click(CENTRE);
  mouse(QEvent::MouseButtonDblClick, CENTRE);
  wheel(CENTRE, {0, 120});
  key(QEvent::KeyPress, Qt::Key_A, KEY_A, XK_a, Qt::NoModifier, "a");
  key(QEvent::KeyRelease, Qt::Key_A, KEY_A, XK_a);
  EXPECT_TRUE(sent.empty());
}

class RemoteScreenDrawTest : public RemoteScreenTest {
 protected:
  RemoteScreenDrawTest() {
    // The board is opened and linked before draw mode starts; each finished operation is both
    // recorded and added to the board.
    board.set_open(true);
    screen.set_board(&board);
    screen.set_draw_mode(true);
    screen.set_op_finished([this](const Json& op) {
      ops.push_back(op);
      board.add(op);
    });
  }
  // Moves in a stroke are built directly because they need no event button with the left button
  // held, which the mouse helper cannot produce.
  void stroke(const std::vector<QPointF>& points) {
    mouse(QEvent::MouseButtonPress, points.front());
    for (size_t i = 1; i < points.size(); ++i) {
      QMouseEvent event(QEvent::MouseMove, points[i], screen.mapToGlobal(points[i]), Qt::NoButton,
                        Qt::LeftButton, Qt::NoModifier);
      QApplication::sendEvent(&screen, &event);
    }
    mouse(QEvent::MouseButtonRelease, points.back());
  }

  Whiteboard board;
  std::vector<Json> ops;
};

TEST_F(RemoteScreenDrawTest, AStrokeIsOneOperation) {
  struct DrawCase {
    const char* tool;
    std::vector<QPointF> points;
    // Expected stored points in remote coordinates; an empty list means no operation was finished.
    std::vector<std::array<double, 2>> stored;  // empty: no operation
  };
  const std::vector<DrawCase> cases = {
      {"pen", {{0, 219}, {500, 500}, {500, 10}, {1000, 781}}, {{0, 0}, {0.5, 0.5}, {1, 1}}},
      {"highlighter", {{500, 500}}, {{0.5, 0.5}}},
      {"rect", {{0, 219}, {250, 500}, {500, 500}}, {{0, 0}, {0.5, 0.5}}},
      {"arrow", {{500, 500}}, {}},            // a shape needs two points
      {"line", {{500, 10}, {500, 500}}, {}},  // started in a bar: nothing pending
  };
  for (const DrawCase& c : cases) {
    SCOPED_TRACE(c.tool);
    ops.clear();
    screen.set_tool(c.tool);
    stroke(c.points);
    if (c.stored.empty()) {
      EXPECT_TRUE(ops.empty());
      continue;
    }
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_EQ(ops[0]["tool"], c.tool);
    EXPECT_EQ(ops[0]["color"], DEFAULT_COLOR);
    EXPECT_EQ(ops[0]["size"], 5.0);
    ASSERT_EQ(ops[0]["points"].size(), c.stored.size());
    for (size_t i = 0; i < c.stored.size(); ++i) {
      EXPECT_DOUBLE_EQ(ops[0]["points"][i][0].get<double>(), c.stored[i][0]);
      EXPECT_DOUBLE_EQ(ops[0]["points"][i][1].get<double>(), c.stored[i][1]);
    }
  }
  // Only the pen, highlighter and rectangle operations reached the board.
  EXPECT_EQ(board.snapshot().size(), 3u);
  EXPECT_TRUE(sent.empty());  // drawing never reaches the remote's mouse
}

TEST_F(RemoteScreenDrawTest, TextIsAskedForAndPlacedAtOnce) {
  test::ScriptedPrompter prompter;
  ScopedPrompter scoped(&prompter);
  // Text is trimmed, so only the first entry gives an operation; the blank entry and the cancelled
  // one (nullopt) add nothing.
  prompter.entries = {QStringLiteral("  hello  "), QStringLiteral("   "), std::nullopt};
  screen.set_tool(QStringLiteral("text"));
  screen.set_colour(QStringLiteral("#00ff00"));
  screen.set_pen_size(12);
  // Each click in text mode prompts once, giving three prompts for three clicks.
  for (int i = 0; i < 3; ++i) click(CENTRE);
  ASSERT_EQ(prompter.prompts.size(), 3u);
  EXPECT_EQ(prompter.prompts[0].title, "Add text");
  EXPECT_EQ(prompter.prompts[0].text, "Text to place:");
  ASSERT_EQ(ops.size(), 1u);  // blank and cancelled add nothing
  EXPECT_EQ(ops[0]["text"], "hello");
  EXPECT_EQ(ops[0]["color"], "#00ff00");
  // The colour and pen size set earlier are stored with the text operation.
  EXPECT_EQ(ops[0]["size"], 12.0);
}

TEST_F(RemoteScreenDrawTest, ThePendingStrokeIsPaintedOverThePicture) {
  // The colour at 500,600 is read before the stroke so any change can be detected.
  const QColor before = test::pixel_at(&screen, {500, 600});
  mouse(QEvent::MouseButtonPress, {300, 600});
  // The move keeps the left button held, so the line from 300,600 to 700,600 passes over the
  // sampled pixel.
  QMouseEvent event(QEvent::MouseMove, QPointF(700, 600), screen.mapToGlobal(QPointF(700, 600)),
                    Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(&screen, &event);
  screen.set_colour(QStringLiteral("#0000ff"));  // later colour changes leave the stroke alone
  EXPECT_NE(test::pixel_at(&screen, {500, 600}), before);
  EXPECT_TRUE(ops.empty());  // nothing finished until the button comes up
}

}  // namespace
}  // namespace qvr::ui
