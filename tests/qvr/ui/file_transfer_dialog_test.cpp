// The file transfer window against a fake session port: browsing both
// machines, the guards of the copy buttons, and rows that follow their
// transfer ids whatever the files end up being called. The copies
// themselves run between real processes in the end-to-end test.
#include "qvr/ui/file_transfer_dialog.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTreeWidget>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qvr/base/i18n.h"
#include "qvr/ui/explorerport.h"
#include "qvr/ui/session_info.h"
#include "support/scripted_prompter.h"
#include "support/temp_dir.h"

namespace qvr::ui {
namespace {

namespace fs = std::filesystem;

// One recorded port call: the method's name and its arguments as a variant list, so expectations
// can be written as plain QVariantList literals.
struct Call {
  std::string what;
  QVariantList args;
};

// Records every port method in the order the dialog calls it, and answers nothing on its own. The
// tests play the peer's side by emitting the port's signals themselves.
class FakeExplorer : public ExplorerPort {
 public:
  std::vector<Call> calls;
  // Advanced by two on each push, so the first push gets id 1 and the second gets id 3. The push
  // test emits progress and finished events with exactly these numbers.
  std::uint32_t next_push = 1;

  // Filters the recorded calls by method name and keeps their order. An empty result is how the
  // tests assert that nothing was started.
  std::vector<QVariantList> of(const std::string& what) const {
    std::vector<QVariantList> out;
    for (const Call& c : calls)
      if (c.what == what) out.push_back(c.args);
    return out;
  }
  // The roots request is recorded with no arguments, so only its count can be checked.
  void request_roots() override { calls.push_back({"roots", {}}); }
  void list(const QString& path) override { calls.push_back({"list", {path}}); }
  void pull(const QString& path, qint64 size, const QString& into) override {
    calls.push_back({"pull", {path, size, into}});
  }
  // Always hands back an id and never an empty optional, so every push the dialog makes can be
  // bound to a row.
  std::optional<std::uint32_t> push(const QString& path, const QString& dir) override {
    calls.push_back({"push", {path, dir}});
    const std::uint32_t id = next_push;
    next_push += 2;
    return id;
  }
};

// Builds one listing entry with the keys name, path, dir and size. The path is the folder, a slash
// and the name, so entry("/srv", "docs", true) has the path "/srv/docs".
QVariantMap entry(const QString& folder, const char* name, bool dir, qint64 size = 0) {
  return {{"name", QLatin1String(name)},
          {"path", folder + QLatin1Char('/') + QLatin1String(name)},
          {"dir", dir},
          {"size", size}};
}

// Column-0 texts of the top-level rows in display order, so that ordering expectations such as
// folders first can be checked.
QStringList names(QTreeWidget* list) {
  QStringList out;
  for (int i = 0; i < list->topLevelItemCount(); ++i) out << list->topLevelItem(i)->text(0);
  return out;
}

// Clears the selection, then selects each top-level row whose column-0 text is wanted. A wanted
// name with no row is ignored, so a typo leaves that name unselected rather than failing.
void select(QTreeWidget* list, const QStringList& wanted) {
  list->clearSelection();
  for (int i = 0; i < list->topLevelItemCount(); ++i)
    if (wanted.contains(list->topLevelItem(i)->text(0))) list->topLevelItem(i)->setSelected(true);
}

// Members are built in declaration order: the prompter exists before scoped_ takes its address,
// and the port exists before the dialog takes it. They are destroyed in reverse, so the dialog
// goes before the port it uses.
class FileTransferDialogTest : public ::testing::Test {
 protected:
  // The language is set in the constructor body, which runs after every member, the dialog
  // included, has been constructed.
  FileTransferDialogTest() : scoped_(&prompter) { i18n::set_language("en"); }

  // Plays the peer's answer to a list request. A null parent marks the top of a shared folder: Up
  // from there asks for the roots again, whereas a parent path makes Up list that path.
  void show_remote_folder(const QString& folder, const QVariantList& entries,
                          const QVariant& parent = QVariant()) {
    // The expectations read the dialog's state straight after each emit. That works because a
    // same-thread connection calls the slot before emit returns.
    emit port.listing({{"path", folder}, {"parent", parent}, {"entries", entries}});
  }

