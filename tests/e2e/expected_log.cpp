#include "expected_log.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "common/paths.h"

namespace ht::test {
namespace {

constexpr std::string_view kOperand = "%s";
// What withTaskkillOutputMasked shows in place of taskkill's own output.
constexpr std::string_view kMaskedTaskkillOutput = "<taskkill output>";

std::string info(std::string_view format, std::initializer_list<std::string_view> operands = {}) {
  return logLine("info", filledIn(format, operands));
}

std::string error(std::string_view format, std::initializer_list<std::string_view> operands = {}) {
  return logLine("error", filledIn(format, operands));
}

std::string backupDir(const std::string& dir) {
  return ht::slashJoin({dir, "update/backup"});
}
std::string unzipDir(const std::string& dir) {
  return ht::slashJoin({dir, "update/unzip"});
}

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace

std::vector<std::string> maskedLogLines(const std::string& text) {
  static const std::regex time(R"re(^time="\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)" )re");
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(std::regex_replace(line, time, "time=T "));
  return lines;
}

std::string withStageTokensMasked(const std::string& text) {
  static const std::regex token("~ht[0-9a-f]{16}\\.(new|old)");
  return std::regex_replace(text, token, "~ht<token>.$1");
}

bool isNameBeside(const std::string& name, std::string_view end) {
  static const std::regex beside(".*~ht[0-9a-f]{16}\\.(new|old)");
  return std::regex_match(name, beside) && name.ends_with(end);
}

std::vector<std::string> withTaskkillOutputMasked(std::vector<std::string> lines) {
  const std::string prefix = logLineStart("info", fixedStart(msg::kTaskkillResult));
  for (auto& line : lines) {
    if (line.compare(0, prefix.size(), prefix) == 0) line = logs::taskkillResult();
  }
  return lines;
}

std::vector<std::string> lastRunLines(const std::vector<std::string>& log) {
  const std::string start = logs::opened();
  for (size_t i = log.size(); i-- > 0;) {
    if (log[i] == start) return std::vector<std::string>(log.begin() + static_cast<long>(i), log.end());
  }
  return {};
}

std::string logLine(const std::string& level, const std::string& message) {
  return logLineStart(level, message) + "\"";
}

std::string logLineStart(const std::string& level, const std::string& messageStart) {
  return "time=T level=" + level + " msg=\"" + logEscaped(messageStart);
}

std::string logEscaped(const std::string& message) {
  std::string out;
  for (char c : message) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

std::string installPath(const std::string& dir, const std::string& rel) {
#ifdef _WIN32
  return ht::systemJoin(dir, rel);
#else
  return ht::slashJoin({dir, rel});
#endif
}

std::string filledIn(std::string_view format, std::initializer_list<std::string_view> operands) {
  std::string out;
  auto next = operands.begin();
  for (size_t at = 0;;) {
    const size_t mark = format.find(kOperand, at);
    out += format.substr(at, mark == std::string_view::npos ? std::string_view::npos : mark - at);
    if (mark == std::string_view::npos) break;
    if (next == operands.end()) {
      ADD_FAILURE() << "too few operands for \"" << format << "\"";
      break;
    }
    out += *next++;
    at = mark + kOperand.size();
  }
  if (next != operands.end()) ADD_FAILURE() << "too many operands for \"" << format << "\"";
  return out;
}

std::string fixedStart(std::string_view format) {
  return std::string(format.substr(0, format.find(kOperand)));
}

namespace logs {

std::string opened() {
  return info(msg::kLogOpened);
}
std::string backup(const std::string& dir) {
  return info(msg::kBackup, {dir, backupDir(dir)});
}
std::string unzip(const std::string& zip, const std::string& dir) {
  return info(msg::kUnzip, {zip, unzipDir(dir)});
}
std::string taskkillCommand() {
  return info(msg::kTaskkillCommand);
}
std::string taskkillResult() {
  return info(msg::kTaskkillResult, {kMaskedTaskkillOutput});
}
std::string taskkillResult(const std::string& output) {
  return info(msg::kTaskkillResult, {output});
}
std::string install(const std::string& dir) {
  return info(msg::kInstall, {unzipDir(dir), dir});
}
std::string succeeded() {
  return info(msg::kSucceeded);
}
std::string restarted() {
  return info(msg::kRestart);
}
std::string copyFailed(const std::string& path) {
  return error(msg::kCopyFailed, {path});
}
std::string installFailed(const std::string& reason) {
  return error(msg::kInstallFailed, {reason});
}
std::string rollback(const std::string& dir) {
  return info(msg::kRollback, {backupDir(dir), dir});
}
std::string finishedInterrupted(const std::string& dir) {
  return info(msg::kRecoverForward, {unzipDir(dir), dir});
}
std::string undoneInterrupted(const std::string& dir) {
  return info(msg::kRecoverBack, {backupDir(dir), dir});
}

std::vector<std::string> stepsUpToInstall(const std::string& dir, const std::string& zip) {
  return {backup(dir),      unzip(zip, dir), taskkillCommand(), logLine("error", "exit status 128"),
          taskkillResult(), install(dir)};
}

std::vector<std::string> successfulRun(const std::string& dir, const std::string& zip, bool restarts) {
  std::vector<std::string> lines = concat({opened()}, stepsUpToInstall(dir, zip));
  lines.push_back(succeeded());
  if (restarts) lines.push_back(restarted());
  return lines;
}

std::vector<std::string> failedInstall(const std::string& dir, const std::string& copyFailedPath,
                                       const std::string& failure) {
  return {copyFailed(copyFailedPath), installFailed(failure), rollback(dir)};
}

std::vector<std::string> failedRun(const std::string& dir, const std::string& zip, const std::string& copyFailedPath,
                                   const std::string& failure) {
  return concat(concat({opened()}, stepsUpToInstall(dir, zip)), failedInstall(dir, copyFailedPath, failure));
}

}  // namespace logs
}  // namespace ht::test
