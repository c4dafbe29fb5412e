/*
 * Lets an end-to-end test drive the real main window. Every 100 ms it reads the window's visible
 * state (own ID, connect status, incoming dialogs, host rows, viewer windows, the file window, the
 * tray text) and prints each fact as one JSON line, printing only lines that were not there at the
 * previous poll. In parallel it gathers standard input into lines and runs each one as a command
 * on the window, its dialogs or the file window. Widgets are found by object name and class, so
 * those names are part of what the tests rely on.
 */
#include "qvr/ui/mainwindow_testhooks.h"

#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QAction>
#include <QPushButton>
#include <QTreeWidget>

#include <cstdio>

#include "qvr/base/json.h"
#include "qvr/ui/dialogs.h"
#include "qvr/ui/file_transfer_dialog.h"
#include "qvr/ui/hostrows.h"
#include "qvr/ui/mainwindow.h"
#include "qvr/ui/prompter.h"
#include "qvr/ui/remotescreen.h"
#include "qvr/ui/viewerwindow.h"

namespace qvr::ui {

namespace {

// Qt's dialogs, except that the folder question is answered with one folder.
class FolderAnswer : public QtPrompter {
 public:
  // Answers any folder question with the stored folder, without showing a dialog; the title and
  // starting folder passed in are ignored.
  explicit FolderAnswer(QString folder) : folder_(std::move(folder)) {}
  std::optional<QString> choose_folder(QWidget*, const QString&, const QString&) override {
    return folder_;
  }

