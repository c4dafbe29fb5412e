// The viewer window against a fake session port: what it sends, what it
// asks, and how it ends. The screen's own geometry and key handling are
// covered by the RemoteScreen tests.
#include "qvr/ui/viewerwindow.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDropEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMimeData>
#include <QSlider>
#include <QStatusBar>
#include <QToolBar>
#include <QUrl>

#include <X11/keysym.h>
#include <linux/input-event-codes.h>

#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qvr/base/config.h"
#include "qvr/data/whiteboard.h"
#include "qvr/session/host_session.h"
#include "qvr/ui/dialogs.h"
#include "qvr/ui/remotescreen.h"
#include "qvr/ui/theme.h"
#include "qvr/ui/viewerport.h"
#include "qvr/ui/widgets.h"
#include "support/gui_test.h"
#include "support/scripted_prompter.h"
#include "support/temp_dir.h"

namespace qvr::ui {
namespace {

// One recorded port call: the method's name and its arguments in call order, so a test can compare
// a whole argument list with QVariantList equality.
struct Call {
  std::string what;
  QVariantList args;
};

// Records every call; the state it reports is set by the test.
class FakePort : public ViewerPort {
 public:
  // Every call in the order it was made. Tests clear it before a step so that only what follows
  // the step is checked.
  std::vector<Call> calls;
  // Returned by peer_id. The first test expects the window title to show it grouped in threes,
  // "481 203 977".
  QString id = QStringLiteral("481203977");
  // Reported by is_live. close() sets it false, and tests set it false themselves before emitting
  // disconnected so the window sees the session as gone.
  bool live = true;
  // Returned by peer_info: the host's capability map, with keys such as can_input, can_whiteboard,
  // can_resolution, can_camera and monitors.
  QVariantMap info;
  QVariantMap stream;
  // Reported by awaiting_totp. One case sets it before open to check that the window asks for a
  // code as soon as it opens.
  bool totp = false;
  // The default identity state, under which the tests that open a window without setting it expect
  // no identity prompt.
  QString identity = QStringLiteral("trusted");
  // Together with stored, handed out by peer_fingerprint and stored_fingerprint. Only the identity
  // case that is known before open sets them.
  QString fingerprint;
  QString stored;
  // Handed out by whiteboard(). wb_set_open also updates it, so the board's open state always
  // matches the last value sent.
  Whiteboard board;
  // send_file returns the current value and then increments it. The first dropped file gets id 1
  // and the second gets 2, which is why the drop test's file_progress(2, ...) lands on the second
  // row.
  std::uint32_t next_transfer = 1;

  // Collects the argument lists of every call with this name, in call order. With no such call it
  // returns an empty vector, so .empty() checks that nothing was sent.
  std::vector<QVariantList> of(const std::string& what) const {
    std::vector<QVariantList> out;
    for (const Call& c : calls)
      if (c.what == what) out.push_back(c.args);
    return out;
  }
  // The name of every call in order. The close test uses it to check which calls came and in what
  // sequence.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const Call& c : calls) out.push_back(c.what);
    return out;
  }

  // These getters return the test's fields unchanged, so the window sees whatever state the test
  // set before open() or before emitting a signal.
  QString peer_id() const override { return id; }
  bool is_live() const override { return live; }
  QVariantMap peer_info() const override { return info; }
  QVariantMap remote() const override { return stream; }
  bool awaiting_totp() const override { return totp; }
  QString identity_state() const override { return identity; }
  QString peer_fingerprint() const override { return fingerprint; }
  QString stored_fingerprint() const override { return stored; }
  // Fixed at 24.6 so the statistics test can check rounding: the status line shows it as "25 fps".
  double measured_fps() const override { return 24.6; }
  Whiteboard* whiteboard() override { return &board; }

  // Records monitor, fps, quality, scale and codec in that order. The tests read these at indexes
  // 0 to 4.
  void request_stream(int monitor, int fps, int quality, QSize scale,
                      const QString& codec) override {
    record("request_stream", {monitor, fps, quality, scale, codec});
  }
  // Arguments are recorded as fps at index 0, quality at 1 and scale at 2. The resize and quality
  // tests rely on these positions.
  void set_quality(int fps, int quality, QSize scale) override {
    record("set_quality", {fps, quality, scale});
  }
  void request_modes() override { record("request_modes", {}); }
  void match_resolution(int width, int height) override {
    record("match_resolution", {width, height});
  }
  void restore_resolution() override { record("restore_resolution", {}); }
  // Records the whole mouse event. The end-of-session test checks that none arrive once the
  // session has ended.
  void send_mouse(const QString& action, double x, double y, const QString& button, int delta,
                  bool horizontal) override {
    record("send_mouse", {action, x, y, button, delta, horizontal});
  }
  // Records vk, scan, down and text in that order. Tests read index 0 as the code and index 2 as
  // the press or release flag.
  void send_key(int vk, int scan, bool down, const QString& text) override {
    record("send_key", {vk, scan, down, text});
  }
  void request_camera() override { record("request_camera", {}); }
  void stop_camera() override { record("stop_camera", {}); }
  void request_audio() override { record("request_audio", {}); }
  void stop_audio() override { record("stop_audio", {}); }
  void send_totp_code(const QString& code) override { record("send_totp_code", {code}); }
  // Besides recording the reason, it clears live, so any later is_live call reports the session as
  // gone.
  void close(const QString& reason) override {
    record("close", {reason});
    live = false;
  }
  void wb_set_open(bool open) override {
    record("wb_set_open", {open});
    board.set_open(open);
  }
  // The op itself is not recorded, so tests can only count these calls.
  void wb_add_op(const Json&) override { record("wb_add_op", {}); }
  void wb_undo() override { record("wb_undo", {}); }
  void wb_clear() override { record("wb_clear", {}); }
  // Always returns an id and never an empty optional, so every file handed to it gets a transfer
  // row.
  std::optional<std::uint32_t> send_file(const QString& path) override {
    record("send_file", {path});
    return next_transfer++;
  }
  // An absent folder is recorded as an empty QString, so every recorded call carries exactly two
  // arguments.
  void accept_file(int id_, const std::optional<QString>& folder) override {
    record("accept_file", {id_, folder.value_or(QString())});
  }
  void reject_file(int id_) override { record("reject_file", {id_}); }
  void cancel_file(int id_) override { record("cancel_file", {id_}); }
  // Returns the facts member declared below, which stays an empty optional unless a test sets it.
  std::optional<SessionFacts> session_facts() const override { return facts; }
  // The call is recorded, but no explorer port is returned: the result is always nullptr.
  ExplorerPort* make_explorer_port(QObject*) override {
    record("make_explorer_port", {});
    return nullptr;
  }
  std::optional<SessionFacts> facts;

