/*
 * Formats log records and writes them to standard error and to size-rotated files. A Logger holds
 * only its name. The level threshold is one global atomic shared by every logger, and it is
 * checked before any formatting or locking. The sinks live in one function-local static.
 * reset_logging, add_console_sink, add_file_sink and Logger::write all take its mutex, so records
 * from different threads never interleave. setup_logging applies, in order, the level, a reset,
 * the console and then the state-folder file.
 */
#include "qvr/base/log.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <memory>
#include <mutex>
#include <vector>

#include "qvr/base/config.h"

namespace qvr {
namespace {

// A log file that is rotated before a record would bring it to max_bytes or
// more: name -> name.1 -> name.2, the oldest dropped.
class RotatingFile {
 public:
  RotatingFile(std::filesystem::path path, std::uintmax_t max_bytes, int backups)
      : path_(std::move(path)), max_bytes_(max_bytes), backups_(backups) {}

  bool open() {
    // Append mode continues an existing log. size_ is then read from disk, so earlier content
    // counts toward rotation, and a size error counts as empty.
    out_.open(path_, std::ios::binary | std::ios::app);
    if (!out_) return false;
    std::error_code ec;
    size_ = std::filesystem::exists(path_, ec) ? std::filesystem::file_size(path_, ec) : 0;
    if (ec) size_ = 0;
    return true;
  }

  void write(std::string_view line) {
    // Rotation happens when this record would reach the limit, but never on an empty file, so one
    // oversize record is still written. With a 1000000 limit, 999990 bytes and a 20-byte line,
    // 1000010 >= limit, so the file rotates first.
    if (max_bytes_ > 0 && size_ + line.size() >= max_bytes_ && size_ > 0) rotate();
    // If reopening after a rotation failed, records are dropped.
    if (!out_.is_open()) return;
    out_.write(line.data(), static_cast<std::streamsize>(line.size()));
    // Each record is flushed, so a crash loses nothing already written.
    out_.flush();
    size_ += line.size();
  }

 private:
  std::filesystem::path backup(int n) const {
    return std::filesystem::path(path_.string() + "." + std::to_string(n));
  }

  // Backups shift from the oldest down, ignoring errors such as missing files. With two backups:
  // name.2 is removed, name.1 becomes name.2, and name becomes name.1. With no backups the current
  // file is simply deleted.
  void rotate() {
    out_.close();
    std::error_code ec;
    std::filesystem::remove(backup(backups_), ec);
    for (int n = backups_ - 1; n >= 1; --n) std::filesystem::rename(backup(n), backup(n + 1), ec);
    if (backups_ > 0) std::filesystem::rename(path_, backup(1), ec);
    else std::filesystem::remove(path_, ec);
    out_.open(path_, std::ios::binary | std::ios::trunc);
    size_ = 0;
  }

  std::filesystem::path path_;
  std::uintmax_t max_bytes_;
  int backups_;
  std::ofstream out_;
  std::uintmax_t size_ = 0;
};

struct Sinks {
  std::mutex mutex;
  bool console = false;
  std::vector<std::unique_ptr<RotatingFile>> files;
};

Sinks& sinks() {
  static Sinks instance;
  return instance;
}

// Levels compare by their enum values, 10 to 50.
std::atomic<int> g_level{static_cast<int>(Level::info)};

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The first pass formats into a 512-byte stack buffer. vsnprintf reports the full length, so a
// longer message gets an exact heap buffer and a second pass. va_copy is needed because the first
// pass consumes the list. A formatting error returns the raw format string.
std::string vformat(const char* fmt, va_list args) {
  va_list copy;
  va_copy(copy, args);
  char small[512];
  int n = std::vsnprintf(small, sizeof small, fmt, copy);
  va_end(copy);
  if (n < 0) return fmt;
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), fmt, args);
  // The buffer had room for the terminating NUL; it is cut off here.
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::debug: return "DEBUG";
    case Level::info: return "INFO";
    case Level::warning: return "WARNING";
    case Level::error: return "ERROR";
    case Level::critical: return "CRITICAL";
  }
  // Reached only for a value outside the enum.
  return "INFO";
}