 private:
  QString folder_;
};

// Returns the first visible file transfer dialog among the top-level widgets, or null when none is
// open.
FileTransferDialog* open_file_window() {
  for (QWidget* top : QApplication::topLevelWidgets())
    if (auto* dialog = qobject_cast<FileTransferDialog*>(top); dialog && dialog->isVisible())
      return dialog;
  return nullptr;
}

// Selects every top-level item whose first column equals name exactly; when none matches, nothing
// ends up selected.
void select_only(QTreeWidget* list, const QString& name) {
  list->clearSelection();
  for (int i = 0; i < list->topLevelItemCount(); ++i)
    if (list->topLevelItem(i)->text(0) == name) list->topLevelItem(i)->setSelected(true);
}

}  // namespace

// Any non-empty value switches the hooks on; an unset or empty variable leaves them off.
bool TestHooks::wanted() { return !qEnvironmentVariableIsEmpty("QVR_TEST_HOOKS"); }

TestHooks::TestHooks(MainWindow& window)
    : QObject(&window), window_(&window), input_(STDIN_FILENO, QSocketNotifier::Read) {
  connect(&poll_, &QTimer::timeout, this, &TestHooks::report);
  poll_.start(100);
  connect(&input_, &QSocketNotifier::activated, this, [this] {
    char buf[512];
    const ssize_t got = ::read(STDIN_FILENO, buf, sizeof buf);
    // End of input or a read error disables the notifier, so a closed standard input does not keep
    // waking it.
    if (got <= 0) {
      input_.setEnabled(false);
      return;
    }
    // Bytes are buffered because a read can stop mid-line; only complete lines run. Reading
    // "quit\nca" runs quit and keeps "ca" for the next read.
    pending_.append(buf, static_cast<qsizetype>(got));
    qsizetype nl;
    while ((nl = pending_.indexOf('\n')) >= 0) {
      // Trimming drops a trailing carriage return and surrounding spaces before the command is
      // parsed.
      const QString line = QString::fromUtf8(pending_.left(nl)).trimmed();
      pending_.remove(0, nl + 1);
      command(line);
    }
  });
}

void TestHooks::print(const std::string& line) {
  // Every line of this poll is recorded, even one already shown, so it stays marked as shown for
  // the next poll.
  current_.insert(line);
  // Only what is new since the last look: a state that comes back is told again.
  if (shown_.count(line)) return;
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void TestHooks::report() {
  if (!window_) return;
  // current_ collects this poll's lines and becomes shown_ at the end, so a line absent from one
  // poll and present in the next is printed again.
  current_.clear();
  auto event = [](const char* name, const Json& fields) {
    // Each event is one JSON object holding the signal name and an args array with the single
    // fields object, dumped on one line.
    return Json{{"signal", name}, {"args", Json::array({fields})}}.dump();
  };
  if (auto* id = window_->findChild<QLabel*>(QStringLiteral("IdValue"))) {
    QString digits = id->text();
    // With spaces removed, only a nine-character value starting with a digit counts as an ID; the
    // placeholder "--- --- ---" becomes nine dashes and is skipped.
    digits.remove(QLatin1Char(' '));
    if (digits.size() == 9 && digits.front().isDigit())
      print(event("id", {{"id", digits.toStdString()}}));
  }
  if (auto* status = window_->findChild<QLabel*>(QStringLiteral("ConnectStatus"));
      status && !status->text().isEmpty())
    print(event("connect_status", {{"text", status->text().toStdString()}}));
  if (auto* connect = window_->findChild<QPushButton*>(QStringLiteral("Primary")))
    print(event("connect", {{"enabled", connect->isEnabled()}}));
  for (QWidget* top : QApplication::topLevelWidgets())
    if (auto* dialog = qobject_cast<IncomingRequestDialog*>(top); dialog && dialog->isVisible())
      print(event("incoming", {{"title", dialog->windowTitle().toStdString()}}));
  for (HostSessionRow* row : window_->host_rows())
    print(event("host_row", {{"text", row->text().toStdString()}}));
  for (QWidget* viewer : window_->viewer_windows()) {
    Json fields = {{"title", viewer->windowTitle().toStdString()}};
    if (auto* window = qobject_cast<ViewerWindow*>(viewer)) {
      fields["id"] = window->peer_id().toStdString();
      // A null last frame means no picture has arrived yet.
      fields["state"] =
          window->last_frame().isNull() ? "waiting for the picture" : "showing the remote screen";
      // Where the remote picture is on this display, for a test to aim at.
      const QRect target = window->screen()->target_rect();
      // The target rectangle is in the screen widget's own coordinates; its top-left is mapped to
      // global display coordinates and sent with the width and height.
      const QPoint at = window->screen()->mapToGlobal(target.topLeft());
      fields["picture"] = Json::array({at.x(), at.y(), target.width(), target.height()});
    }
    print(event("viewer", fields));
  }
  if (FileTransferDialog* files = open_file_window()) {
    Json remote = Json::array(), rows = Json::array();
    QTreeWidget* list = files->remote_pane()->list();
    for (int i = 0; i < list->topLevelItemCount(); ++i)
      remote.push_back(list->topLevelItem(i)->text(0).toStdString());
    for (const auto& row : files->rows())
      if (row) rows.push_back({{"name", row->name().toStdString()}, {"state", row->state().toStdString()}});
    print(event("files", {{"remote_folder", files->remote_folder().toStdString()},
                          {"remote", remote},
                          {"rows", rows}}));
  }
  print(event("tray", {{"status", window_->tray_status().toStdString()}}));
  // Swapping makes this poll's lines the shown set; the old set lands in current_, which the next
  // poll clears first.
  shown_.swap(current_);
}

void TestHooks::command(const QString& line) {
  if (!window_) return;
  // Splitting drops empty parts, so repeated spaces are harmless; unknown commands and wrong word
  // counts do nothing.
  const QStringList words = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
  if (words.isEmpty()) return;
  if (words[0] == QLatin1String("call") && words.size() == 3) {
    window_->findChild<QLineEdit*>(QStringLiteral("RemoteId"))->setText(words[1]);
    window_->findChild<QLineEdit*>(QStringLiteral("RemotePassword"))->setText(words[2]);
    window_->place_call();
  } else if (words[0] == QLatin1String("accept")) {
    // Only an exact second word "watch" ticks the watch-only box; any other word accepts with the
    // box unticked.
    accept_incoming(words.size() > 1 && words[1] == QLatin1String("watch"));
  } else if (words[0] == QLatin1String("close-viewers")) {
    for (QWidget* viewer : window_->viewer_windows()) viewer->close();
  } else if (words[0] == QLatin1String("files")) {
    files_command(words.mid(1));
  } else if (words[0] == QLatin1String("quit")) {
    window_->quit();
  }
}

// "files" opens the file window of the first viewer window; "files open
// PATH" lists a remote folder, "files local PATH" a local one, "files pull
// NAME INTO" and "files push NAME" copy one file of the folder shown.
void TestHooks::files_command(const QStringList& words) {
  if (words.isEmpty()) {
    // Only the first viewer window that has a "files" action is used; windows without one are
    // passed over.
    for (QWidget* viewer : window_->viewer_windows())
      if (auto* action = viewer->findChild<QAction*>(QStringLiteral("files"))) {
        // Queued: the window runs modally and must not hold this command up.
        QTimer::singleShot(0, action, &QAction::trigger);
        return;
      }
    return;
  }
  FileTransferDialog* files = open_file_window();
  // Every form other than bare "files" needs an open file window and at least one more word, or
  // nothing happens.
  if (!files || words.size() < 2) return;
  if (words[0] == QLatin1String("open")) {
    files->open_remote(words[1]);
  } else if (words[0] == QLatin1String("local")) {
    files->open_local(words[1]);
  } else if (words[0] == QLatin1String("pull") && words.size() == 3) {
    select_only(files->remote_pane()->list(), words[1]);
    // The folder question that copy_to_local asks is answered with the third word by this
    // FolderAnswer, installed through ScopedPrompter while this block runs.
    FolderAnswer answer(words[2]);
    ScopedPrompter scoped(&answer);
    files->copy_to_local();
  } else if (words[0] == QLatin1String("push")) {
    select_only(files->local_pane()->list(), words[1]);
    files->copy_to_remote();
  }
}

void TestHooks::accept_incoming(bool watch_only) {
  for (QWidget* top : QApplication::topLevelWidgets()) {
    auto* dialog = qobject_cast<IncomingRequestDialog*>(top);
    if (!dialog || !dialog->isVisible()) continue;
    // Only the first visible incoming dialog is handled; its first checkbox is set from watch_only
    // before consent is given.
    dialog->findChild<QCheckBox*>()->setChecked(watch_only);
    // A QPointer lets the timer notice if the button is destroyed before it becomes enabled.
    QPointer<QPushButton> button = dialog->findChild<QPushButton*>(QStringLiteral("Consent"));
    if (!button) return;
    // The button arms itself after its delay; press it as soon as it may be.
    auto* wait = new QTimer(this);
    connect(wait, &QTimer::timeout, this, [wait, button] {
      if (!button) {
        wait->deleteLater();
      } else if (button->isEnabled()) {
        button->click();
        wait->deleteLater();
      }
    });
    wait->start(50);
    return;
  }
}

}  // namespace qvr::ui
