// The main window against a fake connection manager and fake sessions: the
// calls it places, the consent it asks, the rows of the people connected
// here, the Settings tab's rule for live sessions, the tray and quitting.
#include "qvr/ui/mainwindow.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QCloseEvent>
#include <QComboBox>
#include <QDateTime>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSpinBox>
#include <QSplitter>
#include <QStatusBar>
#include <QSystemTrayIcon>
#include <QMouseEvent>
#include <QTimer>

#include <functional>
#include <memory>
#include <utility>

#include <gtest/gtest.h>

#include "qvr/base/config.h"
#include "qvr/base/i18n.h"
#include "qvr/data/addressbook.h"
#include "qvr/data/autostart.h"
#include "qvr/data/updatecheck.h"
#include "qvr/data/whiteboard.h"
#include "qvr/session/twofactor.h"
#include "qvr/ui/allowed_ids_dialog.h"
#include "qvr/ui/hostrows.h"
#include "qvr/ui/mainwindow_parts.h"
#include "qvr/ui/mainwindow_ports.h"
#include "qvr/ui/sharedfolders.h"
#include "qvr/ui/singleinstance.h"
#include "qvr/ui/theme.h"
#include "qvr/ui/whiteboardoverlay.h"
#include "qvr/ui/twofactor_dialog.h"
#include "support/desktop_bus.h"
#include "support/gui_test.h"
#include "support/scripted_prompter.h"
#include "support/temp_dir.h"

namespace qvr::ui {
namespace {

using test::wait_until;

// Implements the visitor side of a hosted session by recording every call the window makes. The
// getters return constructor values or public flags that a test sets before it emits host_started.
class FakeVisitor : public HostVisitor {
 public:
  // A watch-only visitor starts with input disallowed, and a controlling one starts with it
  // allowed.
  explicit FakeVisitor(QString id, bool watch = false) : id_(std::move(id)), watch_(watch) {
    input_ = !watch;
  }
  QString peer_device_id() const override { return id_; }
  bool watch_only() const override { return watch_; }
  bool input_allowed() const override { return input_; }
  // Every request is recorded, even one that leaves the value unchanged, so a test can see
  // sequences such as false then false.
  void set_input_allowed(bool allowed) override {
    input_calls.push_back(allowed);
    input_ = allowed;
  }
  void set_files_enabled(bool enabled) override { files_calls.push_back(enabled); }
  void announce_capabilities() override { ++announced; }
  void set_consent_available(bool available) override { consent_available = available; }
  void answer_media_consent(int id, bool granted) override {
    consent_answers.emplace_back(id, granted);
  }
  void send_clipboard(int kind, const QByteArray& data) override {
    clipboard.emplace_back(kind, data);
  }
  void close(const QString& reason) override { closed.push_back(reason); }
  void send_file(const QString& path) override { sent.push_back(path); }
  // An empty folder records that the file was accepted into the default place.
  void accept_file(int tid, const std::optional<QString>& folder) override {
    accepted.emplace_back(tid, folder);
  }
  void reject_file(int tid) override { rejected.push_back(tid); }
  void cancel_file(int tid) override { cancelled.push_back(tid); }
  Whiteboard* whiteboard() override { return &board; }
  int monitor_index() const override { return monitor; }
  // The op is added to a real Whiteboard and whiteboard_changed is emitted, so strokes drawn on
  // the host's surface can be read back with board.snapshot().
  void wb_add_op(const Json& op) override {
    board.add(op);
    emit whiteboard_changed();
  }
  void wb_close() override { ++board_closes; }

  Whiteboard board;
  // Monitor index reported to the window; tests set values past the monitor list.
  int monitor = 0;
  int board_closes = 0;
  bool unattended() const override { return unattended_call; }
  bool admitted() const override { return admitted_now; }
  // Defaulted equality lets the tests compare whole vectors of requests.
  struct RecordingAsk {
    QString label;
    std::optional<QString> directory;
    int fps;
    bool operator==(const RecordingAsk&) const = default;
  };
  // Returns the folder (or "/default" when none is given), a slash, the label and ".mp4". For
  // example, "/videos" and "111222333" give "/videos/111222333.mp4", which the status bar names.
  std::optional<QString> start_recording(const QString& label,
                                         const std::optional<QString>& directory,
                                         int fps) override {
    recording_asks.push_back({label, directory, fps});
    recording = directory.value_or("/default") + "/" + label + ".mp4";
    return recording;
  }
  // Hands back the current path and clears it, so a second stop would return nothing.
  std::optional<QString> stop_recording() override {
    ++recording_stops;
    return std::exchange(recording, std::nullopt);
  }
  std::vector<RecordingAsk> recording_asks;
  std::optional<QString> recording;
  int recording_stops = 0;

  // Read through unattended() and admitted(). Set these before host_started so the window sees
  // them when the session arrives.
  bool unattended_call = false;
  bool admitted_now = true;
  std::vector<QString> sent;
  std::vector<std::pair<int, std::optional<QString>>> accepted;
  std::vector<int> rejected, cancelled;
  std::vector<bool> input_calls, files_calls;
  std::vector<std::pair<int, bool>> consent_answers;
  int announced = 0;
  bool consent_available = false;
  std::vector<std::pair<int, QByteArray>> clipboard;
  std::vector<QString> closed;

 private:
  QString id_;
  bool watch_;
  bool input_;
};

// A viewer-side call that only records what it is sent and why it was closed.
class FakeCall : public ViewerCall {
 public:
  explicit FakeCall(QString id) : id_(std::move(id)) {}
  QString peer_device_id() const override { return id_; }
  QString path() const override { return QStringLiteral("direct"); }
  QString auth_phase() const override { return QStringLiteral("authorized"); }
  // Closed means a reason was stored, so closing with an empty reason would not count as closed.
  bool is_closed() const override { return !closed.isEmpty(); }
  void send_clipboard(int, const QByteArray& data) override { clipboard.push_back(data); }
  void close(const QString& reason) override { closed = reason; }
  QString closed;
  std::vector<QByteArray> clipboard;

 private:
  QString id_;
};

// Stands in for the viewer window: hangs its call up when closed.
class FakeViewerWindow : public QWidget {
 public:
  explicit FakeViewerWindow(ViewerCall* call) : call_(call) {}
  ViewerCall* call() const { return call_; }

 protected:
  // The is_closed check keeps an earlier reason from being overwritten, so the call is closed at
  // most once through this path.
  void closeEvent(QCloseEvent* event) override {
    if (call_ && !call_->is_closed()) call_->close(QStringLiteral("closed by the viewer"));
    event->accept();
  }

 private:
  // A QPointer, so a call deleted while the window still stands reads as null instead of dangling.
  QPointer<ViewerCall> call_;
};

// A viewer window that reports its end before it goes, as the real one does.
class ClosingViewerWindow : public QWidget {
  Q_OBJECT

 public:
  using QWidget::QWidget;

 signals:
  // Emitted only by the tests themselves; the window has no call of its own.
  void closed();
};

// Records what the window asks of the connection manager. Its signals are emitted by the tests.
class FakeDesk : public DeskManager {
 public:
  QString device_id() const override { return id; }
  void start() override { ++starts; }
  void stop() override { ++stops; }
  void reconnect(int udp_port) override { reconnects.push_back(udp_port); }
  void connect_to(const QString& device_id, const QString& password) override {
    calls.emplace_back(device_id, password);
  }
  void accept_incoming(const QString& sid, bool view_only) override {
    accepted.emplace_back(sid, view_only);
  }
  void reject_incoming(const QString& sid, const QString& reason) override {
    rejected.push_back(sid);
    reasons.push_back(reason);
  }

  // Shown by the window in groups of three digits, "481 203 977".
  QString id = QStringLiteral("481203977");
  int starts = 0, stops = 0;
  std::vector<int> reconnects;
  std::vector<std::pair<QString, QString>> calls;
  std::vector<std::pair<QString, bool>> accepted;
  std::vector<QString> rejected, reasons;
};

// A request makes its outcome pending. status() keeps returning the old value until the
// change_after-th read and only then switches. Without an outcome nothing becomes pending, so the
// status never changes, which is how a refused elevation looks.
class FakeHelper : public LockScreenHelper {
 public:
  std::string status() override {
    // reads grows only while something is pending. With change_after at 2, the first read after a
    // request still returns the old status and the second returns the new one.
    if (pending && ++reads >= change_after) {
      current = *pending;
      pending.reset();
    }
    return current;
  }
  // Always reports the request as sent. Whether it took effect is visible only through status().
  bool request(bool install) override {
    requests.push_back(install);
    pending = outcome;
    reads = 0;
    return true;
  }
  std::string current = "not installed";
  std::optional<std::string> outcome;  // the status a request leads to; none: refused
  std::optional<std::string> pending;
  int reads = 0;
  int change_after = 2;
  std::vector<bool> requests;
};

// Two monitors: the second lies at x 1920 and is 1280x1024, the rectangle the board test expects
// its surface to cover.
DeviceProbe fake_probe(std::shared_ptr<LockScreenHelper> helper = nullptr) {
  DeviceProbe probe;
  probe.monitors = [] {
    return std::vector<Monitor>{{0, 0, 0, 1920, 1080, true, "A"},
                                {1, 1920, 0, 1280, 1024, false, "B"}};
  };
  // No H.264, so the Settings tab's note starts with "no".
  probe.h264_available = [] { return false; };
  probe.helper = helper ? std::move(helper) : std::make_shared<NoLockScreenHelper>();
  // A 5 ms interval and three rounds keep the helper test's polling short.
  probe.helper_poll_ms = 5;
  probe.helper_poll_rounds = 3;
  return probe;
}

class MainWindowTest : public ::testing::Test {
 protected:
  // XDG_CONFIG_HOME is pointed into the temporary folder, which is where the autostart test finds
  // its entry.
  MainWindowTest()
      : xdg_("XDG_CONFIG_HOME", (dir_ / "config").string()),
        settings_(dir_ / "settings.json"),
        scoped_(&prompter_) {
    // A known session password that the labels are expected to show, and no two-factor secret, so
    // the unattended checks start without one.
    settings_.update({{"session_password", "pw4xyzABCD"}, {"totp_secret", nullptr}});
  }

  // Builds a fresh window each time it is called; assigning the unique_ptr destroys any previous
  // window first. A consent delay of zero still leaves a moment before the buttons enable, so
  // tests wait for them.
  MainWindow& window(std::optional<bool> tray = false, DeviceProbe probe = fake_probe(),
                     bool clipboard = false) {
    MainWindowOptions options;
    options.tray_available = tray;
    options.probe = std::move(probe);
    options.consent_delay_ms = 0;
    options.clipboard = clipboard;
    window_ = std::make_unique<MainWindow>(desk_, settings_, std::move(options));
    return *window_;
  }

