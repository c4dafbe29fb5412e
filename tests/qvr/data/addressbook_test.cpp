// The address book and the connection history: what they keep, what they
// refuse, and what a damaged file costs (nothing that was in it).
//
// AddressBookTest runs inside a private keyring (passwords can be sealed);
// AddressBookNoKeyringTest runs where no key store answers.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QImage>

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "qvr/base/atomicfile.h"
#include "qvr/base/config.h"
#include "qvr/data/addressbook.h"
#include "support/temp_dir.h"

namespace qvr {
namespace {

namespace fs = std::filesystem;

// Reads a file as text; a missing or unreadable file counts as empty, so assertions can compare
// against an empty string.
std::string read(const fs::path& p) {
  auto text = read_text(p);
  return text ? *text : std::string();
}

// Lists the files in dir whose names contain ".damaged-", the copies the tests expect a store to
// have moved aside.
std::vector<fs::path> damaged_copies(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().find(".damaged-") != std::string::npos) out.push_back(e.path());
  return out;
}

// A solid-colour image of the given size, used as a screen capture for history thumbnails.
QImage picture(int w, int h) {
  QImage image(w, h, QImage::Format_RGB888);
  image.fill(Qt::darkCyan);
  return image;
}

class AddressBookTest : public ::testing::Test {
 protected:
  test::TempDir dir_;
  fs::path contacts_path_ = dir_ / "contacts.json";
  fs::path history_path_ = dir_ / "history.json";
};

TEST_F(AddressBookTest, ContactsKeepCanonicalIdsAndRefuseOthers) {
  ContactsStore book(contacts_path_);
  // Name and note are trimmed and the ID is stored in its canonical nine-digit form; the returned
  // value is the contact's own key, which get takes, not the ID.
  const std::string id = book.add_or_update("  Dana  ", "481-203-977", "  office  ");
  auto c = book.get(id);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->id, "481203977");
  EXPECT_EQ(c->name, "Dana");
  EXPECT_EQ(c->note, "office");
  const std::string unnamed = book.add_or_update("", "700 600 500");
  EXPECT_EQ(book.get(unnamed)->name, "700600500") << "a contact without a name shows its ID";

  // Each of these is refused with invalid_argument: a leading zero, eight digits, ten digits, a
  // letter, and an empty string.
  for (const char* bad : {"081203977", "48120397", "4812039771", "481 203 97x", ""})
    EXPECT_THROW(book.add_or_update("x", bad), std::invalid_argument) << bad;

  // Names sort without regard to case; a long name is cut on a character.
  book.add_or_update("alpha", "123456789");
  // 79 bytes plus one four-byte UTF-8 character; the stored name keeps only the 79 letters, so the
  // length limit falls inside the character and the whole character is dropped.
  book.add_or_update(std::string(79, 'z') + "\xF0\x9F\x94\x92", "234567891");
  std::vector<std::string> names;
  // A fresh store on the same file shows the saved order, sorted without regard to case: the
  // digits first, then alpha before Dana.
  for (const Contact& each : ContactsStore(contacts_path_).list()) names.push_back(each.name);
  ASSERT_EQ(names.size(), 4u);
  EXPECT_EQ(names[0], "700600500");
  EXPECT_EQ(names[1], "alpha");
  EXPECT_EQ(names[2], "Dana");
  EXPECT_EQ(names[3], std::string(79, 'z')) << "the cut never splits a character";
}

