/*
 * Tests the logging layer. format_log_line lays out a timestamp with milliseconds, a padded level,
 * the logger name and the message. add_file_sink writes to a file that rotates into numbered
 * backups, and set_log_level gates debug lines. start_thread logs an exception that escapes a
 * thread. Sinks and level are process-wide, so LogTest resets both after each test.
 */
#include "qvr/base/log.h"

#include <gtest/gtest.h>

#include <regex>

#include "qvr/base/threads.h"
#include "support/temp_dir.h"

namespace qvr {
namespace {

using test::read_file;
using test::TempDir;

class LogTest : public ::testing::Test {
 protected:
  void TearDown() override {
    reset_logging();
    set_log_level(Level::info);
  }
  TempDir dir_;
};

TEST(LogLineTest, LayoutPadsTheLevelAndKeepsMilliseconds) {
  // 1772373909042 ms has 042 as its millisecond part; the date and time are matched only by their
  // digit pattern.
  std::string line = format_log_line(1772373909042, Level::info, "qvr.config", "hello");
  std::regex layout(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,042 INFO    qvr\.config: hello\n)");
  EXPECT_TRUE(std::regex_match(line, layout)) << line;
  EXPECT_NE(format_log_line(0, Level::critical, "qvr", "x").find(" CRITICAL qvr: x"),
            std::string::npos);
  EXPECT_NE(format_log_line(0, Level::warning, "qvr", "x").find(" WARNING qvr: x"),
            std::string::npos);
}

// Each line is 50 bytes with a 10-byte message; the file limit is set so the
// boundary falls exactly on a record.
TEST_F(LogTest, RotatesBeforeARecordWouldReachTheLimitAndKeepsTwoBackups) {
  const auto path = dir_ / "quelvar.log";
  const std::string message(10, 'm');
  // The line length is taken from the formatter itself, so the limit below is exactly three
  // records without hard-coding the layout.
  const size_t line = format_log_line(0, Level::info, "qvr.t", message).size();
  // Limit of three lines, two backups kept.
  ASSERT_TRUE(add_file_sink(path, line * 3, 2));
  Logger log("qvr.t");
  log.info("%s", message.c_str());
  log.info("%s", message.c_str());
  EXPECT_EQ(std::filesystem::file_size(path), 2 * line);  // 3*line would reach the limit
  EXPECT_FALSE(std::filesystem::exists(dir_ / "quelvar.log.1"));
  // The third record would bring the file exactly to the limit, so the file rotates first: the two
  // old lines move to .1 and the new one starts a fresh file.
  log.info("%s", message.c_str());
  EXPECT_EQ(std::filesystem::file_size(path), line);
  EXPECT_EQ(std::filesystem::file_size(dir_ / "quelvar.log.1"), 2 * line);
  // Six more records cause three more rotations, enough to shift a backup into .2; with two
  // backups kept, no .3 appears.
  for (int i = 0; i < 6; ++i) log.info("%s", message.c_str());
  EXPECT_TRUE(std::filesystem::exists(dir_ / "quelvar.log.2"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "quelvar.log.3"));
}

// The default limit of 1,000,000 bytes, with a file left by an earlier run.
TEST_F(LogTest, AnExistingFileCountsTowardsTheDefaultLimit) {
  const auto path = dir_ / "quelvar.log";
  const size_t line = format_log_line(0, Level::info, "q", "record").size();
  struct Case {
    size_t existing;
    bool rotates;
  };
  // Just under: existing + line comes to 999,999 bytes, below the limit, so no rotation; at
  // exactly 1,000,000 the record would reach the limit and the old file becomes .1.
  for (Case c : {Case{1'000'000 - line - 1, false}, Case{1'000'000 - line, true}}) {
    SCOPED_TRACE(c.existing);
    // Each case starts without a backup and with a fresh sink, so any rotation seen belongs to
    // that case.
    std::filesystem::remove(dir_ / "quelvar.log.1");
    test::write_file(path, std::string(c.existing, 'x'));
    reset_logging();
    ASSERT_TRUE(add_file_sink(path));
    Logger("q").info("record");
    EXPECT_EQ(std::filesystem::exists(dir_ / "quelvar.log.1"), c.rotates);
    EXPECT_EQ(std::filesystem::file_size(path), c.rotates ? line : c.existing + line);
  }
}

TEST_F(LogTest, DebugLinesOnlyWhenVerbose) {
  const auto path = dir_ / "x.log";
  ASSERT_TRUE(add_file_sink(path));
  Logger log("qvr.t");
  // At the default info level this debug call writes nothing.
  log.debug("hidden");
  set_log_level(Level::debug);
  log.debug("shown %d", 7);
  std::string text = read_file(path);
  EXPECT_EQ(text.find("hidden"), std::string::npos);
  EXPECT_NE(text.find("DEBUG   qvr.t: shown 7"), std::string::npos);
}

TEST_F(LogTest, AThreadThatThrowsIsLoggedWithItsFullNameAndEndsAlone) {
  const auto path = dir_ / "t.log";
  ASSERT_TRUE(add_file_sink(path));
  std::string seen_name;
  // The body throws; the thread must still end normally, so join returns, and the exception is
  // logged as critical under the full name.
  std::thread t = start_thread("qvr-a-rather-long-thread-name", [&] {
    seen_name = current_thread_name();
    throw std::runtime_error("boom");
  });
  t.join();
  EXPECT_EQ(seen_name, "qvr-a-rather-long-thread-name");
  std::string text = read_file(path);
  EXPECT_NE(text.find("CRITICAL qvr: unhandled exception in thread qvr-a-rather-long-thread-name"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("boom"), std::string::npos);
}

}  // namespace
}  // namespace qvr