std::string format_log_line(std::int64_t unix_ms, Level level, std::string_view logger,
                            std::string_view message) {
  std::time_t secs = static_cast<std::time_t>(unix_ms / 1000);
  std::tm local{};
  localtime_r(&secs, &local);
  char stamp[96];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d,%03d", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<int>(unix_ms % 1000));
  char lvl[16];
  // Level names are padded to seven columns, so "INFO" becomes "INFO   ". "CRITICAL" has eight
  // letters, is printed whole and pushes its line one column to the right.
  std::snprintf(lvl, sizeof lvl, "%-7.*s", static_cast<int>(level_name(level).size()),
                level_name(level).data());
  std::string line;
  line.reserve(40 + logger.size() + message.size());
  line.append(stamp).append(" ").append(lvl).append(" ");
  line.append(logger).append(": ").append(message).append("\n");
  return line;
}

bool Logger::enabled(Level level) const { return static_cast<int>(level) >= g_level.load(); }

void Logger::write(Level level, std::string_view message) const {
  if (!enabled(level)) return;
  std::string line = format_log_line(now_ms(), level, name_, message);
  Sinks& s = sinks();
  std::lock_guard lock(s.mutex);
  // The console and every file receive the identical line.
  if (s.console) std::fwrite(line.data(), 1, line.size(), stderr);
  for (auto& f : s.files) f->write(line);
}

void Logger::vwrite(Level level, const char* fmt, va_list args) const {
  if (!enabled(level)) return;
  // The level is checked before vformat, so a disabled message is never formatted.
  write(level, vformat(fmt, args));
}

// Expands into the five printf-style level methods, each forwarding its variable arguments to
// vwrite.
#define QVR_LOG_METHOD(method, lvl)                 \
  void Logger::method(const char* fmt, ...) const { \
    va_list args;                                   \
    va_start(args, fmt);                            \
    vwrite(lvl, fmt, args);                         \
    va_end(args);                                   \
  }
QVR_LOG_METHOD(debug, Level::debug)
QVR_LOG_METHOD(info, Level::info)
QVR_LOG_METHOD(warning, Level::warning)
QVR_LOG_METHOD(error, Level::error)
QVR_LOG_METHOD(critical, Level::critical)
#undef QVR_LOG_METHOD

void Logger::exception(Level level, const std::exception_ptr& cause, const char* fmt, ...) const {
  if (!enabled(level)) return;
  va_list args;
  va_start(args, fmt);
  std::string message = vformat(fmt, args);
  va_end(args);
  write(level, message + "\n" + describe_exception(cause));
}

std::string describe_exception(const std::exception_ptr& cause) {
  if (!cause) return "(no exception)";
  try {
    std::rethrow_exception(cause);
  } catch (const std::exception& e) {
    // typeid's name is whatever the implementation returns, possibly a mangled name.
    return std::string("Traceback: ") + typeid(e).name() + ": " + e.what();
  } catch (...) {
    return "Traceback: unknown exception";
  }
}

void set_log_level(Level level) { g_level.store(static_cast<int>(level)); }

void reset_logging() {
  Sinks& s = sinks();
  std::lock_guard lock(s.mutex);
  s.console = false;
  s.files.clear();
}

void add_console_sink() {
  Sinks& s = sinks();
  std::lock_guard lock(s.mutex);
  s.console = true;
}

bool add_file_sink(const std::filesystem::path& path, std::uintmax_t max_bytes, int backups) {
  // The file is opened before the lock is taken, so file I/O never holds the mutex; a failure adds
  // nothing.
  auto file = std::make_unique<RotatingFile>(path, max_bytes, backups);
  if (!file->open()) return false;
  Sinks& s = sinks();
  std::lock_guard lock(s.mutex);
  s.files.push_back(std::move(file));
  return true;
}

void setup_logging(bool verbose) {
  set_log_level(verbose ? Level::debug : Level::info);
  // Resetting first means that calling setup_logging again does not duplicate sinks.
  reset_logging();
  add_console_sink();
  try {
    std::filesystem::path path = state_dir() / "quelvar.log";
    // The message is logged after the file sink is added, so it also reaches the file.
    if (add_file_sink(path)) Logger("qvr").info("logging to %s", path.c_str());
  } catch (const std::exception&) {
    // No state folder: the console alone carries the log.
  }
}

void install_exception_logging() {
  // The handler logs the current exception, or "(no exception)" when there is none. It then calls
  // _Exit(1), which skips destructors and atexit handlers.
  std::set_terminate([] {
    Logger("qvr").exception(Level::critical, std::current_exception(),
                            "unhandled application exception");
    std::_Exit(1);
  });
}

}  // namespace qvr