TEST_F(AddressBookTest, SavedPasswordsAreSealedKeptOnEditAndClearedOnRequest) {
  // can_save_passwords reports whether sealing is possible; AddressBookNoKeyringTest checks the
  // opposite case.
  ASSERT_TRUE(ContactsStore::can_save_passwords()) << "this suite runs inside a keyring";
  ContactsStore book(contacts_path_);
  const std::string id = book.add_or_update("Dana", "481203977", "", std::string("hunter2 pass"));
  EXPECT_EQ(book.password_for(id), "hunter2 pass");
  EXPECT_EQ(read(contacts_path_).find("hunter2"), std::string::npos) << "never stored in the clear";

  // Passing the existing key as the last argument updates that contact in place, and std::nullopt
  // for the password means no change to it.
  book.add_or_update("Dana B.", "481203977", "new note", std::nullopt, id);
  EXPECT_EQ(ContactsStore(contacts_path_).password_for(id), "hunter2 pass")
      << "an edit that leaves the password alone keeps it";
  book.add_or_update("Dana B.", "481203977", "", std::string("second"), id);
  EXPECT_EQ(book.password_for(id), "second");
  // Clearing removes only the password; the contact stays listed.
  book.clear_password(id);
  EXPECT_EQ(book.password_for(id), std::nullopt);
  EXPECT_EQ(book.list().size(), 1u);
}

