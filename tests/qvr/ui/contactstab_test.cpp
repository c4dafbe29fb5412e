// The Contacts tab and the contact dialog on their own stores, offscreen.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>

#include "qvr/base/i18n.h"
#include "qvr/data/addressbook.h"
#include "qvr/ui/contactstab.h"
#include "qvr/ui/prompter.h"
#include "support/scripted_prompter.h"
#include "support/temp_dir.h"

namespace qvr::ui {
namespace {

// Ages below a minute, and future times, read "just now". Larger ages are floored to whole
// minutes, hours or days, so 3599 s gives "59 min ago". From seven days on, the local date is
// shown instead.
TEST(RelativeTimeTest, WholeUnitsThenTheDate) {
  const double now = 1'800'000'000;
  struct Case {
    double age;
    const char* text;
  };
  const Case cases[] = {
      {0, "just now"},        {59, "just now"},       {60, "1 min ago"},
      {3599, "59 min ago"},   {3600, "1 h ago"},      {86399, "23 h ago"},
      {86400, "1 d ago"},     {604799, "6 d ago"},    {-30, "just now"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(relative_time(now - c.age, now).toStdString(), c.text) << c.age;
  const double week_ago = now - 604800;
  EXPECT_EQ(relative_time(week_ago, now),
            QDateTime::fromSecsSinceEpoch(static_cast<qint64>(week_ago)).toString("yyyy-MM-dd"));
}

// Rows built again show themselves and the old ones go on the next turn of
// the event loop.
void settle() {
  // Processes pending events, then runs the queued deleteLater calls, so findChildren no longer
  // sees rows replaced by the last rebuild.
  QCoreApplication::processEvents();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

class ContactsTabTest : public ::testing::Test {
 protected:
  // Dana is both a contact and a history entry, so she appears twice. The unnamed history entry
  // shows its grouped ID.
  ContactsTabTest() : scoped_(&prompter_) {
    contacts_.add_or_update("Dana", "481203977", "office");
    contacts_.add_or_update("Build box", "500600700");
    history_.record("123456789", "", std::nullopt);
    history_.record("481203977", "Dana", std::nullopt);
  }

  // The bold first lines of the rows shown, contacts then history.
  std::vector<std::string> names(ContactsTab& tab) {
    std::vector<std::string> out;
    for (QLabel* label : tab.findChildren<QLabel*>())
      if (label->isVisibleTo(&tab) && label->styleSheet().contains("bold"))
        out.push_back(label->text().remove(QChar(0x200E)).toStdString());
    return out;
  }

  test::TempDir dir_;
  ContactsStore contacts_{dir_ / "contacts.json"};
  HistoryStore history_{dir_ / "history.json"};
  test::ScriptedPrompter prompter_;
  ScopedPrompter scoped_;
};

TEST_F(ContactsTabTest, SearchFindsNamesAndSpacedOrDashedDigits) {
  ContactsTab tab(contacts_, history_);
  tab.show();
  struct Case {
    const char* typed;
    std::vector<std::string> shown;
  };
  // Empty search shows every row: contacts first, then history, with the later-recorded Dana ahead
  // of the unnamed entry. Digits match with spaces or dashes ignored.
  const std::vector<Case> cases = {
      {"", {"Build box", "Dana", "Dana", "123 456 789"}},
      {"dan", {"Dana", "Dana"}},
      {"481 203", {"Dana", "Dana"}},
      {"123-456", {"123 456 789"}},
      {"nobody", {}},
  };
  for (const Case& c : cases) {
    tab.search_field()->setText(QString::fromUtf8(c.typed));
    settle();
    EXPECT_EQ(names(tab), c.shown) << c.typed;
  }
}

// Only one visible Connect button remains after filtering to "Build". Its signal carries the ID
// and an empty password.
TEST_F(ContactsTabTest, RowsConnectByButtonOrDoubleClickAndHistoryClearsOnlyOnYes) {
  ContactsTab tab(contacts_, history_);
  tab.show();
  std::vector<std::pair<QString, QString>> spy;
  QObject::connect(&tab, &ContactsTab::connect_requested,
                   [&](const QString& id, const QString& pw) { spy.emplace_back(id, pw); });
  tab.search_field()->setText(QStringLiteral("Build"));
  settle();
  for (QPushButton* b : tab.findChildren<QPushButton*>())
    if (b->isVisibleTo(&tab) && b->text() == tr_text("Connect")) b->click();
  ASSERT_EQ(spy.size(), 1u);
  EXPECT_EQ(spy[0].first, QStringLiteral("500600700"));
  EXPECT_EQ(spy[0].second, QString()) << "no saved password";

  tab.search_field()->setText(QStringLiteral("123"));
  settle();
  // The row widget is found by its device_id property; a double-click on it must emit the same
  // signal.
  QWidget* row = nullptr;
  for (QWidget* w : tab.findChildren<QWidget*>())
    if (w->isVisibleTo(&tab) && w->property("device_id").toString() == "123456789") row = w;
  ASSERT_TRUE(row);
  QMouseEvent click(QEvent::MouseButtonDblClick, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton,
                    Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(row, &click);
  ASSERT_EQ(spy.size(), 2u);
  EXPECT_EQ(spy[1].first, QStringLiteral("123456789"));

  QPushButton* clear = nullptr;
  for (QPushButton* b : tab.findChildren<QPushButton*>())
    if (b->text() == tr_text("Clear history")) clear = b;
  ASSERT_TRUE(clear);
  // With No the history keeps both entries; with Yes it is emptied, and the last prompt is the
  // Clear history question.
  prompter_.answers = {false};
  clear->click();
  EXPECT_EQ(history_.list().size(), 2u);
  prompter_.answers = {true};
  clear->click();
  EXPECT_TRUE(history_.list().empty());
  EXPECT_EQ(prompter_.prompts.back().title, tr_text("Clear history"));
}

TEST_F(ContactsTabTest, TheDialogRefusesABadIdAndNamesAnUnnamedContactByItsId) {
  ContactDialog dialog(contacts_, std::nullopt);
  auto fields = dialog.findChildren<QLineEdit*>();
  // The line edits are taken by creation order: index 1 is the ID and index 2 the note.
  ASSERT_GE(fields.size(), 3);
  QPushButton* save = nullptr;
  for (QPushButton* b : dialog.findChildren<QPushButton*>())
    if (b->text() == tr_text("Save")) save = b;
  ASSERT_TRUE(save);

  // A leading zero makes the ID invalid: the dialog stays open, one Invalid ID prompt is shown and
  // nothing is added.
  fields[1]->setText(QStringLiteral("012 345 678"));
  save->click();
  EXPECT_EQ(dialog.result(), QDialog::Rejected);
  ASSERT_EQ(prompter_.prompts.size(), 1u);
  EXPECT_EQ(prompter_.prompts[0].title, tr_text("Invalid ID"));
  EXPECT_EQ(contacts_.list().size(), 2u);

  // The dashes are dropped from the stored ID. With no name given, the grouped ID becomes the
  // name. The note is trimmed and no password is stored.
  fields[1]->setText(QStringLiteral("700-800-900"));
  fields[2]->setText(QStringLiteral("  spare laptop  "));
  save->click();
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
  auto added = contacts_.list();
  ASSERT_EQ(added.size(), 3u);
  auto it = std::find_if(added.begin(), added.end(),
                         [](const Contact& c) { return c.id == "700800900"; });
  ASSERT_NE(it, added.end());
  EXPECT_EQ(it->name, "700 800 900");
  EXPECT_EQ(it->note, "spare laptop");
  EXPECT_FALSE(it->password_enc);
}

}  // namespace
}  // namespace qvr::ui
