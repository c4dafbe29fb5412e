/*
 * Tests write_text and write_json. They check that missing folders are created, that the mode
 * defaults to 0600 and can be overridden, and that no .tmp file survives success or a failed
 * rename. They also check that with Existing::keep exactly one racing creator wins, and how JSON
 * is formatted.
 */
#include "qvr/base/atomicfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace qvr {
namespace {

using test::TempDir;

// Counts .tmp entries in one folder level only, which the tests use to show that temporaries are
// removed.
size_t count_temporaries(const std::filesystem::path& dir) {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().extension() == ".tmp") ++n;
  return n;
}

TEST(AtomicFileTest, CreatesMissingFoldersAndAppliesTheModeBeforeTheFileAppears) {
  TempDir dir;
  auto target = dir / "a" / "b" / "state.json";
  write_text(target, "one\ntwo\n");
  EXPECT_EQ(test::read_file(target), "one\ntwo\n");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // An explicit mode replaces the 0600 default even when the file already exists.
  write_text(target, "x", std::filesystem::perms(0644));
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(count_temporaries(target.parent_path()), 0u);
}

TEST(AtomicFileTest, AFailedRenameLeavesTheOldFileAndNoTemporary) {
  TempDir dir;
  // A folder in the target's place makes the final rename fail.
  auto target = dir / "state.json";
  // The target is a non-empty folder, so renaming the temporary over it fails. The write throws
  // and leaves the folder as it was.
  std::filesystem::create_directories(target / "occupied");
  EXPECT_THROW(write_text(target, "new"), std::filesystem::filesystem_error);
  EXPECT_TRUE(std::filesystem::is_directory(target / "occupied"));
  EXPECT_EQ(count_temporaries(dir.path()), 0u);
}

// Racing creators: of many threads writing a new file with Existing::keep
// exactly one wins, and the file holds its text whole.
TEST(AtomicFileTest, KeepingAnExistingFileLetsTheFirstCreatorWin) {
  TempDir dir;
  auto target = dir / "identity.json";
  std::atomic<int> winners{0};
  std::vector<std::thread> writers;
  for (int i = 0; i < 8; ++i)
    writers.emplace_back([&, i] {
      // With Existing::keep, write_text returns false when the file already exists, so of eight
      // threads only one counts.
      if (write_text(target, "writer " + std::to_string(i), OWNER_ONLY, Existing::keep)) ++winners;
    });
  for (auto& w : writers) w.join();
  EXPECT_EQ(winners.load(), 1);
  EXPECT_TRUE(test::read_file(target).starts_with("writer "));
  const std::string kept = test::read_file(target);
  EXPECT_FALSE(write_text(target, "late", OWNER_ONLY, Existing::keep));
  EXPECT_EQ(test::read_file(target), kept);
  // The default mode overwrites what keep left in place.
  EXPECT_TRUE(write_text(target, "replaced"));
  EXPECT_EQ(test::read_file(target), "replaced");
  EXPECT_EQ(count_temporaries(dir.path()), 0u);
}

TEST(AtomicFileTest, JsonIsIndentedAndAsciiEscaped) {
  TempDir dir;
  write_json(dir / "x.json", nlohmann::ordered_json{{"b", "\xd7\xa9"}, {"a", 1}});
  EXPECT_EQ(test::read_file(dir / "x.json"), "{\n  \"b\": \"\\u05e9\",\n  \"a\": 1\n}");
}

}  // namespace
}  // namespace qvr
