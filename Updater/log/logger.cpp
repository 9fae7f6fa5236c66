/*
 * Sends each log line that passes the threshold to the current output. The public calls compose
 * the message and meet in write, which stamps and writes the line under one mutex. initLogger
 * points the output at an opened file and closeLogFile points it back to standard error. The
 * output holds only a raw pointer to that file, so the file has to live until closeLogFile.
 */
#include "logger.h"

#include <utility>

#include "messages.h"
#include "platform/clock.h"
#include "platform/console.h"

namespace ht::updater {

LogTime systemLogTime() {
  // The offset is asked for the same instant that is logged, so the two agree even around a
  // daylight-saving change.
  const int64_t now = platform::nowUnixSeconds();
  return {now, platform::localOffsetSeconds(now)};
}

Logger::Logger() : Logger(systemLogTime, platform::writeStderr) {}

// output_ copies the member standardError_, not the parameter, which has been moved from by then.
// This relies on standardError_ being declared before output_.
Logger::Logger(LogClock clock, LogWriter standardError)
    : clock_(std::move(clock)), standardError_(std::move(standardError)), output_(standardError_) {}

void Logger::infof(std::string_view format, std::initializer_list<std::string_view> args) {
  logf(Level::Info, format, args);
}

void Logger::errorf(std::string_view format, std::initializer_list<std::string_view> args) {
  logf(Level::Error, format, args);
}

void Logger::logf(Level level, std::string_view format, std::initializer_list<std::string_view> args) {
  if (!passesThreshold(level)) return;
  write(level, formatMessage(format, args));
}

void Logger::info(std::initializer_list<LogOperand> operands) {
  print(Level::Info, operands);
}

void Logger::error(std::initializer_list<LogOperand> operands) {
  print(Level::Error, operands);
}

void Logger::print(Level level, std::initializer_list<LogOperand> operands) {
  if (!passesThreshold(level)) return;
  write(level, printMessage(operands));
}

void Logger::setOutput(LogWriter output) {
  std::lock_guard<std::mutex> lock(mutex_);
  output_ = std::move(output);
}

void Logger::useStandardError() {
  std::lock_guard<std::mutex> lock(mutex_);
  output_ = standardError_;
}

void Logger::setClockForTesting(LogClock clock) {
  std::lock_guard<std::mutex> lock(mutex_);
  clock_ = std::move(clock);
}

void Logger::write(Level level, std::string_view message) {
  // The clock is read under the lock too, so lines are written in the order of their readings. The
  // mutex is not recursive: a clock or writer that logs to this same logger would deadlock.
  std::lock_guard<std::mutex> lock(mutex_);
  const LogTime at = clock_();
  const std::string line = buildLogLine(formatTimestamp(at.unixSeconds, at.offsetSeconds), level, message);
  const Status written = output_(line);
  if (!written.isOk()) {
    // The line is lost; standard error hears of it once, and the next call tries again as usual.
    (void)standardError_("Failed to write to log, " + written.error().text() + "\n");
  }
}

Logger& logger() {
  static Logger instance;
  return instance;
}

Result<std::unique_ptr<platform::File>> initLogger(platform::FileSystem& fs, const std::string& path) {
  return initLogger(logger(), fs, path);
}

Result<std::unique_ptr<platform::File>> initLogger(Logger& log, platform::FileSystem& fs, const std::string& path) {
  Result<std::unique_ptr<platform::File>> opened = fs.openAppend(path);
  if (!opened.isOk()) {
    log.error({msg::kLogOpenFailed, opened.error()});
    return opened.error();
  }
  // The pointer stays valid when `opened` is handed to the caller, because moving a unique_ptr
  // does not move the file it owns.
  platform::File* file = opened.value().get();
  log.setOutput([file](std::string_view line) { return file->write(line.data(), line.size()); });
  log.info({msg::kLogOpened});
  return opened;
}

void closeLogFile(std::unique_ptr<platform::File> file) {
  closeLogFile(logger(), std::move(file));
}

void closeLogFile(Logger& log, std::unique_ptr<platform::File> file) {
  if (!file) return;
  // Waits for the lock, so a line another thread is writing is finished before the file closes.
  log.useStandardError();
  file->close();
}

}  // namespace ht::updater