  template <class T>
  T* child(const char* name) {
    // Looks a widget up by its object name; returns null when no child of that class has the name.
    return window_->findChild<T*>(QLatin1String(name));
  }
  // The first push button whose text matches exactly, or nullptr.
  QPushButton* button(const QString& text) {
    for (auto* b : window_->findChildren<QPushButton*>())
      if (b->text() == text) return b;
    return nullptr;
  }
  std::vector<std::string> prompt_titles() const {
    std::vector<std::string> out;
    for (const auto& p : prompter_.prompts) out.push_back(p.title.toStdString());
    return out;
  }
  // Reads the settings file afresh, so it checks what was written to disk rather than the
  // in-memory Settings object.
  Json stored(const char* key) {
    Settings reread(dir_ / "settings.json");
    return reread.get(key);
  }
  // The fixture owns each visitor, so clearing visitors_ deletes them. Tests use that to delete a
  // session under the window without any disconnected signal.
  FakeVisitor* visit(const QString& id, bool watch = false) {
    auto* visitor = new FakeVisitor(id, watch);
    visitors_.emplace_back(visitor);
    emit desk_.host_started(visitor);
    return visitor;
  }

  test::TempDir dir_;
  test::ScopedEnv xdg_;
  Settings settings_;
  test::ScriptedPrompter prompter_;
  ScopedPrompter scoped_;
  FakeDesk desk_;
  // window_ is declared last, so it is destroyed first, while the visitors and the desk it refers
  // to still exist.
  std::vector<std::unique_ptr<FakeVisitor>> visitors_;
  std::unique_ptr<MainWindow> window_;
};

TEST_F(MainWindowTest, PlacesCallsOnlyToValidIdsWithAPassword) {
  struct Case {
    const char* id;
    const char* password;
    const char* warning;  // nullptr: the call is placed
    const char* dialled;
  };
  // Spaces, hyphens, dots and surrounding blanks are stripped before checking. Eight digits, ten
  // digits or a leading zero are refused, as is an empty password.
  const Case cases[] = {
      {"481 203 977", "pw", nullptr, "481203977"},     {"481-203-977", "pw", nullptr, "481203977"},
      {" 481.203.977 ", "pw", nullptr, "481203977"},   {"48120397", "pw", "Invalid ID", nullptr},
      {"012345678", "pw", "Invalid ID", nullptr},      {"4812039771", "pw", "Invalid ID", nullptr},
      {"481203977", "", "Password required", nullptr},
  };
  window();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // Both records are cleared per case, so the counts below describe this case alone.
    desk_.calls.clear();
    prompter_.prompts.clear();
    child<QLineEdit>("RemoteId")->setText(QString::fromLatin1(c.id));
    child<QLineEdit>("RemotePassword")->setText(QString::fromLatin1(c.password));
    window_->place_call();
    if (c.warning) {
      EXPECT_TRUE(desk_.calls.empty());
      ASSERT_EQ(prompter_.prompts.size(), 1u);
      EXPECT_EQ(prompter_.prompts[0].title.toStdString(), c.warning);
    } else {
      EXPECT_TRUE(prompter_.prompts.empty());
      ASSERT_EQ(desk_.calls.size(), 1u);
      EXPECT_EQ(desk_.calls[0].first.toStdString(), c.dialled);
      EXPECT_EQ(desk_.calls[0].second, QStringLiteral("pw"));
      // A placed call disables Connect and shows "Connecting..." until the call reports its
      // progress.
      EXPECT_FALSE(button(tr_text("Connect"))->isEnabled());
      EXPECT_EQ(child<QLabel>("ConnectStatus")->text(), QStringLiteral("Connecting..."));
    }
  }
}

TEST_F(MainWindowTest, ConnectFollowsTheServerAndTheCallsProgress) {
  window();
  QPushButton* connect = button(tr_text("Connect"));
  // Connect stays disabled until the server has reported that it is connected.
  EXPECT_FALSE(connect->isEnabled());
  emit desk_.server_state(true, QStringLiteral("connected to the rendezvous server"));
  EXPECT_TRUE(connect->isEnabled());
  // The server's text contains markup. The label must show it as plain text, so the tags appear
  // literally.
  emit desk_.server_state(false, QStringLiteral("<b>unreachable</b>"));
  EXPECT_FALSE(connect->isEnabled());
  bool shown_plain = false;
  for (QLabel* label : window_->findChildren<QLabel*>())
    if (label->text() == QStringLiteral("Rendezvous server: <b>unreachable</b>"))
      shown_plain = label->textFormat() == Qt::PlainText;
  EXPECT_TRUE(shown_plain);

  // A call in progress keeps Connect disabled. A failed call enables it again and shows the
  // failure's reason.
  emit desk_.outgoing_state(QStringLiteral("punching"), QStringLiteral("opening a direct path"));
  EXPECT_FALSE(connect->isEnabled());
  emit desk_.outgoing_state(QStringLiteral("failed"), QStringLiteral("wrong password"));
  EXPECT_TRUE(connect->isEnabled());
  EXPECT_EQ(child<QLabel>("ConnectStatus")->text(), QStringLiteral("wrong password"));
}

TEST_F(MainWindowTest, IdAndPasswordAreCopiedBareAndANewPasswordIsStored) {
  window();
  EXPECT_EQ(child<QLabel>("IdValue")->text(), QStringLiteral("481 203 977"));
  EXPECT_EQ(child<QLabel>("PasswordValue")->text(), QStringLiteral("pw4xyzABCD"));
  // The two Copy buttons are expected in creation order: the ID's first, then the password's.
  const auto copies = window_->findChildren<QPushButton*>();
  std::vector<QPushButton*> copy;
  for (QPushButton* b : copies)
    if (b->text() == tr_text("Copy")) copy.push_back(b);
  ASSERT_EQ(copy.size(), 2u);
  copy[0]->click();
  // The ID is copied without the spaces it is shown with.
  EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("481203977"));
  copy[1]->click();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("pw4xyzABCD"));

  button(tr_text("New"))->click();
  // New must write the fresh password to the settings file, not only show it.
  const Json fresh = stored("session_password");
  ASSERT_TRUE(fresh.is_string());
  EXPECT_NE(fresh, Json("pw4xyzABCD"));
  EXPECT_EQ(child<QLabel>("PasswordValue")->text().toStdString(), fresh.get<std::string>());
}

TEST_F(MainWindowTest, AChangedIdIsShownAndWarnedAboutOnce) {
  window();
  desk_.id = QStringLiteral("123456789");
  emit desk_.id_state(QStringLiteral("changed"),
                      QStringLiteral("this computer's ID is now 123 456 789"));
  // The same change arriving twice gives one prompt. The label and the status bar still show the
  // new ID.
  emit desk_.id_state(QStringLiteral("changed"),
                      QStringLiteral("this computer's ID is now 123 456 789"));
  EXPECT_EQ(child<QLabel>("IdValue")->text(), QStringLiteral("123 456 789"));
  ASSERT_EQ(prompter_.prompts.size(), 1u);
  EXPECT_EQ(prompter_.prompts[0].title, QStringLiteral("This computer's ID changed"));
  EXPECT_EQ(window_->statusBar()->currentMessage(),
            QStringLiteral("this computer's ID is now 123 456 789"));
}

// The dialog of this kind on screen, once it is there.
template <class Dialog>
Dialog* open_dialog() {
  // Keeps the last visible match. Returns nullptr if wait_until gives up first.
  Dialog* found = nullptr;
  wait_until([&] {
    for (QWidget* top : QApplication::topLevelWidgets())
      if (auto* d = qobject_cast<Dialog*>(top); d && d->isVisible()) found = d;
    return found != nullptr;
  });
  return found;
}

// The request dialogs visible right now, without waiting.
std::vector<IncomingRequestDialog*> open_requests() {
  std::vector<IncomingRequestDialog*> out;
  for (QWidget* top : QApplication::topLevelWidgets())
    if (auto* d = qobject_cast<IncomingRequestDialog*>(top); d && d->isVisible()) out.push_back(d);
  return out;
}

// One question at a time: a second call waits until the first is answered,
// and each answer goes to its own call.
TEST_F(MainWindowTest, IncomingCallsAreAnsweredEachByItsOwnDialog) {
  window();
  emit desk_.incoming_request(QStringLiteral("s1"), QStringLiteral("111222333"));
  IncomingRequestDialog* first = open_dialog<IncomingRequestDialog>();
  ASSERT_NE(first, nullptr);
  emit desk_.incoming_request(QStringLiteral("s2"), QStringLiteral("444555666"));
  // Queued events are processed so that a second dialog, if one were going to open, would already
  // be shown.
  QCoreApplication::processEvents();
  EXPECT_EQ(open_requests(), std::vector<IncomingRequestDialog*>{first}) << "the second waits";

  // Rejecting from the dialog sends the default empty reason for s1.
  first->reject();
  ASSERT_TRUE(wait_until([&] {
    auto open = open_requests();
    return open.size() == 1 && open[0] != first;
  }));
  IncomingRequestDialog* second = open_requests()[0];
  // The second, watch only.
  second->findChild<QCheckBox*>()->setChecked(true);
  QPushButton* accept = second->findChild<QPushButton*>(QStringLiteral("Consent"));
  // The Consent button starts disabled even with a zero delay, so the test waits for it.
  ASSERT_TRUE(wait_until([&] { return accept->isEnabled(); }));
  accept->click();
  ASSERT_EQ(desk_.accepted.size(), 1u);
  EXPECT_EQ(desk_.accepted[0], std::make_pair(QStringLiteral("s2"), true));
  EXPECT_EQ(desk_.rejected, std::vector<QString>{QStringLiteral("s1")});
  EXPECT_EQ(desk_.reasons, std::vector<QString>{QString()}) << "the default refusal";

  // A caller who gives up takes the question away; nobody answers it.
  emit desk_.incoming_request(QStringLiteral("s3"), QStringLiteral("777888999"));
  QPointer<IncomingRequestDialog> third = open_dialog<IncomingRequestDialog>();
  ASSERT_TRUE(third);
  // A withdrawn call closes its dialog, and neither an accept nor a reject is sent for it.
  emit desk_.incoming_withdrawn(QStringLiteral("s3"));
  EXPECT_TRUE(wait_until([&] { return !third || !third->isVisible(); }));
  EXPECT_EQ(desk_.rejected.size(), 1u);
  EXPECT_EQ(desk_.accepted.size(), 1u);
}

