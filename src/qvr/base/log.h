// Logging: one named logger per module, every line in one layout, written to
// standard error and (for the client and helper roles) a size-rotated file.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>

namespace qvr {

enum class Level { debug = 10, info = 20, warning = 30, error = 40, critical = 50 };

std::string_view level_name(Level level);

// "2026-03-01 14:05:09,042 INFO    qvr.config: message"
std::string format_log_line(std::int64_t unix_ms, Level level, std::string_view logger,
                            std::string_view message);

class Logger {
 public:
  explicit Logger(std::string name) : name_(std::move(name)) {}
  const std::string& name() const { return name_; }

  void debug(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));
  void info(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));
  void warning(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));
  void error(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));
  void critical(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));
  // A caught failure: the message, then the failure's cause on the next line.
  void exception(Level level, const std::exception_ptr& cause, const char* fmt, ...) const
      __attribute__((format(printf, 4, 5)));

  bool enabled(Level level) const;
  void write(Level level, std::string_view message) const;

 private:
  void vwrite(Level level, const char* fmt, va_list args) const;
  std::string name_;
};

// Describes a caught exception the way a traceback line would: its type and text.
std::string describe_exception(const std::exception_ptr& cause);

// Threshold for every logger; info unless set.
void set_log_level(Level level);

// Removes every sink (console and file).
void reset_logging();
void add_console_sink();
// Adds the rotating file; false when it cannot be opened (nothing is added).
bool add_file_sink(const std::filesystem::path& path, std::uintmax_t max_bytes = 1'000'000,
                   int backups = 2);

// Client and helper roles: level, console, then "quelvar.log" in the state folder.
void setup_logging(bool verbose);

// Unhandled failures of the process end up in the log at critical level.
void install_exception_logging();

}  // namespace qvr