 private:
  // Takes the argument list by value and moves it into the log.
  void record(const char* what, QVariantList args) { calls.push_back({what, std::move(args)}); }
};

// Each test configures port and settings, then calls open(). Prompts the window raises go to the
// scripted prompter, which records each one and plays back the queued entries and answers.
class ViewerWindowTest : public ::testing::Test {
 protected:
  // The theme is applied to the running QApplication before any window is built. scoped_ is
  // declared after prompter, so it is built after it and destroyed before it, and the destructor
  // body runs while scoped_ is still in place, which keeps every prompt recorded.
  ViewerWindowTest() : scoped_(&prompter) {
    theme::apply(qobject_cast<QApplication*>(QCoreApplication::instance()));
  }
  // drop_window runs here, while scoped_ still exists, so whatever the window does while it is
  // destroyed still goes through the scripted prompter.
  ~ViewerWindowTest() override { drop_window(); }

  // Built after the test has set up the port's state and the settings.
  void open() {
    // The window is handed the port and takes ownership of it, so from here on deleting the window
    // also deletes the port.
    window = new ViewerWindow(port, settings);
    port_owned = true;
    // Reset so that each case of a table counts only the closed signals of its own window.
    closed_count = 0;
    QObject::connect(window, &ViewerWindow::closed, [this] { ++closed_count; });
    window->show();
    // The stream is requested only after the window is shown, so this waits for it. Because
    // ASSERT_TRUE sits inside a helper, a failure returns from open() only, and the test body
    // keeps running.
    ASSERT_TRUE(test::wait_until([&] { return !port->of("request_stream").empty(); }));
  }

  // The window goes with the port it owns; a port no window took goes alone.
  void drop_window() {
    // window is a QPointer, so it is null once the window has been deleted. In that case the port
    // went with it, and port_owned stops a second delete.
    if (window) {
      delete window;
    } else if (!port_owned) {
      delete port;
    }
  }
  // A port for the next window of a table of cases.
  void fresh_port() {
    // The previous window and its port are dropped first. In the first case of a table this
    // deletes the fixture's initial port, which no window ever took.
    drop_window();
    // Every table case starts from a port with all its defaults, so no state leaks from one case
    // into the next.
    port = new FakePort;
    port_owned = false;
  }

  // Looks up a widget or action by its objectName. label() dereferences the result directly, so
  // the object name it is given must exist.
  template <class T>
  T* child(const char* name) const {
    return window->findChild<T*>(QLatin1String(name));
  }
  QAction* action(const char* name) const { return child<QAction>(name); }
  QString label(const char* name) const { return child<QLabel>(name)->text(); }

  // A fresh temporary directory for each test, declared before settings because the settings file
  // lives inside it. Each test therefore starts with empty settings.
  test::TempDir dir;
  Settings settings{dir / "settings.json"};
  test::ScriptedPrompter prompter;
  // Allocated when the fixture is built. It is deleted by the window if open() ran, and by
  // drop_window otherwise.
  FakePort* port = new FakePort;  // owned by the window once it is open
  bool port_owned = false;
  // A QPointer, so it becomes null if the window is deleted anywhere else.
  QPointer<ViewerWindow> window;
  // Counts emissions of the window's closed signal. Every ending tested here expects exactly one.
  int closed_count = 0;

