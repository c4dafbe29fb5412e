// The file of device IDs bound to keys: read defensively at start (it is
// state the server trusts), and written whole by the writer thread.
#include "server/bindings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "qvr/base/atomicfile.h"
#include "qvr/base/encoding.h"
#include "support/temp_dir.h"

namespace qvr::server {
namespace {

// Every byte of the key is fill, so key_of('a') equals the 32 'a' bytes encoded in the file.
DeviceKey key_of(unsigned char fill) {
  DeviceKey key;
  key.fill(fill);
  return key;
}

// base64 of raw bytes, as keys are written in the binding file.
std::string b64(const std::string& bytes) { return base64_encode(bytes); }

// Each case is written as the third line, after a comment and an empty line. A refused case must
// therefore report first_bad_line 3, and comment and empty lines never count as bad.
TEST(BindingFileTest, OnlyWellFormedLinesBind) {
  // 32 bytes of 0x01, the only key length accepted; 31 and 33 are refused below.
  const std::string good = b64(std::string(32, '\x01'));
  struct Case {
    std::string line;
    bool binds;
  } cases[] = {
      {"481203977 " + good, true},
      {"012345678 " + good, false},  // not a device ID
      {"48120397 " + good, false},
      {"481203977x " + good, false},
      {"481203978  " + good, false},                         // two blanks
      {"481203978 " + b64(std::string(31, '\x01')), false},  // short key
      {"481203978 " + b64(std::string(33, '\x01')), false},
      {"481203978 not base64!", false},
      {"481203978 " + good + "\r", false},
      {"481203978", false},
      {std::string(5000, 'x'), false},
      {std::string("481203978 \0", 11) + good, false},
  };
  test::TempDir dir;
  for (const auto& c : cases) {
    write_text(dir / "ids", "# comment\n\n" + c.line + "\n");
    BindingFile file = read_binding_file(dir / "ids");
    EXPECT_EQ(file.table.size(), c.binds ? 1u : 0u) << c.line;
    EXPECT_EQ(file.bad_lines, c.binds ? 0 : 1) << c.line;
    if (!c.binds) {
      EXPECT_EQ(file.first_bad_line, 3);
    }
  }
}

TEST(BindingFileTest, AnIdNamedTwiceKeepsItsFirstKeyAndTheRestStillLoads) {
  test::TempDir dir;
  std::string a = b64(std::string(32, 'a')), b = b64(std::string(32, 'b'));
  write_text(dir / "ids", "111111111 " + a + "\nbroken\n111111111 " + b + "\n222222222 " + b);
  BindingFile file = read_binding_file(dir / "ids");
  ASSERT_EQ(file.table.size(), 2u);
  EXPECT_EQ(file.table.at("111111111"), key_of('a'));
  EXPECT_EQ(file.table.at("222222222"), key_of('b'));
  EXPECT_EQ(file.bad_lines, 2);
  EXPECT_EQ(file.first_bad_line, 2);
}

// A missing file loads as an empty table. A folder, a file one byte over MAX_BINDING_FILE, or a
// file that cannot be read throws BindingFileError instead.
TEST(BindingFileTest, AFileThatCannotBeUsedStopsTheLoadInsteadOfStartingEmpty) {
  test::TempDir dir;
  EXPECT_TRUE(read_binding_file(dir / "absent").table.empty());
  std::filesystem::create_directory(dir / "a-folder");
  EXPECT_THROW(read_binding_file(dir / "a-folder"), BindingFileError);
  write_text(dir / "huge", std::string(MAX_BINDING_FILE + 1, '#'));
  EXPECT_THROW(read_binding_file(dir / "huge"), BindingFileError);
  write_text(dir / "unreadable", "111111111 " + b64(std::string(32, 'a')) + "\n");
  ::chmod((dir / "unreadable").c_str(), 0);
  // A root process reads a mode-0 file anyway, so the check runs only for other users.
  if (::geteuid() != 0) {
    EXPECT_THROW(read_binding_file(dir / "unreadable"), BindingFileError);
  }
}

// The test does not create the certs folder; the stat below finds the file there, with mode 0600,
// once the bindings object is gone.
TEST(KeyBindingsTest, BindingsReachTheFileAndComeBackFromIt) {
  test::TempDir dir;
  auto path = dir / "certs" / "bound";
  {
    KeyBindings bindings;
    bindings.keep_in(path);
    EXPECT_EQ(bindings.size(), 0u);
    EXPECT_TRUE(bindings.bind("481203977", key_of(7)));
    EXPECT_TRUE(bindings.bind("111111111", key_of(9)));
    ASSERT_NE(bindings.find("481203977"), nullptr);
    EXPECT_EQ(*bindings.find("481203977"), key_of(7));
    EXPECT_EQ(bindings.find("222222222"), nullptr);
  }  // the last bindings are written before the writer stops
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A second KeyBindings on the same path reads both bindings back from the file.
  KeyBindings again;
  again.keep_in(path);
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(*again.find("111111111"), key_of(9));
}

}  // namespace
}  // namespace qvr::server