// Calls beyond a short queue, and a caller that keeps ringing, are refused
// as busy without a dialog; a waiting call its caller gave up is never asked.
TEST_F(MainWindowTest, IncomingCallsBeyondTheQueueOrTooFrequentAreRefusedAsBusy) {
  window();
  auto call = [&](const char* sid, const char* caller) {
    emit desk_.incoming_request(QString::fromLatin1(sid), QString::fromLatin1(caller));
  };
  call("asked", "100000001");
  ASSERT_NE(open_dialog<IncomingRequestDialog>(), nullptr);
  // With one call being asked, the waiting queue is filled to MAX_WAITING_CALLS.
  for (std::size_t i = 0; i < MAX_WAITING_CALLS; ++i)
    call(("waiting" + std::to_string(i)).c_str(), ("20000000" + std::to_string(i)).c_str());
  // One call past the full queue is refused at once with REASON_BUSY and gets no dialog.
  call("one too many", "300000001");
  EXPECT_EQ(desk_.rejected, std::vector<QString>{QStringLiteral("one too many")});
  EXPECT_EQ(desk_.reasons, std::vector<QString>{QString::fromLatin1(REASON_BUSY)});
  EXPECT_EQ(open_requests().size(), 1u);

  // A waiting call withdrawn leaves room, and is never put to the person.
  emit desk_.incoming_withdrawn(QStringLiteral("waiting0"));
  // Withdrawing waiting0 freed a place, so this call is queued and not refused.
  call("after the gap", "300000002");
  EXPECT_EQ(desk_.rejected.size(), 1u);
  std::vector<QString> asked;
  // The dialogs to go through are the one being asked, the MAX_WAITING_CALLS - 1 calls still
  // waiting, and the one that came after the gap: 1 + MAX_WAITING_CALLS in all.
  for (std::size_t i = 0; i < 1 + MAX_WAITING_CALLS; ++i) {
    IncomingRequestDialog* dialog = open_dialog<IncomingRequestDialog>();
    ASSERT_NE(dialog, nullptr);
    asked.push_back(dialog->findChild<QLabel*>()->text());
    dialog->reject();
  }
  QCoreApplication::processEvents();
  EXPECT_TRUE(open_requests().empty()) << "nothing else was waiting";
  // waiting0's caller, shown grouped as "200 000 000", was never put to the person.
  for (const QString& text : asked) EXPECT_FALSE(text.contains(QStringLiteral("200 000 000")));

  // One caller ringing again and again: the first few are asked, then busy.
  desk_.rejected.clear();
  desk_.reasons.clear();
  // CALLER_CALLS_PER_WINDOW calls from one caller are each asked and rejected. The two after them
  // are refused as busy without a dialog.
  for (int i = 0; i < CALLER_CALLS_PER_WINDOW + 2; ++i) {
    const QString sid = QStringLiteral("again%1").arg(i);
    emit desk_.incoming_request(sid, QStringLiteral("555666777"));
    if (i < CALLER_CALLS_PER_WINDOW) {
      IncomingRequestDialog* dialog = open_dialog<IncomingRequestDialog>();
      ASSERT_NE(dialog, nullptr);
      dialog->reject();
      // Wait until the dialog has gone before the next call, so each one opens its own dialog.
      wait_until([&] { return open_requests().empty(); });
    }
  }
  // The expected reasons: an empty default reason for each call that was asked, followed by
  // REASON_BUSY twice.
  const std::vector<QString> expected(CALLER_CALLS_PER_WINDOW, QString());
  std::vector<QString> busy(2, QString::fromLatin1(REASON_BUSY));
  std::vector<QString> all = expected;
  all.insert(all.end(), busy.begin(), busy.end());
  EXPECT_EQ(desk_.reasons, all);
  // Another caller still gets through.
  call("someone else", "888999000");
  EXPECT_NE(open_dialog<IncomingRequestDialog>(), nullptr);
}

// The owner learns that unattended access stopped opening, for whom and why.
TEST_F(MainWindowTest, APausedUnattendedAccessIsShownWithItsCause) {
  window();
  struct Case {
    const char* language;
    QString caller;
    int minutes, failures;
    QString expected;  // in English; other languages differ from it
  };
  // %1: the end of the pause as the clock reads it.
  const Case cases[] = {
      {"en", QStringLiteral("111222333"), 2, 3,
       QStringLiteral("Unattended access from 111 222 333 is paused until %1 after 3 failed "
                      "attempts (wrong password or code).")},
      {"en", QString(), 4, 11,
       QStringLiteral("Unattended access is paused for everyone until %1 after 11 failed "
                      "attempts from several callers (wrong password or code).")},
      {"he", QStringLiteral("111222333"), 2, 3, QString()},
      {"ru", QString(), 4, 11, QString()},
  };
  std::vector<QString> balloons;
  // Collects every balloon text so it can be compared with the status bar.
  QObject::connect(window_.get(), &MainWindow::balloon_shown,
                   [&balloons](const QString&, const QString& text) { balloons.push_back(text); });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.language);
    i18n::set_language(c.language);
    // The end of the pause, read on the clock before and after the emit. Either one may match, so
    // crossing a minute boundary during the emit still passes; for example, two minutes from
    // 10:59:59 may show 11:01 or 11:02.
    auto end_at = [&c] {
      return QDateTime::currentDateTime().addSecs(c.minutes * 60).toString(QStringLiteral("HH:mm"));
    };
    const QString before = end_at();
    emit desk_.unattended_paused(c.caller, c.minutes, c.failures);
    const QString after = end_at();
    const QString shown = window_->statusBar()->currentMessage();
    EXPECT_TRUE(shown.contains(before) || shown.contains(after)) << shown.toStdString();
    ASSERT_FALSE(balloons.empty());
    EXPECT_EQ(balloons.back(), shown) << "told in the tray as well";
    // English texts are compared exactly. Other languages are only checked to differ from English
    // and to have no leftover "%" placeholder.
    if (!c.expected.isEmpty()) {
      EXPECT_TRUE(shown == c.expected.arg(before) || shown == c.expected.arg(after))
          << shown.toStdString();
    } else {
      EXPECT_FALSE(shown.startsWith(QStringLiteral("Unattended"))) << shown.toStdString();
      EXPECT_FALSE(shown.contains(QStringLiteral("%")));
    }
  }
  // Later tests expect English texts.
  i18n::set_language("en");
}

TEST_F(MainWindowTest, HostRowsAndTrayStatusFollowTheVisitors) {
  window();
  EXPECT_EQ(window_->tray_status(), QStringLiteral("No one is connected"));
  // With nobody connected the tooltip has no ID. Once someone connects it adds the grouped ID and
  // the count.
  EXPECT_EQ(window_->tray()->toolTip(), QStringLiteral("Quelvar"));

  FakeVisitor* watcher = visit(QStringLiteral("111222333"), true);
  EXPECT_TRUE(watcher->consent_available);
  EXPECT_EQ(window_->tray_status(), QStringLiteral("1 connection active"));
  EXPECT_EQ(window_->tray()->toolTip(),
            QStringLiteral("Quelvar — 481 203 977 — 1 connection active"));
  // A visitor with an empty ID is shown as "Someone".
  FakeVisitor* controller = visit(QString());
  EXPECT_EQ(window_->tray_status(), QStringLiteral("2 connections active"));
  EXPECT_EQ(window_->tray()->toolTip(),
            QStringLiteral("Quelvar — 481 203 977 — 2 connections active"));

  const auto rows = window_->host_rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]->text(), QStringLiteral("111 222 333 is watching only"));
  EXPECT_EQ(rows[1]->text(), QStringLiteral("Someone can control this computer"));
  // RTT 41.6 ms rounds to 42, and 20480 bytes per second is 20480 / 1024 = 20 KB/s.
  emit watcher->stats({{"path", "relay"}, {"rtt_ms", 41.6}, {"up_bps", 20480.0}});
  EXPECT_EQ(rows[0]->stats_text(), QStringLiteral("relay  RTT 42 ms  up 20 KB/s"));

  // This queued entry answers the file chooser that Send file opens.
  prompter_.entries = {QStringLiteral("/tmp/report.pdf")};
  for (QPushButton* b : rows[0]->findChildren<QPushButton*>())
    if (b->text() == tr_text("Send file...")) b->click();
  EXPECT_EQ(watcher->sent, std::vector<QString>{QStringLiteral("/tmp/report.pdf")});
  for (QPushButton* b : rows[1]->findChildren<QPushButton*>())
    if (b->text() == tr_text("Disconnect")) b->click();
  // Disconnect only asks the session to close. The row stays until the session reports
  // disconnected.
  EXPECT_EQ(controller->closed, std::vector<QString>{QStringLiteral("ended by the host")});
  emit controller->disconnected(QStringLiteral("ended by the host"));
  EXPECT_EQ(window_->host_rows().size(), 1u);
  EXPECT_EQ(window_->tray_status(), QStringLiteral("1 connection active"));
  emit watcher->disconnected(QStringLiteral("bye"));
  EXPECT_EQ(window_->tray_status(), QStringLiteral("No one is connected"));
  EXPECT_TRUE(window_->host_rows().empty());

  // A session deleted before its queued "disconnected" arrived takes its
  // visitor along; the row goes with it.
  visit(QStringLiteral("444555666"));
  EXPECT_EQ(window_->host_rows().size(), 1u);
  // Deleting the visitor removes its row and its count even though no disconnected signal was
  // sent.
  visitors_.clear();
  EXPECT_TRUE(window_->host_rows().empty());
  EXPECT_EQ(window_->tray_status(), QStringLiteral("No one is connected"));
}

// Each session is recorded from its start to its end when the owner asked
// for recordings, labelled with the caller's ID, and the status bar names
// the file both times.
TEST_F(MainWindowTest, HostedSessionsAreRecordedWhenAskedAndTheStatusSaysWhere) {
  using Ask = FakeVisitor::RecordingAsk;
  // Stored before the window is built. The fps of 60 is expected to be requested as 30.
  settings_.update({{"record_sessions", true}, {"recording_dir", "/videos"}, {"recording_fps", 60}});
  window();
  FakeVisitor* named = visit(QStringLiteral("111222333"));
  // The stored 60 arrives as 30, while a stored 5 below passes unchanged.
  const std::vector<Ask> named_asks{{"111222333", QString("/videos"), 30}};
  EXPECT_EQ(named->recording_asks, named_asks);
  EXPECT_EQ(window_->statusBar()->currentMessage(),
            QStringLiteral("Recording this session to /videos/111222333.mp4"));
  // Settings are read again for each new session. An empty folder becomes no folder, and a visitor
  // without an ID is labelled "peer".
  settings_.update({{"recording_dir", ""}, {"recording_fps", 5}});
  FakeVisitor* anonymous = visit(QString());
  const std::vector<Ask> anonymous_asks{{"peer", std::nullopt, 5}};
  EXPECT_EQ(anonymous->recording_asks, anonymous_asks);

  emit named->disconnected(QStringLiteral("bye"));
  EXPECT_EQ(named->recording_stops, 1);
  EXPECT_EQ(window_->statusBar()->currentMessage(),
            QStringLiteral("Recording saved: /videos/111222333.mp4"));
  // A second disconnected signal for the same session does not stop the recording again.
  emit named->disconnected(QStringLiteral("bye"));
  EXPECT_EQ(named->recording_stops, 1) << "a session ends once";

  settings_.update({{"record_sessions", false}});
  // With recording off, a new session asks for nothing. The session started while it was on is
  // still stopped when it ends.
  FakeVisitor* unrecorded = visit(QStringLiteral("444555666"));
  EXPECT_TRUE(unrecorded->recording_asks.empty());
  emit anonymous->disconnected(QStringLiteral("bye"));
  EXPECT_EQ(anonymous->recording_stops, 1);
}