 private:
  ScopedPrompter scoped_;
};

TEST_F(ViewerWindowTest, OpensOnTheSessionsPeerAndAsksForTheStreamOnce) {
  open();
  // The title shows the peer id in groups of three digits, and the status line reads
  // "Connecting..." until stream_info arrives.
  EXPECT_EQ(window->windowTitle(), "Quelvar - 481 203 977");
  EXPECT_EQ(label("status_left"), "Connecting...");
  EXPECT_EQ(window->focusWidget(), window->screen());
  ASSERT_EQ(port->of("request_stream").size(), 1u);
  const QVariantList args = port->of("request_stream").front();
  // With no settings saved, the stream is requested for monitor 0 at 60 fps, quality 70 and the
  // "auto" codec.
  EXPECT_EQ(args[0].toInt(), 0);
  EXPECT_EQ(args[1].toInt(), 60);
  EXPECT_EQ(args[2].toInt(), 70);
  // The scale asked for is the window's preferred scale, and it is never smaller than 640 x 480.
  EXPECT_EQ(args[3].toSize(), window->preferred_scale());
  EXPECT_GE(args[3].toSize().width(), 640);
  EXPECT_GE(args[3].toSize().height(), 480);
  EXPECT_EQ(args[4].toString(), "auto");
}

TEST_F(ViewerWindowTest, AFrameRateSettingNotOfferedStartsAtTheFirstEntry) {
  // 12 is not among the fps box's entries, so the box falls back to its first entry, 5. The stream
  // request uses that same value, not the stored 12.
  settings.set("fps", 12);
  open();
  EXPECT_EQ(child<QComboBox>("fps_box")->currentText(), "5");
  EXPECT_EQ(port->of("request_stream").front()[1].toInt(), 5);
}

TEST_F(ViewerWindowTest, FramesReachTheScreenWithoutACopy) {
  open();
  QImage frame(320, 200, QImage::Format_BGR888);
  frame.fill(Qt::blue);
  emit port->frame_ready(frame);
  // Equal constBits pointers show that the screen and last_frame hold the same pixel buffer as the
  // emitted image, through QImage's implicit sharing, not through a copy.
  EXPECT_EQ(window->screen()->frame().constBits(), frame.constBits());
  EXPECT_EQ(window->last_frame().constBits(), frame.constBits());
}

TEST_F(ViewerWindowTest, KeysGoOutWithTheirCodeAndTextOnlyWithoutOne) {
  open();
  emit window->screen()->key_event(0x41, 0x1E, true, QStringLiteral("a"));
  emit window->screen()->key_event(0, 0, true, QStringLiteral("é"));
  const auto keys = port->of("send_key");
  ASSERT_EQ(keys.size(), 2u);
  // A key with a nonzero code is sent with empty text. Only a key with code 0 carries its text, as
  // the "é" case shows.
  EXPECT_EQ(keys[0], (QVariantList{0x41, 0x1E, true, QString()}));
  EXPECT_EQ(keys[1], (QVariantList{0, 0, true, QStringLiteral("é")}));

  port->calls.clear();
  action("ctrl_alt_del")->trigger();
  std::vector<std::pair<int, bool>> sent;
  for (const QVariantList& k : port->of("send_key")) sent.push_back({k[0].toInt(), k[2].toBool()});
  // The action sends three presses and then the three releases in reverse order, so the remote
  // never sees a key released while it is still inside the combination.
  const std::vector<std::pair<int, bool>> expected = {{17, true},  {18, true},  {46, true},
                                                      {46, false}, {18, false}, {17, false}};
  EXPECT_EQ(sent, expected);
}

// Through Qt's real shortcut machinery: F11 and Ctrl+W act here, the remote
// sees neither, and the Ctrl held when the board opened comes back up.
TEST_F(ViewerWindowTest, WindowShortcutsStayHereAndLeaveNothingHeld) {
  open();
  // Shortcuts only fire in the active window with the screen focused, so the test waits for both
  // before sending any key.
  window->activateWindow();
  window->screen()->setFocus();
  ASSERT_TRUE(
      test::wait_until([&] { return window->isActiveWindow() && window->screen()->hasFocus(); }));
  auto press = [&](QEvent::Type type, int key, Qt::KeyboardModifiers mods, int code, int sym,
                   const QString& text = {}) {
    // The native scan code is the Linux input code plus 8, the offset X11 keycodes have from evdev
    // codes.
    QKeyEvent event(type, key, mods, code + 8, sym, 0, text);
    QApplication::sendEvent(window->screen(), &event);
  };

  press(QEvent::KeyPress, Qt::Key_Control, Qt::ControlModifier, KEY_LEFTCTRL, XK_Control_L);
  // Ctrl+W opens the board. Two key events reach the port: the Ctrl press and a Ctrl release the
  // window adds itself, so the remote is not left holding Ctrl. W is never sent.
  press(QEvent::KeyPress, Qt::Key_W, Qt::ControlModifier, KEY_W, XK_w, QStringLiteral("\x17"));
  EXPECT_TRUE(action("whiteboard")->isChecked());
  EXPECT_TRUE(window->screen()->draw_mode());
  EXPECT_TRUE(child<QToolBar>("Whiteboard")->isVisible());
  ASSERT_EQ(port->of("wb_set_open").size(), 1u);
  EXPECT_TRUE(port->of("wb_set_open")[0][0].toBool());
  EXPECT_EQ(label("status_notice"), "Whiteboard - remote control paused");
  const auto keys = port->of("send_key");
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0], (QVariantList{0xA2, KEY_LEFTCTRL, true, QString()}));
  EXPECT_EQ(keys[1], (QVariantList{0xA2, KEY_LEFTCTRL, false, QString()}));
  press(QEvent::KeyRelease, Qt::Key_W, Qt::ControlModifier, KEY_W, XK_w);
  press(QEvent::KeyRelease, Qt::Key_Control, Qt::NoModifier, KEY_LEFTCTRL, XK_Control_L);

  // Closing the board gives the keyboard back; F11 still stays here.
  action("whiteboard")->trigger();
  // Turning the board off ends draw mode and clears the notice.
  EXPECT_FALSE(window->screen()->draw_mode());
  EXPECT_EQ(label("status_notice"), "");
  port->calls.clear();
  // F11 toggles full screen on this side. Neither its press nor its release is sent to the remote.
  press(QEvent::KeyPress, Qt::Key_F11, Qt::NoModifier, KEY_F11, XK_F11);
  EXPECT_TRUE(action("full_screen")->isChecked());
  press(QEvent::KeyRelease, Qt::Key_F11, Qt::NoModifier, KEY_F11, XK_F11);
  EXPECT_TRUE(port->of("send_key").empty());
}

TEST_F(ViewerWindowTest, AHostWithoutTheBoardKeepsItClosed) {
  // can_whiteboard false makes the board action show a prompt instead. The action stays unchecked,
  // and wb_set_open is never sent.
  port->info = {{QStringLiteral("can_input"), true}, {QStringLiteral("can_whiteboard"), false}};
  open();
  action("whiteboard")->trigger();
  ASSERT_EQ(prompter.prompts.size(), 1u);
  EXPECT_EQ(prompter.prompts[0].title, "The remote machine cannot show the whiteboard");
  EXPECT_FALSE(action("whiteboard")->isChecked());
  EXPECT_FALSE(window->screen()->draw_mode());
  EXPECT_TRUE(port->of("wb_set_open").empty());
}

