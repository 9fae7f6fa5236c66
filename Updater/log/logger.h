// The updater's one process-wide logger and the opening of the log file.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "log_line.h"
#include "platform/fs.h"

namespace ht::updater {

// The moment of a line: UTC seconds and the local offset in force then (nullopt: unknown, UTC).
struct LogTime {
  int64_t unixSeconds = 0;
  std::optional<int32_t> offsetSeconds;
};
using LogClock = std::function<LogTime()>;

// A byte sink that takes one finished line per call.
using LogWriter = std::function<Status(std::string_view)>;

// The machine's clock and time-zone setting.
LogTime systemLogTime();

class Logger {
 public:
  // The process-wide configuration: output standard error, the system clock.
  Logger();
  // `standardError` stands in for standard error: the first output, the output after
  // useStandardError(), and where the notice of a failed write goes.
  Logger(LogClock clock, LogWriter standardError);

  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Formatted form: each %s of `format` takes the next argument's text (for an error, pass
  // its description).
  void infof(std::string_view format, std::initializer_list<std::string_view> args);
  void errorf(std::string_view format, std::initializer_list<std::string_view> args);
  void logf(Level level, std::string_view format, std::initializer_list<std::string_view> args);

  // Print form: texts and errors joined by printMessage's rule.
  void info(std::initializer_list<LogOperand> operands);
  void error(std::initializer_list<LogOperand> operands);
  void print(Level level, std::initializer_list<LogOperand> operands);

  // Replaces the output under the lock; every later line goes to `output` in one call each.
  // When a call fails the line is lost and "Failed to write to log, <description>" goes to
  // standard error; nothing reaches the caller.
  void setOutput(LogWriter output);
  // Makes standard error the output again (before the log file is closed).
  void useStandardError();
  void setClockForTesting(LogClock clock);

 private:
  void write(Level level, std::string_view message);

  std::mutex mutex_;
  LogClock clock_;
  LogWriter standardError_;
  LogWriter output_;
};

// The process-wide logger, writing to standard error until initLogger succeeds.
Logger& logger();

// Opens `path` for appending (created when missing, its folder never) and makes it the
// output of `logger`, whose first line there is info "Success init log file". On failure the
// error line "Failed to open log file:<description>" goes to the current output (standard
// error) and the error comes back. The caller owns the file and ends with closeLogFile.
Result<std::unique_ptr<platform::File>> initLogger(platform::FileSystem& fs, const std::string& path);
Result<std::unique_ptr<platform::File>> initLogger(Logger& log, platform::FileSystem& fs, const std::string& path);

// Switches `logger` back to standard error, so no line can reach a closed handle, then closes
// the file. Does nothing for a null file.
void closeLogFile(std::unique_ptr<platform::File> file);
void closeLogFile(Logger& log, std::unique_ptr<platform::File> file);

}  // namespace ht::updater