// The consent dialogs visible right now, without waiting.
std::vector<MediaConsentDialog*> open_consents() {
  std::vector<MediaConsentDialog*> out;
  for (QWidget* top : QApplication::topLevelWidgets())
    if (auto* d = qobject_cast<MediaConsentDialog*>(top); d && d->isVisible()) out.push_back(d);
  return out;
}

// Looks in the dialog's first button box.
QPushButton* standard_button(QDialog* dialog, QDialogButtonBox::StandardButton which) {
  return dialog->findChild<QDialogButtonBox*>()->button(which);
}

// Each question carries its id and its answer goes to that question alone.
TEST_F(MainWindowTest, CameraAndMicrophoneQuestionsGoToThePersonHere) {
  window();
  FakeVisitor* visitor = visit(QStringLiteral("111222333"));
  emit visitor->media_consent_requested(QStringLiteral("camera"), 7);
  MediaConsentDialog* camera = open_dialog<MediaConsentDialog>();
  ASSERT_NE(camera, nullptr);
  EXPECT_EQ(camera->windowTitle(), QStringLiteral("Allow the camera?"));
  EXPECT_TRUE(camera->findChild<QLabel*>(QStringLiteral("question"))
                  ->text()
                  .startsWith(QStringLiteral("111 222 333 is asking to turn on your camera.\n\n")));
  // No is the default button, so pressing Enter refuses.
  EXPECT_TRUE(standard_button(camera, QDialogButtonBox::No)->isDefault()) << "No is the default";
  QPushButton* yes = standard_button(camera, QDialogButtonBox::Yes);
  // Yes becomes enabled only after a moment.
  ASSERT_TRUE(wait_until([&] { return yes->isEnabled(); }));
  yes->click();
  emit visitor->media_consent_requested(QStringLiteral("microphone"), 8);
  ASSERT_TRUE(wait_until([&] { return open_consents().size() == 1; }));
  standard_button(open_consents()[0], QDialogButtonBox::No)->click();
  // Each answer carries the id of its own question: 7 was granted and 8 was refused.
  EXPECT_EQ(visitor->consent_answers,
            (std::vector<std::pair<int, bool>>{{7, true}, {8, false}}));
}