TEST_F(ViewerWindowTest, CapabilityAnnouncementsKeepTheUsersChoices) {
  const QVariantList monitors = {QVariantMap{{"index", 0}, {"width", 1920}, {"height", 1080}},
                                 QVariantMap{{"index", 1}, {"width", 1280}, {"height", 1024}}};
  // can_input false unchecks and disables control, gives the screen the forbidden cursor, and
  // shows the view-only notice.
  port->info = {{"monitors", monitors}, {"can_input", false}};
  open();
  auto* control = action("control");
  EXPECT_FALSE(control->isChecked());
  EXPECT_FALSE(control->isEnabled());
  EXPECT_FALSE(window->screen()->control_enabled());
  EXPECT_EQ(window->screen()->cursor().shape(), Qt::ForbiddenCursor);
  EXPECT_EQ(label("status_notice"), "View only - the remote machine refused control");

  auto* box = child<QComboBox>("monitor_box");
  ASSERT_EQ(box->count(), 2);
  // Each monitor is listed with a 1-based number and its size: index 1, 1280 by 1024, becomes
  // "Screen 2 (1280x1024)".
  EXPECT_EQ(box->itemText(1), "Screen 2 (1280x1024)");
  // Picking a monitor sends a fresh request_stream for that monitor's index.
  box->setCurrentIndex(1);
  ASSERT_EQ(port->of("request_stream").size(), 2u);
  EXPECT_EQ(port->of("request_stream")[1][0].toInt(), 1);

  // A repeated announcement keeps the chosen monitor and does not ask for the stream again. It
  // enables control but leaves it unchecked.
  emit port->host_info({{"monitors", monitors}, {"can_input", true}});
  EXPECT_EQ(box->currentIndex(), 1);
  EXPECT_EQ(port->of("request_stream").size(), 2u);
  EXPECT_TRUE(control->isEnabled());
  EXPECT_FALSE(control->isChecked());
  EXPECT_EQ(label("status_notice"), "");
  // Modes were requested once at open and once more after this announcement.
  EXPECT_EQ(port->of("request_modes").size(), 2u);
}

// Maximising or dragging the window used to leave the stream at the size
// asked for when it opened, blown up and blurred, and a narrow-then-wide
// resize left the toolbar's second row standing empty above the picture.
TEST_F(ViewerWindowTest, TheStreamAndTheLayoutFollowAResizeOnceItSettles) {
  open();
  auto screen_top = [&] { return window->screen()->mapTo(window, QPoint(0, 0)).y(); };
  // Resizes, lets Qt lay out, then waits until the last set_quality carries the window's current
  // preferred scale, which shows the stream has caught up with the size.
  auto settled = [&](int width, int height) {
    window->resize(width, height);
    QCoreApplication::processEvents();
    return test::wait_until([&] {
      return !port->of("set_quality").empty() &&
             port->of("set_quality").back()[2].toSize() == window->preferred_scale();
    });
  };
  ASSERT_TRUE(settled(1600, 900));  // the window opens at 1280 x 800
  const int wide_top = screen_top();

  port->calls.clear();
  // Sixteen quick resizes stand for one drag. The single request that follows shows the window
  // waits for the size to settle before asking.
  for (int width = 700; width <= 1000; width += 20) window->resize(width, 760);  // a drag
  ASSERT_TRUE(settled(1000, 760));
  EXPECT_EQ(port->of("set_quality").size(), 1u) << "one request for the whole drag";

  ASSERT_TRUE(settled(700, 700));  // the feature bar wraps to a row of its own
  // At 700 wide the feature bar takes a row of its own and pushes the screen down. Back at 1600
  // the screen returns to exactly its first top.
  EXPECT_GT(screen_top(), wide_top);
  ASSERT_TRUE(settled(1600, 900));  // one row again
  EXPECT_EQ(screen_top(), wide_top);

  port->calls.clear();
  window->resize(1600, 900);  // nothing changed: nothing to ask
  // The predicate is never true, so this waits the full 600 timeout, giving any late request time
  // to arrive. Its result is ignored on purpose.
  test::wait_until([] { return false; }, 600);
  EXPECT_TRUE(port->of("set_quality").empty());
}