  test::TempDir dir;
  test::ScriptedPrompter prompter;
  ScopedPrompter scoped_;
  FakeExplorer port;
  // The peer's ID as it is shown, with spaces. The remote pane's title is expected to end with it.
  FileTransferDialog dialog{&port, QStringLiteral("481 203 977")};
};

TEST_F(FileTransferDialogTest, TheRemoteSideIsBrowsedWithinItsRoots) {
  ExplorerPane* remote = dialog.remote_pane();
  // Exactly one roots request is made during construction, before any listing arrives.
  EXPECT_EQ(port.of("roots").size(), 1u) << "the window asks for the shared folders at once";
  // The ID is followed by the Unicode pop-directional mark and then the closing parenthesis, so
  // digits stay in order inside right-to-left text.
  EXPECT_TRUE(remote->title().endsWith(QStringLiteral("481 203 977\u202c)")));

  // Nothing shared: no entries, the host's policy and the note.
  emit port.listing({{"path", ""},
                     {"parent", QVariant()},
                     {"roots", QVariantList()},
                     {"policy", "No folders are shared, so nothing can be browsed."}});
  // An empty roots list gives no rows. The status line is the host's policy text, two spaces, then
  // the window's own note.
  EXPECT_EQ(remote->list()->topLevelItemCount(), 0);
  EXPECT_EQ(remote->status_label()->text(),
            "No folders are shared, so nothing can be browsed.  The other machine has not shared "
            "any folders, so there is nothing to browse.");

  // Two roots; a malformed one from the peer is left out.
  emit port.listing({{"path", ""},
                     {"roots", QVariantList{entry("/srv", "docs", true), entry("/srv", "music", true),
                                            QVariantMap{{"name", 5}}, QString("junk")}},
                     {"policy", "2 shared folder(s) are browsable."}});
  // Of the four roots, the map whose name is a number and the bare string produce no rows. Only
  // the two well-formed folders appear, in the order they were sent.
  EXPECT_EQ(names(remote->list()), (QStringList{"docs", "music"}));
  // At roots level the path field shows a label instead of a path.
  EXPECT_EQ(remote->path_field()->text(), "Shared folders");
  EXPECT_FALSE(remote->up_button()->isEnabled()) << "nothing above the roots";

  // A double-clicked folder is opened with a list request for its full path, not with another
  // roots request.
  emit remote->list()->itemDoubleClicked(remote->list()->topLevelItem(0), 0);
  EXPECT_EQ(port.of("list").back(), (QVariantList{"/srv/docs"}));
  show_remote_folder("/srv/docs", {entry("/srv/docs", "sub", true),
                                   entry("/srv/docs", "a.txt", false, 1536)});
  // The status counts the entries of the open folder.
  EXPECT_EQ(remote->status_label()->text(), "2 item(s)");
  // 1536 bytes is 1536 / 1024 = 1.5 KB. The size text is wrapped in left-to-right embedding and
  // pop-directional marks.
  EXPECT_EQ(remote->list()->topLevelItem(1)->text(1), QStringLiteral("\u202a1.5 KB\u202c"));
  // Inside a shared folder Up is available even though the listing carried no parent, because the
  // roots lie above it.
  ASSERT_TRUE(remote->up_button()->isEnabled());

  // A file does not open; a folder does, and Up goes back to its parent.
  emit remote->list()->itemDoubleClicked(remote->list()->topLevelItem(1), 0);
  // Double-clicking the file row sends no list request, so the count stays at one.
  EXPECT_EQ(port.of("list").size(), 1u);
  show_remote_folder("/srv/docs/sub", {}, "/srv/docs");
  // Up lists the parent named by the last listing.
  dialog.remote_up();
  EXPECT_EQ(port.of("list").back(), (QVariantList{"/srv/docs"}));
  // At the top of a shared folder Up shows the roots again.
  show_remote_folder("/srv/docs", {});
  // This listing had no parent, so Up asks for the roots a second time and sends no further list
  // request.
  dialog.remote_up();
  EXPECT_EQ(port.of("roots").size(), 2u);
  EXPECT_EQ(port.of("list").size(), 2u);
}

TEST_F(FileTransferDialogTest, ThisMachineIsListedFoldersFirstWithoutHiddenNames) {
  // Two files whose names differ in case, a dot-prefixed file and a folder. Only the dot-prefixed
  // file is expected to be missing from the listing.
  test::write_file(dir / "b.txt", "bb");
  test::write_file(dir / "A.txt", "a");
  test::write_file(dir / ".secret", "s");
  fs::create_directories(dir / "zeta");
  const QString folder = QString::fromStdString(dir.path().string());
  dialog.open_local(folder);
  ExplorerPane* local = dialog.local_pane();
  // The folder "zeta" comes first although its name sorts last, because folders precede files.
  EXPECT_EQ(names(local->list()), (QStringList{"zeta", "A.txt", "b.txt"}));
  // The count covers only the shown rows, so the hidden file is not counted.
  EXPECT_EQ(local->status_label()->text(), "3 item(s)");

  // A folder that cannot be read leaves both the current folder and its rows unchanged; only the
  // status line reports the error.
  dialog.open_local(folder + QStringLiteral("/missing"));
  EXPECT_EQ(dialog.local_folder(), folder) << "the listing stays";
  EXPECT_TRUE(local->status_label()->text().startsWith("Cannot read that folder: "));

  // Up moves to the parent directory of the temporary folder.
  dialog.local_up();
  EXPECT_EQ(dialog.local_folder(), QString::fromStdString(dir.path().parent_path().string()));
  dialog.open_local(QStringLiteral("/"));
  // The filesystem root has no parent, so Up is disabled there.
  EXPECT_FALSE(local->up_button()->isEnabled());
}

TEST_F(FileTransferDialogTest, CopyButtonsExplainWhatIsMissingAndStartNothing) {
  test::write_file(dir / "a.txt", "a");
  dialog.open_local(QString::fromStdString(dir.path().string()));
  // Only the roots are listed and no remote folder is open. This is what the third case relies on.
  emit port.listing({{"path", ""}, {"roots", QVariantList{entry("/srv", "docs", true)}}});
  struct Case {
    const char* what;
    std::function<void()> press;
    const char* says;
  };
  // Each case presses one button in a state that is missing something. It must produce exactly one
  // inform prompt with that case's text and start nothing.
  const Case cases[] = {
      {"only a folder selected on the remote side",
       [&] {
         // A selected folder does not count as a file, so the copy is refused just as if nothing
         // were selected.
         select(dialog.remote_pane()->list(), {"docs"});
         dialog.copy_to_local();
       },
       "Select a file on the remote machine first. Folders cannot be copied as a whole."},
      {"nothing selected here",
       [&] {
         dialog.local_pane()->list()->clearSelection();
         dialog.copy_to_remote();
       },
       "Select a file on this machine first. Folders cannot be copied as a whole."},
      {"no remote folder open",
       [&] {
         // A local file is selected, but the remote side still shows its roots, so there is no
         // folder to push into.
         select(dialog.local_pane()->list(), {"a.txt"});
         dialog.copy_to_remote();
       },
       "Open a folder on the remote machine first - that is where the files will be put."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Prompts are cleared for each case, so the count of one belongs to that case alone.
    prompter.prompts.clear();
    c.press();
    ASSERT_EQ(prompter.prompts.size(), 1u);
    EXPECT_EQ(prompter.prompts[0].kind, "inform");
    EXPECT_EQ(prompter.prompts[0].text, QString::fromUtf8(c.says));
  }
  // Taken together, none of the three cases reached the port or created a row.
  EXPECT_TRUE(port.of("pull").empty());
  EXPECT_TRUE(port.of("push").empty());
  EXPECT_TRUE(dialog.rows().empty());

  // Cancelling the folder question starts nothing either.
  show_remote_folder("/srv/docs", {entry("/srv/docs", "r.pdf", false, 5)});
  select(dialog.remote_pane()->list(), {"r.pdf"});
  // No folder answer is queued in the prompter, so the destination question is left unanswered and
  // no pull follows.
  dialog.copy_to_local();
  EXPECT_TRUE(port.of("pull").empty());
}

// Rows are bound by id: the offers come in any order, a file lands under a
// numbered name, one pull is refused, and events of transfers the window
// did not start, or of the other direction under the same number, touch
// nothing.
TEST_F(FileTransferDialogTest, PulledFilesFollowTheirTransferIds) {
  const QString into = QString::fromStdString(dir.path().string());
  show_remote_folder("/srv/docs", {entry("/srv/docs", "report.pdf", false, 5),
                                   entry("/srv/docs", "notes.txt", false, 3),
                                   entry("/srv/docs", "gone.txt", false, 4)});
  // All three remote files are selected, so one copy press starts three pulls.
  select(dialog.remote_pane()->list(), {"report.pdf", "notes.txt", "gone.txt"});
  // This queued entry answers the destination question with the temporary folder.
  prompter.entries.push_back(into);
  dialog.copy_to_local();
  // One pull per selected file, in row order. Each pull carries the entry's size and the chosen
  // folder.
  ASSERT_EQ(port.of("pull"), (std::vector<QVariantList>{{"/srv/docs/report.pdf", 5, into},
                                                         {"/srv/docs/notes.txt", 3, into},
                                                         {"/srv/docs/gone.txt", 4, into}}));
  EXPECT_EQ(dialog.local_folder(), into) << "the chosen folder is shown";
  // One row per pull, in the same order. The rows are captured now so they can be checked after
  // the events below.
  ASSERT_EQ(dialog.rows().size(), 3u);
  ExplorerRow* report = dialog.rows()[0];
  ExplorerRow* notes = dialog.rows()[1];
  ExplorerRow* gone = dialog.rows()[2];

  // The transfer ids arrive out of order and are tied to rows by file name: 4 goes to notes and 2
  // goes to report. Id 6 names no pulled file, so no row takes it.
  emit port.auto_accepted(4, "notes.txt", 3, into);
  emit port.auto_accepted(2, "report.pdf", 5, into);
  emit port.auto_accepted(6, "stranger.bin", 9, into);
  // A refusal carries no id, so it is matched to the gone.txt row by its remote path.
  emit port.refused("that file is not available", "fs_pull", "/srv/docs/gone.txt");
  // Two of five bytes received on transfer 2 gives 2 * 100 / 5 = 40 percent on the report row.
  emit port.progress(2, 2, 5, "receive");
  // Same number, other direction. If this event were applied, the report row would read 100
  // percent.
  emit port.progress(2, 5, 5, "send");  // another transfer with that number
  EXPECT_EQ(report->percent(), 40);
  EXPECT_EQ(report->state(), QStringLiteral("\u202a2 B / 5 B\u202c"));
  // The notes row has had no progress event, so it stays at zero.
  EXPECT_EQ(notes->percent(), 0);
  EXPECT_TRUE(gone->ended());
  EXPECT_EQ(gone->state(), "that file is not available");
  // The refusal text is also shown in the remote pane's status line.
  EXPECT_EQ(dialog.remote_pane()->status_label()->text(), "that file is not available");

  // The list requests are counted now, so the refresh caused by the finished events can be
  // measured.
  const int lists_before = static_cast<int>(port.of("list").size());
  // The file was saved under a numbered name. The row takes the file name from the saved path,
  // "report (1).pdf".
  emit port.finished(2, true, "saved", "receive", into + "/report (1).pdf");
  // A failed finish puts its message in the row's state.
  emit port.finished(4, false, "checksum mismatch - the file was not saved", "receive", "");
  emit port.finished(6, true, "saved", "receive", into + "/stranger.bin");
  EXPECT_EQ(report->name(), "report (1).pdf");
  EXPECT_EQ(report->percent(), 100);
  EXPECT_EQ(report->state(), "Done");
  EXPECT_EQ(notes->state(), "checksum mismatch - the file was not saved");
  // The unknown transfer 6 finished without adding a row.
  EXPECT_EQ(dialog.rows().size(), 3u);
  // A finished copy refreshes both sides once; the stranger changes nothing.
  EXPECT_EQ(static_cast<int>(port.of("list").size()), lists_before + 1);
}

TEST_F(FileTransferDialogTest, APushIsDoneOnlyOnTheReceiversVerdict) {
  // a.txt holds ten bytes, so progress of 10 of 10 means it was sent whole.
  test::write_file(dir / "a.txt", std::string(10, 'a'));
  test::write_file(dir / "b.txt", "b");
  const QString here = QString::fromStdString(dir.path().string());
  dialog.open_local(here);
  show_remote_folder("/srv/docs", {});
  select(dialog.local_pane()->list(), {"a.txt", "b.txt"});
  dialog.copy_to_remote();
  // Each push carries the full local path and the open remote folder, in the order of the
  // selection.
  ASSERT_EQ(port.of("push"), (std::vector<QVariantList>{{here + "/a.txt", "/srv/docs"},
                                                         {here + "/b.txt", "/srv/docs"}}));
  ASSERT_EQ(dialog.rows().size(), 2u);
  // Following FakeExplorer's numbering, a was given id 1 and b was given id 3.
  ExplorerRow* a = dialog.rows()[0];
  ExplorerRow* b = dialog.rows()[1];

  // Every byte has been sent, but the row stays open at 100 percent until the receiver answers.
  emit port.progress(1, 10, 10, "send");
  EXPECT_EQ(a->percent(), 100);
  EXPECT_EQ(a->state(), "Sent, awaiting confirmation");
  EXPECT_FALSE(a->ended());
  // A refusal for id 3 lands on b alone.
  emit port.finished(3, false, "that location is not shared by this machine", "send", "");
  EXPECT_EQ(b->state(), "that location is not shared by this machine");
  // The finished event carries the local path, so the row keeps the name "a.txt".
  emit port.finished(1, true, "sent", "send", here + "/a.txt");
  EXPECT_EQ(a->state(), "Done");
  EXPECT_EQ(a->name(), "a.txt");
}

TEST(SessionInfoTest, DescribesThePathTheKeysAndTheVerdict) {
  i18n::set_language("en");
  // One hex digest used for every key value in the cases below.
  const QString digest = QStringLiteral("9f2c41d07be35a8862c0f4e1d93b7a5c0e6f218d4b7a90c3e5f61728394a5b6c");
  struct Case {
    const char* what;
    SessionFacts facts;
    QString relay, method, identity;
  };
  const Case cases[] = {
      {"direct, known peer",
       {false, "198.51.100.24:51034", "trusted", digest, digest, ""},
       "None - the two machines are talking directly",
       QStringLiteral("Direct peer-to-peer (UDP hole punching) - peer at \u202a198.51.100.24:51034\u202c"),
       QStringLiteral("Verified - the same machine as last time  -  "
                      "\u202a9F2C 41D0 7BE3 5A88 62C0 F4E1 D93B 7A5C\u202c")},
      {"relayed, changed key",
       {true, "203.0.113.7:3478", "changed", "", digest, digest},
       QStringLiteral("\u202a203.0.113.7:3478\u202c"),
       "Relayed through the rendezvous server (UDP)",
       "WARNING: this ID answered with a DIFFERENT key than before"},
      {"relayed, no address, no identity",
       {true, "", "", "not hex <b>", "", ""},
       "yes (address unknown)",
       "Relayed through the rendezvous server (UDP)",
       "Not provided (an older version on the other side)"},
  };
  // Each case checks the relay, method and identity texts, and checks that the relayed flag passes
  // through unchanged.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const SessionDescription d = describe(c.facts);
    EXPECT_EQ(d.relay, c.relay);
    EXPECT_EQ(d.method, c.method);
    // For a known peer the key is shown as its first 32 hex digits, in upper case, in groups of
    // four, wrapped in directional marks.
    EXPECT_EQ(d.identity, c.identity);
    EXPECT_EQ(d.relayed, c.facts.relayed);
    // The replay text mentions 4096 in every case.
    EXPECT_TRUE(d.replay.contains(QStringLiteral("4096")));
  }
  const SessionDescription pinned = describe(cases[1].facts);
  // The second case's pin is shown as colon-separated upper-case byte pairs. The third case has
  // none and says so.
  EXPECT_TRUE(pinned.server_pin.startsWith(QStringLiteral("\u202a9F:2C:41:D0")));
  EXPECT_EQ(describe(cases[2].facts).server_pin, "not pinned yet");

  // Peer-influenced values never become markup.
  SessionInfoDialog dialog(cases[1].facts, QStringLiteral("481 203 977"));
  int values = 0;
  // Selectable labels are the ones that show values. Each must use plain text, so markup such as
  // the "<b>" of the third case would appear literally instead of being rendered.
  for (QLabel* label : dialog.findChildren<QLabel*>()) {
    if (!(label->textInteractionFlags() & Qt::TextSelectableByMouse)) continue;
    ++values;
    EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
  }
  // At least ten such value labels exist, so this check cannot pass with an empty dialog.
  EXPECT_GE(values, 10);
  EXPECT_TRUE(dialog.findChild<QLabel*>(QStringLiteral("identity"))->styleSheet().contains("600"));
}

}  // namespace
}  // namespace qvr::ui