// A question withdrawn by its session (timed out, session closed) or outlived
// by its visitor goes away unanswered.
TEST_F(MainWindowTest, AWithdrawnOrOutlivedConsentQuestionIsNotAnswered) {
  window();
  struct Case {
    const char* what;
    std::function<void(FakeVisitor*)> end;
  };
  const Case cases[] = {
      {"withdrawn", [](FakeVisitor* v) { emit v->media_consent_withdrawn("camera", 1); }},
      {"visitor gone", [this](FakeVisitor*) { visitors_.clear(); }},
      {"visitor disconnected", [](FakeVisitor* v) { emit v->disconnected("bye"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Visitors left from the previous case are deleted first, so only one consent dialog can be
    // open.
    visitors_.clear();
    FakeVisitor* visitor = visit(QStringLiteral("111222333"));
    emit visitor->media_consent_requested(QStringLiteral("camera"), 1);
    QPointer<MediaConsentDialog> dialog = open_dialog<MediaConsentDialog>();
    ASSERT_TRUE(dialog);
    // Another question's withdrawal leaves this one alone.
    emit visitor->media_consent_withdrawn(QStringLiteral("camera"), 2);
    QCoreApplication::processEvents();
    EXPECT_TRUE(dialog && dialog->isVisible());
    c.end(visitor);
    EXPECT_TRUE(wait_until([&] { return !dialog || !dialog->isVisible(); }));
    // When the visitor has been deleted, its answers can no longer be read.
    if (!visitors_.empty()) {
      EXPECT_TRUE(visitor->consent_answers.empty());
    }
  }
}

TEST_F(MainWindowTest, FilesOfferedByAVisitorAreAskedAboutAndFollowedInTheirOwnRows) {
  window();
  FakeVisitor* first = visit(QStringLiteral("111222333"));
  FakeVisitor* second = visit(QStringLiteral("444555666"));

  // Saved with the folder chooser cancelled: the default download folder.
  emit first->file_offer(1, QStringLiteral("notes.txt"), 10);
  // The offer from the first visitor opens a dialog whose Consent button saves the file.
  FileOfferDialog* offer = open_dialog<FileOfferDialog>();
  ASSERT_NE(offer, nullptr);
  QPushButton* save = offer->findChild<QPushButton*>(QStringLiteral("Consent"));
  ASSERT_TRUE(wait_until([&] { return save->isEnabled(); }));
  save->click();
  ASSERT_EQ(first->accepted.size(), 1u);
  EXPECT_EQ(first->accepted[0].first, 1);
  // No folder is given, because the chooser had no entry queued and the file goes to the default
  // place.
  EXPECT_FALSE(first->accepted[0].second);
  // The last prompt is the folder chooser that was left unanswered.
  EXPECT_EQ(prompter_.prompts.back().title, QStringLiteral("Save the incoming file in"));

  // The same id from another visitor is another transfer.
  emit second->file_auto_accepted(1, QStringLiteral("plan.pdf"), 4, QStringLiteral("/srv/share"));
  emit first->file_progress(1, 5, 10, QStringLiteral("recv"));
  emit first->file_finished(1, true, QStringLiteral("saved"), QStringLiteral("recv"),
                            QStringLiteral("/home/me/Downloads/notes.txt"));
  // Rows are matched by visitor and id. The two transfers numbered 1 get separate rows, in an
  // order the test does not fix.
  const auto rows = window_->transfer_rows();
  ASSERT_EQ(rows.size(), 2u);
  TransferRow* notes =
      rows[0]->findChild<QLabel*>()->text().contains(QLatin1String("notes")) ? rows[0] : rows[1];
  TransferRow* plan = notes == rows[0] ? rows[1] : rows[0];
  // The finished message is appended to the receiving row. The auto-accepted row names its target
  // folder.
  EXPECT_EQ(notes->findChild<QLabel*>()->text(), QStringLiteral("Receiving notes.txt — saved"));
  EXPECT_EQ(plan->findChild<QLabel*>()->text(),
            QStringLiteral("Receiving plan.pdf into /srv/share"));
  // A row's button cancels only at the visitor that owns the transfer.
  plan->findChild<QPushButton*>()->click();
  EXPECT_EQ(second->cancelled, std::vector<int>{1});
  EXPECT_TRUE(first->cancelled.empty());

  emit second->file_offer(3, QStringLiteral("virus.exe"), 1);
  offer = open_dialog<FileOfferDialog>();
  ASSERT_NE(offer, nullptr);
  // Rejecting the dialog refuses the file with its id, 3.
  offer->reject();
  EXPECT_EQ(second->rejected, std::vector<int>{3});
}

TEST_F(MainWindowTest, CopiedTextGoesToTheOneVisitorButIsHeldBackFromTwo) {
  settings_.update({{"allow_clipboard", true}, {"clipboard_multi_session", false}});
  // The third argument turns clipboard watching on for this window.
  window(false, fake_probe(), true);
  FakeVisitor* first = visit(QStringLiteral("111222333"));
  QGuiApplication::clipboard()->setText(QStringLiteral("for one"));
  ASSERT_TRUE(wait_until([&] { return !first->clipboard.empty(); }));
  EXPECT_EQ(first->clipboard.back().second, QByteArray("for one"));

  FakeVisitor* second = visit(QStringLiteral("444555666"));
  // With two visitors and multi-session sharing off, the copied text goes to nobody and the status
  // bar explains why.
  QGuiApplication::clipboard()->setText(QStringLiteral("for nobody"));
  ASSERT_TRUE(wait_until([&] {
    return window_->statusBar()->currentMessage().startsWith(
        QStringLiteral("Clipboard sharing is paused while 2 connections are open"));
  }));
  EXPECT_EQ(first->clipboard.size(), 1u);
  EXPECT_TRUE(second->clipboard.empty());
}

TEST_F(MainWindowTest, ACallGoneUnderItsWindowIsLeftOutOfTheClipboard) {
  settings_.update({{"allow_clipboard", true}, {"clipboard_multi_session", true}});
  window(false, fake_probe(), true);
  window_->set_viewer_factory(
      [](ViewerCall* call) -> QWidget* { return new FakeViewerWindow(call); });
  auto gone = std::make_unique<FakeCall>(QStringLiteral("111222333"));
  auto kept = std::make_unique<FakeCall>(QStringLiteral("444555666"));
  emit desk_.viewer_started(gone.get());
  emit desk_.viewer_started(kept.get());
  ASSERT_EQ(window_->viewer_windows().size(), 2u);
  // The manager may delete a call while its window still stands.
  gone.reset();
  QGuiApplication::clipboard()->setText(QStringLiteral("to the one left"));
  ASSERT_TRUE(wait_until([&] { return !kept->clipboard.empty(); }));
  EXPECT_EQ(kept->clipboard.back(), QByteArray("to the one left"));
}

// A viewer window that said it closed is no connection any more, even while
// it still exists: it neither receives the clipboard nor holds it back.
TEST_F(MainWindowTest, AViewerWindowThatClosedNoLongerCountsAsAConnection) {
  settings_.update({{"allow_clipboard", true}, {"clipboard_multi_session", false}});
  window(false, fake_probe(), true);
  QPointer<ClosingViewerWindow> opened;
  window_->set_viewer_factory([&](ViewerCall*) -> QWidget* {
    opened = new ClosingViewerWindow;
    return opened;
  });
  FakeVisitor* visitor = visit(QStringLiteral("111222333"));
  auto call = std::make_unique<FakeCall>(QStringLiteral("444555666"));
  emit desk_.viewer_started(call.get());
  ASSERT_TRUE(opened);
  ASSERT_EQ(window_->viewer_windows().size(), 1u);
  // The closed signal removes the window from the connections at once, before it is deleted. Only
  // one connection remains, so the clipboard is not paused.
  emit opened->closed();
  EXPECT_TRUE(opened) << "not deleted yet";
  EXPECT_TRUE(window_->viewer_windows().empty());
  QGuiApplication::clipboard()->setText(QStringLiteral("to the visitor alone"));
  ASSERT_TRUE(wait_until([&] { return !visitor->clipboard.empty(); }));
  EXPECT_EQ(visitor->clipboard.back().second, QByteArray("to the visitor alone"));
  EXPECT_TRUE(call->clipboard.empty());
  EXPECT_FALSE(window_->statusBar()->currentMessage().startsWith(QStringLiteral("Clipboard")));
  // The factory's window is owned by nobody else, so the test deletes it.
  delete opened;
}

// The Contacts tab's two ends: a closed viewer window becomes a history entry
// under its contact's name, and a row's Connect lands in the connect page.
TEST_F(MainWindowTest, ClosedCallsEnterTheHistoryAndContactsPlaceCalls) {
  // The contact is stored before the window is built, so the window knows the name for the history
  // entry.
  ContactsStore(state_dir() / "contacts.json").add_or_update("Dana", "444555666");
  window();
  // Connect must be enabled for a saved password to place the call directly.
  emit desk_.server_state(true, QStringLiteral("connected to the rendezvous server"));
  QPointer<ClosingViewerWindow> opened;
  window_->set_viewer_factory([&](ViewerCall*) -> QWidget* {
    opened = new ClosingViewerWindow;
    return opened;
  });
  auto call = std::make_unique<FakeCall>(QStringLiteral("444555666"));
  emit desk_.viewer_started(call.get());
  ASSERT_TRUE(opened);
  // Closing adds the history entry under the contact's name.
  emit opened->closed();
  delete opened;
  auto entries = HistoryStore(state_dir() / "history.json").list();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].id, "444555666");
  EXPECT_EQ(entries[0].name, "Dana");
  // The desk was built without save_history_thumbnails, so the entry has no picture.
  EXPECT_FALSE(entries[0].thumb) << "thumbnails are off unless asked for";

  desk_.calls.clear();
  // Without a password, the ID is filled in grouped and no call is placed.
  emit window_->contacts_tab()->connect_requested(QStringLiteral("444555666"), QString());
  EXPECT_EQ(child<QLineEdit>("RemoteId")->text(), QStringLiteral("444 555 666"));
  EXPECT_TRUE(desk_.calls.empty()) << "without a saved password the person types one";
  emit window_->contacts_tab()->connect_requested(QStringLiteral("444555666"),
                                                  QStringLiteral("saved pw"));
  ASSERT_EQ(desk_.calls.size(), 1u);
  EXPECT_EQ(desk_.calls[0].first, QStringLiteral("444555666"));
}

TEST_F(MainWindowTest, PermissionChangesReachLiveSessionsButNeverArmAWatcher) {
  window();
  FakeVisitor* watcher = visit(QStringLiteral("111222333"), true);
  FakeVisitor* controller = visit(QStringLiteral("444555666"));
  SettingsTab* tab = window_->settings_tab();

  // Turning input off reaches every session, whether watching or controlling, and is stored.
  tab->permission_box("allow_input")->setChecked(false);
  EXPECT_EQ(controller->input_calls, std::vector<bool>{false});
  EXPECT_EQ(watcher->input_calls, std::vector<bool>{false});
  EXPECT_EQ(stored("allow_input"), Json(false));
  // Turning input back on gives the watcher false again, so a watch-only session never gains
  // input.
  tab->permission_box("allow_input")->setChecked(true);
  EXPECT_EQ(controller->input_calls, (std::vector<bool>{false, true}));
  EXPECT_EQ(watcher->input_calls, (std::vector<bool>{false, false}));
  EXPECT_FALSE(watcher->input_allowed());

  tab->permission_box("allow_files")->setChecked(true);
  EXPECT_EQ(controller->files_calls, std::vector<bool>{true});
  EXPECT_EQ(stored("allow_files"), Json(true));
  // Once these two boxes are switched, every session has been sent its capabilities twice.
  for (const char* key : {"allow_clipboard", "allow_resolution"})
    tab->permission_box(key)->setChecked(true);
  EXPECT_EQ(controller->announced, 2);
  EXPECT_EQ(watcher->announced, 2);
  // The row keeps what it said when the session started.
  EXPECT_EQ(window_->host_rows()[1]->text(),
            QStringLiteral("444 555 666 can control this computer"));
}

TEST_F(MainWindowTest, UnattendedAccessIsRefusedWithTheMissingPrerequisite) {
  struct Case {
    const char* password;
    bool totp;
    const char* reason;  // nullptr: switched on
  };
  // "thirteen-char" has 13 characters and is refused even with two-factor set up. "fourteen-chars"
  // has 14 but is refused without two-factor. Surrounding spaces are trimmed, both for the length
  // check and for what is stored.
  const Case cases[] = {
      {"thirteen-char", true, "Set an unattended password of at least 14 characters first."},
      {"fourteen-chars", false, "Set up and verify two-factor authentication first."},
      {"  fourteen-chars  ", true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.password);
    settings_.update({{"totp_secret", c.totp ? Json("JBFHX9CSUMMI2IFV") : Json(nullptr)},
                      {"allow_unattended", false}});
    // A fresh window for each case, so it reads that case's settings.
    window();
    prompter_.prompts.clear();
    SettingsTab* tab = window_->settings_tab();
    tab->unattended_password_field()->setText(QString::fromLatin1(c.password));
    tab->unattended_box()->setChecked(true);
    if (c.reason) {
      ASSERT_EQ(prompter_.prompts.size(), 1u);
      EXPECT_EQ(prompter_.prompts[0].title, QStringLiteral("Unattended access"));
      EXPECT_EQ(prompter_.prompts[0].text.toStdString(), c.reason);
      // A refusal unticks the box and stores nothing.
      EXPECT_FALSE(tab->unattended_box()->isChecked());
      EXPECT_EQ(stored("allow_unattended"), Json(false));
    } else {
      EXPECT_TRUE(prompter_.prompts.empty());
      EXPECT_EQ(stored("allow_unattended"), Json(true));
      EXPECT_EQ(stored("unattended_password"), Json("fourteen-chars"));
    }
  }
}

TEST_F(MainWindowTest, TheStoredUnattendedPasswordIsNeverShownAndClearingItSwitchesOff) {
  settings_.update({{"unattended_password", "a-long-stored-secret"},
                    {"totp_secret", "JBFHX9CSUMMI2IFV"},
                    {"allow_unattended", true}});
  settings_.save();
  window();
  SettingsTab* tab = window_->settings_tab();
  QLineEdit* field = tab->unattended_password_field();
  // The field starts empty even though a password is stored.
  EXPECT_TRUE(field->text().isEmpty());
  EXPECT_TRUE(tab->unattended_box()->isChecked());

  // Passing through the field without typing keeps the secret.
  emit field->editingFinished();
  EXPECT_EQ(stored("unattended_password"), Json("a-long-stored-secret"));

  field->setText(QStringLiteral("short"));
  // setText clears Qt's modified flag, so the flag is set again to make this count as typing.
  field->setModified(true);
  emit field->editingFinished();
  ASSERT_EQ(prompter_.prompts.size(), 1u);
  EXPECT_EQ(prompter_.prompts[0].text,
            QStringLiteral("Use at least 14 characters for an unattended password."));
  // A password that is too short is refused, and the stored one stays.
  EXPECT_EQ(stored("unattended_password"), Json("a-long-stored-secret"));

  // Clearing the field deletes the stored password and switches unattended access off.
  field->clear();
  field->setModified(true);
  emit field->editingFinished();
  EXPECT_TRUE(stored("unattended_password").is_null());
  EXPECT_EQ(stored("allow_unattended"), Json(false));
  EXPECT_FALSE(tab->unattended_box()->isChecked());
}

// Someone taken without a click here is marked so, and named in the tray
// once its one-time code has let it in.
TEST_F(MainWindowTest, AnUnattendedVisitorIsMarkedAndNamedOnceAdmitted) {
  window(true);
  std::vector<QString> balloons;
  QObject::connect(window_.get(), &MainWindow::balloon_shown,
                   [&balloons](const QString&, const QString& text) { balloons.push_back(text); });
  auto* visitor = new FakeVisitor(QStringLiteral("111222333"));
  visitors_.emplace_back(visitor);
  visitor->unattended_call = true;
  visitor->admitted_now = false;
  // The visitor is not admitted yet: its row is marked unattended and no balloon is shown.
  emit desk_.host_started(visitor);
  ASSERT_EQ(window_->host_rows().size(), 1u);
  EXPECT_EQ(window_->host_rows()[0]->text(),
            QStringLiteral("111 222 333 can control this computer - unattended"));
  EXPECT_TRUE(balloons.empty()) << "nothing to tell before its code";

  // Two authorizations in a row produce one balloon.
  emit visitor->authorized();
  emit visitor->authorized();
  EXPECT_EQ(balloons,
            std::vector<QString>{QStringLiteral("Unattended connection from 111 222 333")});
  EXPECT_EQ(window_->statusBar()->currentMessage(),
            QStringLiteral("Unattended connection from 111 222 333"));

  // Admitted before the window heard of it: told at once.
  auto* early = new FakeVisitor(QStringLiteral("444555666"));
  visitors_.emplace_back(early);
  early->unattended_call = true;
  emit desk_.host_started(early);
  EXPECT_EQ(balloons.back(), QStringLiteral("Unattended connection from 444 555 666"));
  EXPECT_EQ(balloons.size(), 2u);
}

// The first action anywhere in the window whose text matches exactly.
QAction* menu_action(QWidget* window, const QString& text) {
  for (QAction* a : window->findChildren<QAction*>())
    if (a->text() == text) return a;
  return nullptr;
}

// The dialog of that kind showing now, without waiting for one.
template <class Dialog>
Dialog* shown_dialog() {
  // The first visible match right now, without waiting.
  for (QWidget* top : QApplication::topLevelWidgets())
    if (auto* d = qobject_cast<Dialog*>(top); d && d->isVisible()) return d;
  return nullptr;
}

// The menu reaches both dialogs; the Settings tab says what unattended
// access still lacks and how many IDs are listed, and follows the dialogs.
TEST_F(MainWindowTest, TheMenuOpensTheAccessDialogsAndTheTabFollowsThem) {
  // Neither prerequisite is set and the ID list is empty, so the tab lists both missing items and
  // a count of 0.
  settings_.update({{"unattended_password", nullptr}, {"allowed_ids", Json::array()}});
  window();
  SettingsTab* tab = window_->settings_tab();
  QLabel* missing = tab->unattended_missing_label();
  EXPECT_EQ(missing->text(),
            QStringLiteral("Still missing: an unattended password of at least 14 characters, "
                           "and a one-time code set up (menu, Two-factor authentication)."));
  EXPECT_EQ(tab->allowed_ids_label()->text(), QStringLiteral("Allowed IDs listed: 0"));

  QAction* allowed = menu_action(window_.get(), QStringLiteral("Allowed IDs"));
  ASSERT_NE(allowed, nullptr);
  allowed->trigger();
  auto* ids = shown_dialog<AllowedIdsDialog>();
  ASSERT_NE(ids, nullptr);
  ids->restrict_box()->setChecked(true);
  ids->entry()->setText(QStringLiteral("111 222 333"));
  // The ID is added with restriction on, and save closes the dialog. The tab then counts one ID
  // and notes that only listed IDs may call.
  ids->add();
  ids->save();
  ASSERT_TRUE(test::wait_until([] { return shown_dialog<AllowedIdsDialog>() == nullptr; }));
  EXPECT_EQ(tab->allowed_ids_label()->text(),
            QStringLiteral("Allowed IDs listed: 1 - only they may call"));

  // With someone connected the key would be shown to them: asked first.
  QAction* two_factor = menu_action(window_.get(), QStringLiteral("Two-factor authentication"));
  ASSERT_NE(two_factor, nullptr);
  // With a visitor connected, the two-factor menu asks first. No answer is queued, and the dialog
  // stays closed.
  visit(QStringLiteral("444555666"));
  two_factor->trigger();
  ASSERT_EQ(prompter_.prompts.size(), 1u);
  EXPECT_EQ(prompter_.prompts[0].title, QStringLiteral("Two-factor authentication"));
  EXPECT_TRUE(prompter_.prompts[0].text.endsWith(QStringLiteral("\n\nOpen it anyway?")));
  EXPECT_EQ(shown_dialog<TwoFactorDialog>(), nullptr);

  // Deleting the visitor leaves nobody connected, so the dialog opens without asking.
  visitors_.clear();
  two_factor->trigger();
  auto* setup = shown_dialog<TwoFactorDialog>();
  ASSERT_NE(setup, nullptr);
  setup->new_key();
  // The code is computed from the dialog's own new key, so the check reports "Correct".
  setup->code_field()->setText(
      QString::fromStdString(twofactor::current_code(setup->key_field()->text().toStdString())));
  setup->check();
  ASSERT_EQ(setup->result_label()->text(), QStringLiteral("Correct"));
  setup->save();
  ASSERT_TRUE(test::wait_until([] { return shown_dialog<TwoFactorDialog>() == nullptr; }));
  // Only the password is still missing once two-factor is saved.
  EXPECT_EQ(missing->text(),
            QStringLiteral("Still missing: an unattended password of at least 14 characters."));

  tab->unattended_password_field()->setText(QStringLiteral("a long enough password"));
  tab->unattended_box()->setChecked(true);
  // Nothing is missing any more, so the label is emptied and hidden, and the setting is stored.
  EXPECT_TRUE(missing->text().isEmpty());
  EXPECT_FALSE(missing->isVisibleTo(tab));
  EXPECT_EQ(stored("allow_unattended"), Json(true));
}

TEST_F(MainWindowTest, SaveAndReconnectFallsBackToLoopbackForAnEmptyHost) {
  window();
  SettingsTab* tab = window_->settings_tab();
  // A blank host is stored as 127.0.0.1. Reconnecting passes the new UDP port to the desk.
  tab->host_field()->setText(QStringLiteral("   "));
  tab->tcp_field()->setValue(9100);
  tab->udp_field()->setValue(9101);
  tab->reconnect_button()->click();
  EXPECT_EQ(stored("server_host"), Json("127.0.0.1"));
  EXPECT_EQ(stored("server_tcp"), Json(9100));
  EXPECT_EQ(stored("server_udp"), Json(9101));
  EXPECT_EQ(desk_.reconnects, std::vector<int>{9101});
}

TEST_F(MainWindowTest, CaptureDefaultsShowWhatIsStoredOrTheirFirstChoice) {
  // The codec "vp9" is not offered, so Automatic is shown. Monitor 7 lies past the two monitors,
  // so the last screen is shown.
  settings_.update({{"codec", "vp9"}, {"monitor", 7}});
  window();
  SettingsTab* tab = window_->settings_tab();
  EXPECT_EQ(tab->codec_box()->currentText(), QStringLiteral("Automatic"));
  EXPECT_EQ(tab->screen_box()->count(), 2);
  EXPECT_EQ(tab->screen_box()->currentText(), QStringLiteral("Screen 2 (1280x1024)"));
  EXPECT_EQ(tab->h264_note()->text().left(21), QStringLiteral("H.264 available: no ("));
  // Index 2 of the codec box stores "jpeg", and screen index 0 stores monitor 0.
  tab->codec_box()->setCurrentIndex(2);
  EXPECT_EQ(stored("codec"), Json("jpeg"));
  tab->screen_box()->setCurrentIndex(0);
  EXPECT_EQ(stored("monitor"), Json(0));
  // Devices this build cannot capture are offered as absent.
  EXPECT_FALSE(tab->permission_box("allow_camera")->isEnabled());
  EXPECT_TRUE(tab->permission_box("allow_camera")
                  ->text()
                  .endsWith(QStringLiteral(" (no camera detected)")));
  EXPECT_TRUE(
      tab->permission_box("allow_audio")->text().endsWith(QStringLiteral(" (unavailable)")));
}

TEST_F(MainWindowTest, StartWithTheDesktopWritesTheAutostartEntry) {
  window();
  QCheckBox* box = window_->settings_tab()->autostart_box();
  ASSERT_TRUE(box->isEnabled());
  EXPECT_EQ(box->text(), tr_text("Start when I sign in"));
  box->setChecked(true);
  // The entry is written under the redirected XDG_CONFIG_HOME and starts the program minimized.
  // Unticking the box deletes it.
  const auto entry = dir_ / "config" / "autostart" / "quelvar.desktop";
  ASSERT_TRUE(std::filesystem::exists(entry));
  EXPECT_NE(test::read_file(entry).find("--minimized"), std::string::npos);
  box->setChecked(false);
  EXPECT_FALSE(std::filesystem::exists(entry));
}

TEST_F(MainWindowTest, TheHelperIsWatchedOnATimerWithItsButtonDisabled) {
  auto helper = std::make_shared<FakeHelper>();
  window(false, fake_probe(helper));
  SettingsTab* tab = window_->settings_tab();
  EXPECT_EQ(tab->helper_button()->text(), tr_text("Install helper"));

  // The next request leads to "running" on the second status read after it.
  helper->outcome = "running";
  tab->helper_button()->click();
  // While the poll runs the button is disabled, so a second request cannot be sent.
  EXPECT_TRUE(tab->helper_poll_running());
  EXPECT_FALSE(tab->helper_button()->isEnabled());
  ASSERT_TRUE(wait_until([&] { return !tab->helper_poll_running(); }));
  // Once the status has switched, the poll ends, the button comes back, and it now offers removal.
  EXPECT_TRUE(tab->helper_button()->isEnabled());
  EXPECT_EQ(tab->helper_button()->text(), tr_text("Remove helper"));
  EXPECT_EQ(tab->helper_label()->text(),
            tr_text("The lock screen can be shown and unlocked from a remote session."));
  EXPECT_TRUE(prompter_.prompts.empty());

  // Removing asks first; a refused elevation is reported once the poll gives up.
  helper->outcome.reset();
  // This queued answer confirms the removal question.
  prompter_.answers = {true};
  tab->helper_button()->click();
  ASSERT_TRUE(wait_until([&] { return !tab->helper_poll_running(); }));
  // The first request installed and the second removed.
  EXPECT_EQ(helper->requests, (std::vector<bool>{true, false}));
  ASSERT_EQ(prompter_.prompts.size(), 2u);
  EXPECT_EQ(prompter_.prompts[0].kind, "ask");
  // After the poll gives up, a second prompt says that nothing was reported.
  EXPECT_EQ(prompter_.prompts[1].text,
            tr_text("The system did not report the change. If the administrator prompt "
                    "was refused, nothing was altered."));
  EXPECT_TRUE(tab->helper_button()->isEnabled());
}

TEST_F(MainWindowTest, TwoCallsPlacedTogetherEachOpenAWindowForTheirOwnCall) {
  window();
  window_->set_viewer_factory(
      [](ViewerCall* call) -> QWidget* { return new FakeViewerWindow(call); });
  emit desk_.server_state(true, QStringLiteral("ok"));
  for (const char* id : {"111222333", "444555666"}) {
    child<QLineEdit>("RemoteId")->setText(QString::fromLatin1(id));
    child<QLineEdit>("RemotePassword")->setText(QStringLiteral("pw"));
    window_->place_call();
  }
  // The first call's session arrives after the second was placed.
  auto first = std::make_unique<FakeCall>(QStringLiteral("111222333"));
  // The first call's session arrives while the second call is still pending, and the window opens
  // for that session alone.
  emit desk_.viewer_started(first.get());
  auto windows = window_->viewer_windows();
  ASSERT_EQ(windows.size(), 1u);
  auto* opened = dynamic_cast<FakeViewerWindow*>(windows[0]);
  ASSERT_NE(opened, nullptr);
  EXPECT_EQ(opened->call(), first.get());

  // Closing the window hangs up its call and drops it from the list.
  QPointer<QWidget> gone = opened;
  // close() runs closeEvent, which hangs up the call. The window is then deleted and leaves the
  // list.
  opened->close();
  EXPECT_EQ(first->closed, QStringLiteral("closed by the viewer"));
  EXPECT_TRUE(wait_until([&] { return !gone; }));
  EXPECT_TRUE(window_->viewer_windows().empty());

  // A call that gets no window is not left running unseen.
  window_->set_viewer_factory([](ViewerCall*) -> QWidget* { return nullptr; });
  auto second = std::make_unique<FakeCall>(QStringLiteral("444555666"));
  emit desk_.viewer_started(second.get());
  EXPECT_TRUE(second->is_closed());
  EXPECT_TRUE(window_->viewer_windows().empty());
}

TEST_F(MainWindowTest, ClosingHidesToTheTrayOnceAnnouncedAndQuitEndsEverySession) {
  window(true);
  std::vector<QString> balloons;
  int quits = 0;
  QObject::connect(window_.get(), &MainWindow::balloon_shown,
                   [&](const QString& title) { balloons.push_back(title); });
  QObject::connect(window_.get(), &MainWindow::quit_requested, [&] { ++quits; });
  window_->show();
  ASSERT_TRUE(window_->tray_usable());
  // With a tray, closing only hides the window. After bring_forward a second close hides it again
  // without a second balloon.
  window_->close();
  EXPECT_FALSE(window_->isVisible());
  window_->bring_forward();
  window_->close();
  EXPECT_EQ(balloons, std::vector<QString>{QStringLiteral("Quelvar is still running")});
  EXPECT_EQ(quits, 0);

  FakeVisitor* visitor = visit(QStringLiteral("111222333"));
  // With a visitor connected, quitting asks first: the first answer refuses and the second
  // confirms.
  prompter_.answers = {false, true};
  window_->quit();
  EXPECT_EQ(quits, 0);
  EXPECT_TRUE(visitor->closed.empty());
  // The confirmed quit closes the visitor with a reason, stops the desk, hides the tray and emits
  // quit_requested once.
  window_->quit();
  EXPECT_EQ(quits, 1);
  EXPECT_EQ(visitor->closed,
            std::vector<QString>{QStringLiteral("the host application is closing")});
  EXPECT_EQ(desk_.stops, 1);
  EXPECT_FALSE(window_->tray()->isVisible());
}

TEST_F(MainWindowTest, WithoutATrayClosingQuitsAndAHiddenStartMinimises) {
  window(false);
  int quits = 0;
  QObject::connect(window_.get(), &MainWindow::quit_requested, [&] { ++quits; });
  // Without a tray, a hidden start only minimizes the window.
  window_->start_hidden_in_tray();
  EXPECT_TRUE(window_->isMinimized());
  // Without a tray, closing quits and stops the desk.
  window_->close();
  EXPECT_EQ(quits, 1);
  EXPECT_EQ(desk_.stops, 1);
}

TEST_F(MainWindowTest, ANarrowWindowStacksTheTwoDesks) {
  window();
  window_->show();
  auto* splitter = window_->findChild<QSplitter*>();
  // At 700 wide the two desks stack vertically. At 900 they sit side by side with sizes within one
  // pixel of each other.
  window_->resize(700, 600);
  ASSERT_TRUE(wait_until([&] { return splitter->orientation() == Qt::Vertical; }));
  window_->resize(900, 600);
  ASSERT_TRUE(wait_until([&] { return splitter->orientation() == Qt::Horizontal; }));
  const QList<int> sizes = splitter->sizes();
  EXPECT_LE(std::abs(sizes[0] - sizes[1]), 1);
}

TEST_F(MainWindowTest, TheMenuSwitchesLanguageDirectionAtOnceAndStoresTheTheme) {
  window();
  auto action = [&](const QString& text) -> QAction* {
    for (QAction* a : window_->findChildren<QAction*>())
      if (a->text() == text) return a;
    return nullptr;
  };
  QAction* hebrew = action(QString::fromUtf8("עברית"));
  ASSERT_NE(hebrew, nullptr);
  // Choosing Hebrew turns the layout right-to-left at once and stores "he".
  hebrew->trigger();
  EXPECT_EQ(QGuiApplication::layoutDirection(), Qt::RightToLeft);
  EXPECT_EQ(stored("language"), Json("he"));
  ASSERT_EQ(prompter_.prompts.size(), 1u);
  // Told in the language just chosen.
  EXPECT_EQ(prompter_.prompts[0].text, QString::fromUtf8("עברית תשמש בפעם הבאה ש-Quelvar יופעל."));
  // Choosing Russian turns the layout back to left-to-right.
  action(QString::fromUtf8("Русский"))->trigger();
  EXPECT_EQ(QGuiApplication::layoutDirection(), Qt::LeftToRight);

  action(QStringLiteral("Daylight (light)"))->trigger();
  // The theme is stored and applied at once, which the background colour shows.
  EXPECT_EQ(stored("theme"), Json("daylight"));
  EXPECT_EQ(theme::color(theme::Role::BG), QStringLiteral("#F4F6FA"));
  // What other tests expect.
  i18n::set_language("en");
  i18n::apply_direction(qobject_cast<QGuiApplication*>(QCoreApplication::instance()), "en");
}

// The machine stays awake through the login manager from the first
// visitor's arrival until the last one leaves, or the application quits;
// against a stand-in of logind on a private bus.
class MainWindowKeepAwakeBus : public MainWindowTest {
 protected:
  void SetUp() override {
    // Skipped rather than failed when there is no private session bus.
    if (!test::DesktopBus::private_bus())
      GTEST_SKIP() << "needs a private session bus (ctest runs it under dbus-run-session)";
    // No window has used the system bus yet in this process.
    test::DesktopBus::use_as_system_bus();
    // The stub of the login manager is started on the private bus.
    bus_ = std::make_unique<test::DesktopBus>(QVR_DBUS_STUB);
    ASSERT_TRUE(bus_->ready()) << bus_->log();
  }
  // The inhibitor locks the stub holds right now.
  QStringList held() { return bus_->held_inhibitors(); }
  std::unique_ptr<test::DesktopBus> bus_;
};

TEST_F(MainWindowKeepAwakeBus, TheMachineStaysAwakeUntilTheLastVisitorLeaves) {
  const QStringList one{QStringLiteral("idle:sleep")};
  window();
  EXPECT_TRUE(held().isEmpty()) << "nobody connected, nothing held";
  FakeVisitor* first = visit(QStringLiteral("111222333"));
  EXPECT_EQ(held(), one);
  FakeVisitor* second = visit(QStringLiteral("444555666"));
  // A second visitor adds no second lock.
  EXPECT_EQ(held(), one) << "one lock for any number of visitors";
  emit first->disconnected(QStringLiteral("bye"));
  EXPECT_EQ(held(), one) << "the second visitor is still there";
  emit second->disconnected(QStringLiteral("bye"));
  EXPECT_TRUE(held().isEmpty());

  visit(QStringLiteral("777888999"));
  EXPECT_EQ(held(), one);
  // Shutting down with a visitor still connected releases the lock.
  window_->shut_down();
  EXPECT_TRUE(held().isEmpty()) << "quitting lets the machine sleep";
}

TEST(SingleInstanceTest, ASecondStartWithTheSameSettingsBringsTheFirstForward) {
  test::TempDir dir;
  // XDG_RUNTIME_DIR is redirected into the temporary folder for as long as the test runs.
  test::ScopedEnv runtime("XDG_RUNTIME_DIR", dir.path().string());
  SingleInstance first(QStringLiteral("/home/a/settings.json"));
  ASSERT_TRUE(first.claim());
  int asked = 0;
  QObject::connect(&first, &SingleInstance::activation_requested, [&] { ++asked; });
  SingleInstance second(QStringLiteral("/home/a/settings.json"));
  // The same settings path cannot be claimed twice. The failed claim asks the first instance to
  // come forward, once.
  EXPECT_FALSE(second.claim());
  EXPECT_TRUE(wait_until([&] { return asked == 1; }));
  SingleInstance other(QStringLiteral("/home/a/other.json"));
  // A different settings path is claimed independently.
  EXPECT_TRUE(other.claim());
}

TEST_F(MainWindowTest, ANewerReleaseIsToldInTheTrayOncePerRelease) {
  window(true);
  std::vector<std::pair<QString, QString>> balloons;
  QObject::connect(window_.get(), &MainWindow::balloon_shown,
                   [&](const QString& title, const QString& text) { balloons.emplace_back(title, text); });
  EXPECT_FALSE(window_->update_notice()->isVisible());
  updates::UpdateCheck* check = window_->update_check();
  // A result whose last flag is false shows no notice and no balloon.
  emit check->found(QStringLiteral("0.0.1"), QStringLiteral("old"), QString(), false);
  EXPECT_FALSE(window_->update_notice()->isVisible());
  EXPECT_TRUE(balloons.empty());

  // The same release reported twice gives one balloon.
  for (int i = 0; i < 2; ++i)
    emit check->found(QStringLiteral("9.1.0"), QStringLiteral("Notes"), QString(), true);
  EXPECT_TRUE(window_->update_notice()->isVisible());
  EXPECT_EQ(window_->update_notice()->text(), QStringLiteral("Quelvar 9.1.0 is available"));
  ASSERT_EQ(balloons.size(), 1u);
  EXPECT_EQ(balloons[0], std::make_pair(QStringLiteral("Quelvar 9.1.0 is available"),
                                        QStringLiteral("Notes")));
  // A newer release gives another balloon, and the notice names it.
  emit check->found(QStringLiteral("9.2.0"), QString(), QString(), true);
  EXPECT_EQ(balloons.size(), 2u);
  EXPECT_EQ(window_->update_notice()->text(), QStringLiteral("Quelvar 9.2.0 is available"));
}

// Windows disposed of with deleteLater go once deferred deletions run, which
// no event loop does here.
bool deleted(const std::function<bool()>& gone) {
  // Runs pending deferred deletions on each poll, then checks the condition.
  return wait_until([&] {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return gone();
  });
}

// The board the visitor opens lies over the monitor this machine shares, in
// follow mode at first, and goes when the visitor closes it or leaves.
TEST_F(MainWindowTest, TheVisitorsBoardIsLaidOverTheSharedMonitorUntilItCloses) {
  window();
  FakeVisitor* visitor = visit(QStringLiteral("111222333"));
  visitor->monitor = 7;  // past the list: the last monitor
  EXPECT_EQ(window_->board_overlay(visitor), nullptr);
  emit visitor->whiteboard_state(true);
  QPointer<HostWhiteboardOverlay> overlay = window_->board_overlay(visitor);
  ASSERT_TRUE(overlay);
  QPointer<WhiteboardSurface> surface = overlay->surface();
  // The surface covers the second monitor of the fake probe.
  EXPECT_EQ(surface->geometry(), QRect(1920, 0, 1280, 1024));
  EXPECT_TRUE(surface->isVisible());
  EXPECT_TRUE(overlay->isVisible());
  // The bar is centred on that monitor, at 1920 + 1280 / 2 = 2560, and sits 24 pixels from the
  // top.
  EXPECT_NEAR(overlay->x() + overlay->width() / 2, 1920 + 640, 1);
  EXPECT_EQ(overlay->y(), 24);
  EXPECT_EQ(overlay->windowTitle(), QStringLiteral("Whiteboard"));
  for (QWidget* w : {static_cast<QWidget*>(surface), static_cast<QWidget*>(overlay)}) {
    EXPECT_TRUE(w->windowFlags().testFlag(Qt::FramelessWindowHint));
    EXPECT_TRUE(w->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
  }
  // In follow mode the surface lets input pass through, while the bar stays clickable.
  EXPECT_TRUE(surface->windowFlags().testFlag(Qt::WindowTransparentForInput));
  EXPECT_FALSE(overlay->windowFlags().testFlag(Qt::WindowTransparentForInput));

  // Draw mode makes the surface take input and gives it a cross cursor. A second click restores
  // pass-through and the arrow cursor.
  overlay->draw_button()->click();
  EXPECT_TRUE(surface->draw_enabled());
  EXPECT_FALSE(surface->windowFlags().testFlag(Qt::WindowTransparentForInput));
  EXPECT_TRUE(surface->isVisible()) << "shown again after its flags changed";
  EXPECT_EQ(surface->cursor().shape(), Qt::CrossCursor);
  overlay->draw_button()->click();
  EXPECT_TRUE(surface->windowFlags().testFlag(Qt::WindowTransparentForInput));
  EXPECT_EQ(surface->cursor().shape(), Qt::ArrowCursor);

  emit visitor->whiteboard_state(true);  // opened again: the same overlay
  EXPECT_EQ(window_->board_overlay(visitor), overlay.data());
  emit visitor->whiteboard_state(false);
  // Closing removes the overlay at once, and its widgets are deleted later.
  EXPECT_EQ(window_->board_overlay(visitor), nullptr);
  EXPECT_TRUE(deleted([&] { return !overlay && !surface; }));

  emit visitor->whiteboard_state(true);
  overlay = window_->board_overlay(visitor);
  ASSERT_TRUE(overlay);
  emit visitor->disconnected(QStringLiteral("bye"));
  EXPECT_TRUE(deleted([&] { return !overlay; })) << "the board goes with the session";
  // When the visitor leaves, the board goes without the window sending wb_close back.
  EXPECT_EQ(visitor->board_closes, 0);
}

TEST_F(MainWindowTest, ClosingTheBoardFromItsBarTellsTheVisitor) {
  window(false, [] {
    DeviceProbe probe = fake_probe();
    probe.monitors = [] { return std::vector<Monitor>{}; };
    return probe;
  }());
  FakeVisitor* visitor = visit(QStringLiteral("111222333"));
  emit visitor->whiteboard_state(true);
  QPointer<HostWhiteboardOverlay> overlay = window_->board_overlay(visitor);
  ASSERT_TRUE(overlay);
  // With an empty monitor list, the surface takes this rectangle.
  EXPECT_EQ(overlay->surface()->geometry(), QRect(0, 0, 1920, 1080)) << "no monitor list";
  // Closing from the bar tells the visitor once and removes the overlay.
  overlay->close_button()->click();
  EXPECT_EQ(visitor->board_closes, 1);
  EXPECT_EQ(window_->board_overlay(visitor), nullptr);
  EXPECT_TRUE(deleted([&] { return !overlay; }));
}

// A press reports the left button as the cause and as held. A move has no cause but the left
// button held. A release has the left button as the cause and nothing held. Events are sent
// synchronously.
void mouse(QWidget* widget, QEvent::Type type, QPointF pos) {
  const bool press = type == QEvent::MouseButtonPress;
  QMouseEvent event(type, pos, widget->mapToGlobal(pos),
                    type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton,
                    press || type == QEvent::MouseMove ? Qt::LeftButton : Qt::NoButton,
                    Qt::NoModifier);
  QApplication::sendEvent(widget, &event);
}

void click(QWidget* widget, QPointF pos) {
  mouse(widget, QEvent::MouseButtonPress, pos);
  mouse(widget, QEvent::MouseButtonRelease, pos);
}

// Strokes in draw mode: points are fractions of the surface, clamped to its
// edges; a click draws a dot with the pen and no shape with the rectangle.
TEST_F(MainWindowTest, StrokesOnTheBoardBecomeTheVisitorsOps) {
  window();
  FakeVisitor* visitor = visit(QStringLiteral("111222333"));
  visitor->board.set_open(true);
  emit visitor->whiteboard_state(true);
  HostWhiteboardOverlay* overlay = window_->board_overlay(visitor);
  ASSERT_TRUE(overlay);
  WhiteboardSurface* surface = overlay->surface();
  // In follow mode a click draws nothing.
  click(surface, QPointF(100, 100));
  EXPECT_TRUE(visitor->board.snapshot().empty()) << "follow mode draws nothing";

  overlay->draw_button()->click();
  // Index 4 is the rectangle tool, and a click without movement makes no rectangle.
  overlay->tool_box()->setCurrentIndex(4);  // Rectangle
  click(surface, QPointF(100, 100));
  EXPECT_TRUE(visitor->board.snapshot().empty()) << "a click is no rectangle";

  overlay->tool_box()->setCurrentIndex(0);  // Pen
  overlay->size_slider()->setValue(12);
  // On the 1920x1080 surface of monitor 0, (192, 108) becomes (0.1, 0.1). A click with the pen
  // stores a single-point dot.
  click(surface, QPointF(192, 108));
  mouse(surface, QEvent::MouseButtonPress, QPointF(960, 540));
  // The move lies past the surface's right and top edges and is clamped to (1.0, 0.0).
  mouse(surface, QEvent::MouseMove, QPointF(2500, -40));
  mouse(surface, QEvent::MouseButtonRelease, QPointF(1919, 0));
  const Json ops = visitor->board.snapshot();
  ASSERT_EQ(ops.size(), 2u);
  EXPECT_EQ(ops[0]["tool"], "pen");
  EXPECT_EQ(ops[0]["color"], "#2962ff");
  EXPECT_EQ(ops[0]["size"], 12);
  EXPECT_EQ(ops[0]["points"], Json::array({Json::array({0.1, 0.1})}));
  // The second point of the second stroke is the clamped move.
  EXPECT_EQ(ops[1]["points"][1], Json::array({1.0, 0.0}));
}

// The shared-folders dialog edits a copy; Save stores it, Cancel nothing.
TEST_F(MainWindowTest, SharedFoldersAreChosenInTheirDialogAndSummarisedOnTheTab) {
  settings_.update({{"allow_files", true}, {"shared_folders", Json::array({"/srv/a"})}});
  window();
  FakeVisitor* visitor = visit(QStringLiteral("111222333"));
  SettingsTab* tab = window_->settings_tab();
  // The summary counts the folders stored before the window was built.
  EXPECT_EQ(tab->share_summary()->text(), QStringLiteral("1 shared folder(s) are browsable."));

  struct Case {
    const char* what;
    std::function<void(SharedFoldersDialog&)> act;
    bool save;
    Json folders, full;
    QString state;
  };
  // A repeated folder is added once. Removing all folders leaves none. A refused confirmation
  // unticks full explorer. An accepted one disables the folder list. Cancel discards an added
  // folder even though the dialog showed it.
  const Case cases[] = {
      {"the same folder twice",
       [&](SharedFoldersDialog& d) {
         prompter_.entries = {QStringLiteral("/srv/b"), QStringLiteral("/srv/b")};
         d.add_folder();
         d.add_folder();
       },
       true, Json::array({"/srv/a", "/srv/b"}), false,
       QStringLiteral("2 folder(s) shared. Nothing outside them is reachable.")},
      {"all removed",
       [](SharedFoldersDialog& d) {
         d.folder_list()->selectAll();
         d.remove_selected();
       },
       true, Json::array(), false,
       QStringLiteral("No folders are shared, so a connected user cannot browse anything on "
                      "this machine.")},
      {"full explorer refused",
       [&](SharedFoldersDialog& d) {
         prompter_.answers = {false};
         d.full_explorer_box()->setChecked(true);
         EXPECT_FALSE(d.full_explorer_box()->isChecked());
         EXPECT_TRUE(d.folder_list()->isEnabled());
       },
       true, Json::array({"/srv/a"}), false,
       QStringLiteral("1 folder(s) shared. Nothing outside them is reachable.")},
      {"full explorer accepted",
       [&](SharedFoldersDialog& d) {
         prompter_.answers = {true};
         d.full_explorer_box()->setChecked(true);
         EXPECT_FALSE(d.folder_list()->isEnabled());
         EXPECT_EQ(d.folder_list()->count(), 1);
       },
       true, Json::array({"/srv/a"}), true,
       QStringLiteral("\u26a0  FULL EXPLORER IS ON. The whole machine is exposed to whoever "
                      "connects, and the folder list above is ignored.")},
      {"cancelled",
       [&](SharedFoldersDialog& d) {
         prompter_.entries = {QStringLiteral("/srv/c")};
         d.add_folder();
       },
       false, Json::array({"/srv/a"}), false,
       QStringLiteral("2 folder(s) shared. Nothing outside them is reachable.")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from one stored folder with full explorer off, written to disk.
    settings_.update({{"shared_folders", Json::array({"/srv/a"})}, {"full_explorer", false}});
    save_settings(settings_);
    visitor->announced = 0;
    // The button opens a modal dialog whose loop blocks the click below. This zero-delay timer
    // runs inside that loop and acts on the active modal dialog.
    QTimer::singleShot(0, [&] {
      auto* dialog = qobject_cast<SharedFoldersDialog*>(QApplication::activeModalWidget());
      ASSERT_TRUE(dialog);
      EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Shared folders"));
      c.act(*dialog);
      EXPECT_EQ(dialog->state_label()->text(), c.state);
      (c.save ? dialog->save_button() : dialog->cancel_button())->click();
    });
    tab->shared_folders_button()->click();
    // The click returns only after the dialog has closed, so the file already holds the result.
    EXPECT_EQ(stored("shared_folders"), c.folders);
    EXPECT_EQ(stored("full_explorer"), c.full);
    // Capabilities are sent again once per dialog, even when it was cancelled.
    EXPECT_EQ(visitor->announced, 1) << "capabilities are sent again";
  }
  EXPECT_EQ(tab->share_summary()->text(), QStringLiteral("1 shared folder(s) are browsable."));
  // Changed in memory only; refresh_share_summary re-reads it.
  settings_.set("full_explorer", true);
  tab->refresh_share_summary();
  EXPECT_EQ(tab->share_summary()->text(),
            QStringLiteral("The whole machine is browsable (full explorer is ON)."));
  // Turning file transfer off overrides the folder summary.
  tab->permission_box("allow_files")->setChecked(false);
  EXPECT_EQ(tab->share_summary()->text(),
            QStringLiteral("File transfer is turned off on this machine."));
}

}  // namespace
}  // namespace qvr::ui

#include "mainwindow_test.moc"