TEST_F(ViewerWindowTest, QualityIsSentForKeysAndWheelAndOnceForADrag) {
  open();
  auto* slider = child<QSlider>("quality_slider");
  port->calls.clear();
  slider->setFocus();
  QKeyEvent right(QEvent::KeyPress, Qt::Key_Right, Qt::NoModifier);
  // One Right key step raises the quality from the default 70 to 71 and sends it at once, together
  // with the unchanged fps of 60.
  QApplication::sendEvent(slider, &right);
  ASSERT_EQ(port->of("set_quality").size(), 1u);
  EXPECT_EQ(port->of("set_quality")[0][1].toInt(), 71);
  EXPECT_EQ(port->of("set_quality")[0][0].toInt(), 60);

  // One wheel notch, an angle delta of 120, also sends at once and raises the quality past 71.
  QWheelEvent wheel(QPointF(5, 5), slider->mapToGlobal(QPointF(5, 5)), QPoint(), QPoint(0, 120),
                    Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
  QApplication::sendEvent(slider, &wheel);
  ASSERT_EQ(port->of("set_quality").size(), 2u);
  EXPECT_GT(port->of("set_quality")[1][1].toInt(), 71);

  port->calls.clear();
  // While the slider is held down, moving it sends nothing. Releasing it sends a single request
  // with the final value, 40.
  slider->setSliderDown(true);
  slider->setSliderPosition(30);
  slider->setSliderPosition(40);
  EXPECT_TRUE(port->of("set_quality").empty());
  slider->setSliderDown(false);
  ASSERT_EQ(port->of("set_quality").size(), 1u);
  EXPECT_EQ(port->of("set_quality")[0][1].toInt(), 40);

  port->calls.clear();
  // Changing the fps box sends set_quality with the new fps.
  child<QComboBox>("fps_box")->setCurrentText(QStringLiteral("45"));
  ASSERT_EQ(port->of("set_quality").size(), 1u);
  EXPECT_EQ(port->of("set_quality")[0][0].toInt(), 45);
}

TEST_F(ViewerWindowTest, StreamErrorsAndTheLockedNotice) {
  open();
  // A stream error opens a warning whose text is the host's message as given, markup included. The
  // status line stays at "Connecting...".
  emit port->stream_info({{"error", "no display <b>here</b>"}});
  ASSERT_EQ(prompter.prompts.size(), 1u);
  EXPECT_EQ(prompter.prompts[0].kind, "warn");
  EXPECT_EQ(prompter.prompts[0].title, "Screen sharing failed");
  EXPECT_EQ(prompter.prompts[0].text, "no display <b>here</b>");
  EXPECT_EQ(label("status_left"), "Connecting...");

  const QVariantMap described = {{"source_width", 1920}, {"source_height", 1080},
                                 {"width", 1280},        {"height", 720},
                                 {"codec", "jpeg"},      {"backend", "xshm"}};
  // Hosts of older versions word the notice as they did then.
  for (const char* notice : {LOCKED_NOTICE, LOCKED_NOTICE_BEFORE}) {
    QVariantMap locked = described;
    locked["notice"] = QString::fromLatin1(notice);
    emit port->stream_info(locked);
    // A notice in stream_info replaces the status line and is also shown as the status bar
    // message.
    EXPECT_EQ(label("status_left"), notice);
    EXPECT_EQ(window->statusBar()->currentMessage(), notice);

    emit port->stream_info(described);
    // Without a notice, the line reads source size, an arrow, the sent size, then codec and
    // backend in brackets. So 1920x1080 scaled to 1280x720 over jpeg and xshm gives the string
    // below.
    EXPECT_EQ(label("status_left"), "1920x1080 -> 1280x720  [jpeg, xshm]");
    // Leaving a notified state announces the unlock in the status bar.
    EXPECT_EQ(window->statusBar()->currentMessage(), "The remote computer was unlocked");
  }
  // Only a locked screen coming back is announced.
  window->statusBar()->clearMessage();
  emit port->stream_info(described);
  EXPECT_EQ(window->statusBar()->currentMessage(), "");
}

TEST_F(ViewerWindowTest, TheTwoFactorPromptComesBackUntilTheCodeIsTaken) {
  open();
  // The entries answer the three prompts in turn. The surrounding spaces are trimmed, and the
  // second entry's digits are mapped to ASCII.
  prompter.entries = {QStringLiteral(" 123456 "), QString::fromUtf8("٦٥٤٣٢١"),
                      QStringLiteral("111111")};
  emit port->totp_required();
  // A refusal prompts again, putting the host's message, flattened to single spaces, ahead of the
  // question. An empty message is replaced by "That code was not accepted.".
  emit port->totp_result(false, QStringLiteral("wrong\n\n   code"));
  emit port->totp_result(false, QString());
  emit port->totp_result(true, QString());

  ASSERT_EQ(prompter.prompts.size(), 3u);
  const QString ask = QStringLiteral(
      "This machine asks for a code from its authenticator app.\nEnter the current six-digit "
      "code:");
  EXPECT_EQ(prompter.prompts[0].title, "Two-factor code required");
  EXPECT_EQ(prompter.prompts[0].text, ask);
  EXPECT_EQ(prompter.prompts[1].text, "The remote machine says: wrong code\n\n" + ask);
  EXPECT_EQ(prompter.prompts[2].text,
            "The remote machine says: That code was not accepted.\n\n" + ask);
  const auto codes = port->of("send_totp_code");
  ASSERT_EQ(codes.size(), 3u);
  EXPECT_EQ(codes[0][0].toString(), "123456");
  EXPECT_EQ(codes[1][0].toString(), "654321") << "typed in the Arabic layout";
  EXPECT_EQ(label("status_notice"), "Two-factor accepted");
  // An accepted code sets the notice and leaves the window open.
  EXPECT_TRUE(window->isVisible());
}

// The code is typed in whatever keyboard layout the person uses; the host
// compares ASCII digits only.
TEST(CodeDigitsTest, DigitsOfEveryScriptBecomeAscii) {
  // code_digits trims the outer whitespace and maps every decimal digit to ASCII. Inner spaces,
  // hyphens and numerals that are not decimal digits stay as typed.
  const std::pair<QString, QString> cases[] = {
      {QStringLiteral(" 123 456 "), QStringLiteral("123 456")},
      {QString::fromUtf8("١٢٣٤٥٦"), QStringLiteral("123456")},        // Arabic-Indic
      {QString::fromUtf8("۶۵۴-۳۲۱"), QStringLiteral("654-321")},      // Persian
      {QString::fromUtf8("１２３４５６"), QStringLiteral("123456")},  // full width
      {QString::fromUtf8("12٣4۵6"), QStringLiteral("123456")},        // mixed
      {QString::fromUtf8("½²③"), QString::fromUtf8("½²③")},           // not decimal digits
  };
  for (const auto& [typed, sent] : cases)
    EXPECT_EQ(code_digits(typed), sent) << typed.toStdString();
}

TEST_F(ViewerWindowTest, TwoFactorEndsTheWindowOnCancelOrTooManyCodes) {
  struct Case {
    const char* what;
    bool waiting_at_open;
    std::function<void(FakePort&)> act;
    std::vector<std::string> prompts;
  };
  // With no entries scripted, the text prompt returns nothing, which the window takes as a cancel.
  // A host message containing "too many", in any letter case, or "rejected" gives a warning
  // instead of asking again.
  const std::vector<Case> cases = {
      {"cancelled", false, [](FakePort& p) { emit p.totp_required(); }, {"get_text"}},
      {"too many in capitals",
       false,
       [](FakePort& p) { emit p.totp_result(false, QStringLiteral("TOO MANY wrong codes")); },
       {"warn"}},
      {"waiting when the window opened, cancelled", true, [](FakePort&) {}, {"get_text"}},
      {"rejected: the host's key changed",
       false,
       [](FakePort& p) { emit p.totp_result(false, QStringLiteral("rejected")); },
       {"warn"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fresh_port();
    prompter.prompts.clear();
    // Set before open(), so the window's own first prompt is the only trigger in this case.
    port->totp = c.waiting_at_open;
    open();
    c.act(*port);
    // The window may hide on a later turn of the event loop, so this waits for it.
    ASSERT_TRUE(test::wait_until([&] { return !window->isVisible(); }));
    std::vector<std::string> kinds;
    for (const auto& p : prompter.prompts) kinds.push_back(p.kind);
    EXPECT_EQ(kinds, c.prompts);
    if (c.prompts[0] == "warn") {
      EXPECT_EQ(prompter.prompts[0].title, "Two-factor failed");
    }
    // Whatever the ending, the session is closed exactly once, no code is ever sent, and closed
    // fires once.
    EXPECT_EQ(port->of("close").size(), 1u);
    EXPECT_TRUE(port->of("send_totp_code").empty());
    EXPECT_EQ(closed_count, 1);
  }
}

TEST_F(ViewerWindowTest, TheEndOfTheSessionIsShownFlattenedAndClosesTheWindow) {
  open();
  // The session had changed the resolution: with the session gone there is
  // nothing left to restore, so nothing is asked.
  emit port->resolution_result(
      {{"ok", true}, {"current", QVariantMap{{"width", 1024}, {"height", 768}}}});
  // A successful change that reports its current size announces that size in the status bar.
  EXPECT_EQ(window->statusBar()->currentMessage(), "Remote resolution is now 1024x768");
  port->live = false;
  const QString reason = QStringLiteral("host\n\n\t went   away ") + QString(400, QLatin1Char('x'));
  emit port->disconnected(reason);

  ASSERT_EQ(prompter.prompts.size(), 1u);
  EXPECT_EQ(prompter.prompts[0].kind, "inform");
  EXPECT_EQ(prompter.prompts[0].title, "Session ended");
  // Runs of whitespace collapse to single spaces and the ends are trimmed. That gives 15
  // characters, "host went away ", then the 400 x's. The prompt keeps the first 300 characters and
  // appends "...", while the status line keeps the raw reason.
  const QString flat = QStringLiteral("host went away ") + QString(400, QLatin1Char('x'));
  EXPECT_EQ(prompter.prompts[0].text, "The connection closed: " + flat.left(300) + "...");
  EXPECT_EQ(label("status_left"), "Disconnected - " + reason);
  EXPECT_FALSE(window->isVisible());
  EXPECT_EQ(closed_count, 1);
  ASSERT_EQ(port->of("close").size(), 1u);
  // The window still closes the port, once and with its own reason. With live false it asks
  // nothing about restoring the resolution.
  EXPECT_EQ(port->of("close")[0][0].toString(), "the viewer closed the session");
  EXPECT_TRUE(port->of("restore_resolution").empty());

  port->calls.clear();
  // After the end, input from the screen is no longer forwarded to the port.
  emit window->screen()->mouse_event(QStringLiteral("down"), 0.5, 0.5, QStringLiteral("left"), 0,
                                     false);
  EXPECT_TRUE(port->of("send_mouse").empty());
}

TEST_F(ViewerWindowTest, ClosingLetsGoOfKeysAndAsksAboutTheResolutionOnlyWhenItMatters) {
  struct Case {
    const char* what;
    bool changed;
    bool live;
    std::deque<bool> answers;
    bool asked;
    bool restored;
  };
  for (const Case& c : {
           Case{"unchanged", false, true, {}, false, false},
           Case{"changed, restore", true, true, {true}, true, true},
           Case{"changed, keep", true, true, {false}, true, false},
       }) {
    SCOPED_TRACE(c.what);
    fresh_port();
    prompter.prompts.clear();
    prompter.answers = c.answers;
    open();
    // A successful resolution result counts as a change that might need restoring at close.
    if (c.changed) emit port->resolution_result({{"ok", true}});
    port->live = c.live;
    window->screen()->setFocus();
    // Shift is pressed and never released, so closing has a held key to let go of.
    QKeyEvent shift(QEvent::KeyPress, Qt::Key_Shift, Qt::ShiftModifier, KEY_LEFTSHIFT + 8,
                    XK_Shift_L, 0);
    QApplication::sendEvent(window->screen(), &shift);
    port->calls.clear();

    window->close();
    EXPECT_EQ(prompter.prompts.size(), c.asked ? 1u : 0u);
    if (c.asked) {
      EXPECT_EQ(prompter.prompts[0].title, "Restore the remote resolution?");
    }
    // The order on close is fixed: the release of the held key comes first, then the restore if it
    // was chosen, and the close last.
    std::vector<std::string> expected = {"send_key"};
    if (c.restored) expected.push_back("restore_resolution");
    expected.push_back("close");
    EXPECT_EQ(port->names(), expected);
    // The one key sent on close is a release, not a press.
    EXPECT_FALSE(port->of("send_key")[0][2].toBool());
    EXPECT_EQ(closed_count, 1);
  }
}

TEST_F(ViewerWindowTest, DisconnectAsksFirst) {
  open();
  // No answer is scripted, so the confirmation is declined and the window stays open.
  action("disconnect")->trigger();
  EXPECT_TRUE(window->isVisible());
  prompter.answers = {true};
  // With a yes queued, the same action closes the port once and hides the window.
  action("disconnect")->trigger();
  EXPECT_FALSE(window->isVisible());
  ASSERT_EQ(prompter.prompts.size(), 2u);
  EXPECT_EQ(prompter.prompts[0].title, "Disconnect?");
  EXPECT_EQ(prompter.prompts[0].text, "End this session?");
  EXPECT_EQ(port->of("close").size(), 1u);
}

TEST_F(ViewerWindowTest, DroppedFilesAreSentEachWithItsRow) {
  open();
  std::vector<QUrl> urls;
  for (const char* name : {"first.txt", "second notes.txt"}) {
    std::ofstream(dir / name) << name;
    urls.push_back(QUrl::fromLocalFile(QString::fromStdString((dir / name).string())));
  }
  // Only local files are sent. The https URL is skipped, even though the drag with it is still
  // accepted.
  urls.push_back(QUrl(QStringLiteral("https://example.com/remote.txt")));
  QMimeData mime;
  mime.setUrls(QList<QUrl>(urls.begin(), urls.end()));
  QDragEnterEvent enter(QPoint(100, 100), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(window, &enter);
  EXPECT_TRUE(enter.isAccepted());
  QDropEvent drop(QPointF(100, 100), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(window, &drop);

  const auto sent = port->of("send_file");
  ASSERT_EQ(sent.size(), 2u);
  // Each file goes out under its full local path.
  EXPECT_TRUE(sent[1][0].toString().endsWith("/second notes.txt"));
  QStringList rows;
  for (auto* row : window->findChildren<TransferRow*>()) rows << row->findChild<QLabel*>()->text();
  // The rows show "Sending" plus the file name, in drop order, and the transfers panel becomes
  // visible.
  EXPECT_EQ(rows, (QStringList{"Sending first.txt", "Sending second notes.txt"}));
  EXPECT_TRUE(child<QWidget>("transfers")->isVisible());

  // Their progress and end land on the same rows.
  emit port->file_progress(2, 50, 200, QStringLiteral("send"));
  emit port->file_finished(2, true, QStringLiteral("delivered"), QStringLiteral("send"),
                           QStringLiteral("second notes.txt"));
  EXPECT_EQ(window->findChildren<TransferRow*>().size(), 2);
  EXPECT_EQ(window->statusBar()->currentMessage(), "Sent: delivered second notes.txt");
}

TEST_F(ViewerWindowTest, IdentityWarningsNameTheKeysAndStayInTheStatus) {
  const QString old_key = QString(64, QLatin1Char('a'));
  const QString new_key = QStringLiteral("0123456789abcdef") + QString(48, QLatin1Char('f'));
  struct Case {
    const char* what;
    bool at_open;  // the session knew it before the window existed
    QString state;
    QString title;  // empty: nothing is shown
    QString notice;
  };
  // changed and invalid each warn once and leave a notice in the status line. first_seen shows
  // nothing at all.
  const std::vector<Case> cases = {
      {"changed", false, "changed", "The remote machine's identity has changed",
       "Device identity CHANGED"},
      {"changed before the window", true, "changed", "The remote machine's identity has changed",
       "Device identity CHANGED"},
      {"invalid", false, "invalid", "The remote machine did not prove its identity",
       "Device identity NOT verified"},
      {"first seen", false, "first_seen", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fresh_port();
    prompter.prompts.clear();
    if (c.at_open) {
      port->identity = c.state;
      port->fingerprint = new_key;
      port->stored = old_key;
    }
    open();
    if (!c.at_open) emit port->peer_identity(c.state, new_key, old_key);
    // What the session knew before is shown on the window's first turn.
    if (c.at_open) {
      // A state that was known before the window existed is shown on a later turn of the event
      // loop, so the test waits for the prompt.
      ASSERT_TRUE(test::wait_until([&] { return !prompter.prompts.empty(); }));
    }
    if (c.title.isEmpty()) {
      EXPECT_TRUE(prompter.prompts.empty());
      EXPECT_EQ(label("status_notice"), "");
      continue;
    }
    ASSERT_EQ(prompter.prompts.size(), 1u);
    EXPECT_EQ(prompter.prompts[0].kind, "warn");
    EXPECT_EQ(prompter.prompts[0].title, c.title);
    EXPECT_EQ(label("status_notice"), c.notice);
    if (c.state == "changed") {
      // Each key is shown as its first 32 hex characters, in upper case, in eight groups of four.
      // The new key's leading "0123456789abcdef" becomes "0123 4567 89AB CDEF", followed by four
      // groups of F.
      EXPECT_TRUE(prompter.prompts[0].text.contains(
          "Previously:  AAAA AAAA AAAA AAAA AAAA AAAA AAAA AAAA\n"
          "Now:         0123 4567 89AB CDEF FFFF FFFF FFFF FFFF\n"))
          << prompter.prompts[0].text.toStdString();
    }
  }
}

TEST_F(ViewerWindowTest, ResolutionMenuAndResults) {
  port->info = {{"can_input", true}, {"can_resolution", true}};
  open();
  auto* resolution = action("resolution");
  EXPECT_TRUE(resolution->isEnabled());
  QVariantList modes;
  // Thirty modes are sent, from 800x600 up to 829x600.
  for (int i = 0; i < 30; ++i) modes.push_back(QVariantMap{{"width", 800 + i}, {"height", 600}});
  emit port->modes_received({{"modes", modes}});
  QStringList items;
  for (QAction* item : resolution->menu()->actions())
    if (!item->isSeparator()) items << item->text();
  // Two fixed entries come first, then only the first 24 modes, in the order received: 800 x 600
  // through 823 x 600.
  ASSERT_EQ(items.size(), 26);
  EXPECT_EQ(items[0], "Match my screen");
  EXPECT_EQ(items[1], "Restore the original resolution");
  EXPECT_EQ(items[2], "800 x 600");
  EXPECT_EQ(items[25], "823 x 600");
  // A mode entry asks the host to match exactly that width and height.
  resolution->menu()->actions().last()->trigger();
  EXPECT_EQ(port->of("match_resolution").back(), (QVariantList{823, 600}));

  emit port->resolution_result({{"ok", false}});
  emit port->resolution_result({{"ok", false}, {"message", "mode <i>refused</i>"}});
  ASSERT_EQ(prompter.prompts.size(), 2u);
  EXPECT_EQ(prompter.prompts[0].title, "Resolution change failed");
  // A failure without a message shows "unknown error". One with a message shows it as given,
  // markup included.
  EXPECT_EQ(prompter.prompts[0].text, "unknown error");
  EXPECT_EQ(prompter.prompts[1].text, "mode <i>refused</i>");
  // A failed change leaves nothing to restore, and neither does a restore that worked.
  resolution->menu()->actions().last()->trigger();
  emit port->resolution_result({{"ok", true}});
  // The second entry asks for the restore. A restore that succeeds leaves nothing to ask about at
  // close, so the prompt count stays at two.
  resolution->menu()->actions()[1]->trigger();
  EXPECT_EQ(port->of("restore_resolution").size(), 1u);
  emit port->resolution_result({{"ok", true}});
  window->close();
  EXPECT_EQ(prompter.prompts.size(), 2u);
}

// A host whose screen cannot change modes says why, in the menu and on the
// disabled control; once the session ended the menu is out of reach.
TEST_F(ViewerWindowTest, TheResolutionMenuSaysWhyAndGoesWithTheSession) {
  port->info = {{"can_input", true}, {"can_resolution", false}};
  open();
  auto* resolution = action("resolution");
  EXPECT_FALSE(resolution->isEnabled());
  EXPECT_EQ(resolution->toolTip(),
            "The remote machine does not allow changing its screen resolution.");
  const QString why = QStringLiteral("no RandR 1.2 &\n more");
  emit port->modes_received({{"modes", QVariantList{}}, {"reason", why}});
  // The host's reason is flattened into the tooltip. In the menu line each & is doubled, because
  // QAction text treats a single & as a mnemonic marker and && shows a literal one.
  EXPECT_EQ(resolution->toolTip(), "no RandR 1.2 & more");
  auto* line = resolution->menu()->findChild<QAction*>(QStringLiteral("resolution_reason"));
  ASSERT_NE(line, nullptr);
  // The reason line is informational only and cannot be triggered.
  EXPECT_FALSE(line->isEnabled());
  EXPECT_EQ(line->text(), "no RandR 1.2 && more");

  emit port->host_info({{"can_input", true}, {"can_resolution", true}});
  // A later announcement can enable the menu, and the end of the session disables it again.
  EXPECT_TRUE(resolution->isEnabled());
  port->live = false;
  emit port->disconnected(QStringLiteral("gone"));
  EXPECT_FALSE(resolution->isEnabled());
}

TEST_F(ViewerWindowTest, TheStatisticsLine) {
  open();
  emit port->stats({{"path", "relay"}, {"rtt_ms", 23.4}, {"down_bps", 1536.0}, {"up_bps", 1023.0}});
  // The RTT of 23.4 ms rounds to 23. 1536 is shown as 1.5 KB/s (1536 / 1024), while 1023, below
  // 1024, stays in B/s. The measured 24.6 fps rounds to 25.
  EXPECT_EQ(label("status_stats"), "relay  |  RTT 23 ms  |  down 1.5 KB/s  up 1023 B/s  |  25 fps");
}

TEST_F(ViewerWindowTest, AnOfferedFileIsTakenOnlyWhenSaved) {
  open();
  // One folder entry is queued for the whole loop. Declining asks no folder, so the entry is still
  // waiting when the "saved" case runs.
  prompter.entries = {QStringLiteral("/tmp/incoming")};
  struct Case {
    const char* what;
    bool save;
  };
  for (const Case& c : {Case{"declined", false}, Case{"saved", true}}) {
    SCOPED_TRACE(c.what);
    port->calls.clear();
    emit port->file_offer(7, QStringLiteral("report.pdf"), 4096);
    FileOfferDialog* dialog = nullptr;
    // The offer dialog appears on a later turn of the event loop, so the test polls until it is
    // visible.
    ASSERT_TRUE(test::wait_until([&] {
      dialog = window->findChild<FileOfferDialog*>();
      return dialog != nullptr && dialog->isVisible();
    }));
    c.save ? dialog->accept() : dialog->reject();
    if (c.save) {
      ASSERT_EQ(port->of("accept_file").size(), 1u);
      // Saving asks for a folder, then accepts the offer with the same id and that folder, and
      // adds a "Receiving" row.
      EXPECT_EQ(port->of("accept_file")[0], (QVariantList{7, QStringLiteral("/tmp/incoming")}));
      EXPECT_EQ(prompter.prompts.back().title, "Save the incoming file in");
      ASSERT_EQ(window->findChildren<TransferRow*>().size(), 1);
      EXPECT_EQ(window->findChildren<TransferRow*>()[0]->findChild<QLabel*>()->text(),
                "Receiving report.pdf");
    } else {
      // Declining rejects the offer by its id, and no row is added.
      EXPECT_EQ(port->of("reject_file"), (std::vector<QVariantList>{{7}}));
      EXPECT_TRUE(window->findChildren<TransferRow*>().empty());
    }
    // The dialog is gone only after it has been deleted on a later turn, so the test waits before
    // the next offer.
    ASSERT_TRUE(test::wait_until([&] { return window->findChild<FileOfferDialog*>() == nullptr; }));
  }
}

TEST_F(ViewerWindowTest, TheBoardFollowsThePeerAndGivesControlBack) {
  open();
  // The peer can open the board: the action, draw mode, the toolbar, undo and the cross cursor all
  // follow it.
  emit port->whiteboard_state(true);
  EXPECT_TRUE(action("whiteboard")->isChecked());
  EXPECT_TRUE(window->screen()->draw_mode());
  EXPECT_TRUE(child<QToolBar>("Whiteboard")->isVisible());
  EXPECT_TRUE(action("undo")->isEnabled());
  EXPECT_EQ(window->screen()->cursor().shape(), Qt::CrossCursor);

  emit port->whiteboard_state(false);
  EXPECT_FALSE(action("whiteboard")->isChecked());
  EXPECT_FALSE(window->screen()->draw_mode());
  EXPECT_FALSE(child<QToolBar>("Whiteboard")->isVisible());
  EXPECT_FALSE(action("undo")->isEnabled());
  // When the peer closes the board, control comes back enabled and the arrow cursor returns.
  EXPECT_TRUE(window->screen()->control_enabled());
  EXPECT_EQ(window->screen()->cursor().shape(), Qt::ArrowCursor);
}

TEST_F(ViewerWindowTest, ACameraTheHostCannotOpenIsSwitchedOffAgain) {
  port->info = {{"can_input", true}, {"can_camera", true}};
  open();
  auto* camera = action("camera");
  ASSERT_TRUE(camera->isEnabled());
  // Errors about what was never asked for open nothing, however many come.
  for (int i = 0; i < 1000; ++i) {
    // Until the camera has been asked for, no camera or audio error raises a prompt, however many
    // arrive.
    emit port->camera_info({{"error", "flood"}});
    emit port->audio_info({{"error", "flood"}});
  }
  EXPECT_TRUE(prompter.prompts.empty());
  // Turning the camera on sends one request and shows the preview with "connecting..." until
  // frames come.
  camera->trigger();
  auto* preview = child<QLabel>("camera_preview");
  EXPECT_EQ(port->of("request_camera").size(), 1u);
  EXPECT_TRUE(preview->isVisible());
  EXPECT_EQ(preview->text(), "connecting...");

  // The first error unchecks the camera, hides the preview, sends a single stop and shows one
  // prompt with the host's text. The repeat comes after the camera is off, so it adds nothing.
  emit port->camera_info({{"error", "no camera"}});
  emit port->camera_info({{"error", "no camera"}});
  EXPECT_FALSE(camera->isChecked());
  EXPECT_FALSE(preview->isVisible());
  EXPECT_EQ(port->of("stop_camera").size(), 1u);
  ASSERT_EQ(prompter.prompts.size(), 1u);
  EXPECT_EQ(prompter.prompts[0].title, "Camera unavailable");
  EXPECT_EQ(prompter.prompts[0].text, "no camera");
}

}  // namespace
}  // namespace qvr::ui