TEST_F(AddressBookTest, DamagedFilesAreMovedAsideWholeBeforeTheFirstSave) {
  // A complete, valid entry reused by several cases below.
  const std::string good =
      R"({"contact_id":"0123456789abcdef0123456789abcdef","name":"Kept","id":"481203977",)"
      R"("note":"","password_enc":null,"updated":1})";
  struct Case {
    const char* what;
    std::string text;
    size_t kept;
  };
  // kept is how many entries survive loading. A truncated file or a top-level object loses
  // everything, while entries with a bad ID, wrong types, or a bare string are skipped one by one
  // and the good entry stays.
  const Case cases[] = {
      {"truncated", "[" + good.substr(0, 40), 0},
      {"an object, as a newer format might write", R"({"version": 2, "contacts": [])" + good + "]}", 0},
      {"a bad ID beside a good entry",
       "[" + good + R"(,{"contact_id":"fedcba9876543210fedcba9876543210","name":"Bad",)"
                    R"("id":"012345678","note":"","password_enc":null,"updated":1}])",
       1},
      {"wrong types beside a good entry",
       "[" + good + R"(,{"contact_id":"fedcba9876543210fedcba9876543210","name":7,)"
                    R"("id":"123456789","password_enc":5}, "text"])",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    const fs::path path = dir / "contacts.json";
    ASSERT_TRUE(write_text(path, c.text));
    ContactsStore book(path);
    EXPECT_EQ(book.list().size(), c.kept);
    EXPECT_TRUE(damaged_copies(dir.path()).empty()) << "loading alone changes nothing";
    // The first save moves the old file aside byte for byte before writing, then the new file
    // holds the kept entries plus this one.
    book.add_or_update("New", "700600500");
    auto aside = damaged_copies(dir.path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read(aside[0]), c.text) << "the old file survives byte for byte";
    EXPECT_EQ(ContactsStore(path).list().size(), c.kept + 1);
    book.add_or_update("Another", "123456789");
    EXPECT_EQ(damaged_copies(dir.path()).size(), 1u) << "moved aside once, not at every save";
  }

  // A sound file is simply replaced.
  ContactsStore book(contacts_path_);
  // Two stores in turn save over a sound file, and neither moves anything aside.
  book.add_or_update("One", "481203977");
  ContactsStore(contacts_path_).add_or_update("Two", "700600500");
  EXPECT_TRUE(damaged_copies(dir_.path()).empty());
}

TEST_F(AddressBookTest, HistoryKeepsThirtyAndItsThumbnailsGoWithTheirEntries) {
  HistoryStore history(history_path_);
  // record returns the new entry's id, and the thumbnail file is named after it.
  const std::string first = history.record("481203977", "Dana", picture(1920, 1080));
  auto entries = history.list();
  ASSERT_EQ(entries.size(), 1u);
  auto thumb = history.thumbnail_path(entries[0]);
  ASSERT_TRUE(thumb);
  EXPECT_EQ(thumb->filename(), first + ".jpg");
  struct stat st {};
  ASSERT_EQ(::stat(thumb->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the thumbnail shows the remote screen";
  QImage loaded(QString::fromStdString(thumb->string()));
  // A 1920x1080 capture is shrunk to 320x180, keeping its 16:9 shape.
  EXPECT_EQ(loaded.size(), QSize(320, 180));

  // Thirty more records without a picture push the first entry out, since the history holds at
  // most thirty.
  for (int i = 0; i < 30; ++i) history.record("700600500", "", std::nullopt);
  entries = HistoryStore(history_path_).list();
  ASSERT_EQ(entries.size(), 30u);
  for (const HistoryEntry& e : entries) EXPECT_NE(e.entry_id, first);
  EXPECT_FALSE(fs::exists(*thumb)) << "the entry pushed out takes its thumbnail along";

  // 200x100 already fits within 320x180, so it is stored at its own size.
  history.record("123456789", "", picture(200, 100));
  auto kept = history.thumbnail_path(history.list().front());
  ASSERT_TRUE(kept);
  EXPECT_EQ(QImage(QString::fromStdString(kept->string())).size(), QSize(200, 100))
      << "never enlarged";
  // clear empties the list and deletes the remaining thumbnails too.
  history.clear();
  EXPECT_TRUE(history.list().empty());
  EXPECT_FALSE(fs::exists(*kept));
}

TEST_F(AddressBookTest, AHistoryFileCannotNameAnotherFileToDelete) {
  const fs::path victim = dir_ / "victim.txt";
  ASSERT_TRUE(write_text(victim, "keep me"));
  const std::string eid = "0123456789abcdef0123456789abcdef";
  // A hand-written history whose thumb names a file outside the thumbnails folder.
  ASSERT_TRUE(write_text(history_path_, R"([{"entry_id":")" + eid +
                                            R"(","id":"481203977","name":"","when":5,)"
                                            R"("thumb":"../victim.txt"}])"));
  HistoryStore history(history_path_);
  ASSERT_EQ(history.list().size(), 1u);
  // The store drops that thumb on load, so removing the entry cannot reach victim.txt.
  EXPECT_FALSE(history.list()[0].thumb);
  history.remove(eid);
  EXPECT_EQ(read(victim), "keep me");

  // A top-level object in place of an array loads as an empty history.
  ASSERT_TRUE(write_text(history_path_, R"({"entries": []})"));
  EXPECT_TRUE(HistoryStore(history_path_).list().empty());
}

TEST_F(AddressBookTest, AThumbnailThatCannotBeWrittenLeavesTheEntryWithoutOne) {
  HistoryStore history(history_path_);
  // A plain file takes the thumbnails folder's path, so the folder cannot be made; the record
  // still succeeds without a thumbnail and the file is left untouched.
  ASSERT_TRUE(write_text(history.thumbs_dir(), "a file where the folder should be"));
  history.record("481203977", "Dana", picture(640, 480));
  ASSERT_EQ(history.list().size(), 1u);
  EXPECT_FALSE(history.list()[0].thumb);
  EXPECT_EQ(read(history.thumbs_dir()), "a file where the folder should be");
  // A null image yields no JPEG.
  EXPECT_FALSE(make_thumbnail_jpeg(QImage()));
}

TEST(AddressBookNoKeyringTest, APasswordThatCannotBeSealedIsNotStoredAtAll) {
  test::TempDir dir;
  // No key store answers here, so add_or_update drops the password rather than writing it
  // unsealed.
  EXPECT_FALSE(ContactsStore::can_save_passwords());
  ContactsStore book(dir / "contacts.json");
  const std::string id = book.add_or_update("Dana", "481203977", "", std::string("hunter2 pass"));
  EXPECT_EQ(book.password_for(id), std::nullopt);
  EXPECT_EQ(read(dir / "contacts.json").find("hunter2"), std::string::npos);
}

}  // namespace
}  // namespace qvr

int main(int argc, char** argv) {
  // The thumbnails go through Qt's image writers.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  // Created after the platform variable is set, so Qt uses the offscreen platform and needs no
  // display.
  QGuiApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
