// The update log as the end-to-end tests read and expect it: its lines with the time masked, and
// the lines a run writes, whole, built from the updater's own table of fixed texts (messages.h),
// so that each text stands once in the sources.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "messages.h"

namespace ht::test {

namespace msg = ht::updater::msg;

// Log lines with the time value masked as time=T, so whole lines can be compared.
std::vector<std::string> maskedLogLines(const std::string& text);
// The same lines with the message of the taskkill result line, taskkill's own output (whose
// wording and stream differ between Windows, Wine and the stand-in), shown as <taskkill output>.
std::vector<std::string> withTaskkillOutputMasked(std::vector<std::string> lines);
// `text` with the run-unique token of each name beside a target on another volume
// ("<name>~ht<16 hex digits>.new" or ".old") shown as "<name>~ht<token>.new" (or ".old").
std::string withStageTokensMasked(const std::string& text);
// Whether `name` is such a staged (`end` ".new") or kept (".old") name.
bool isNameBeside(const std::string& name, std::string_view end);
// The lines of the last run in a log that holds several: from its "Success init log file" on.
std::vector<std::string> lastRunLines(const std::vector<std::string>& log);

// The expected line for `level` and `message` (always quoted: every message of the run holds
// characters outside the bare set), with the quoting rule's escapes for '\' and '"'.
std::string logLine(const std::string& level, const std::string& message);
// What a line for `level` whose message begins with `messageStart` begins with.
std::string logLineStart(const std::string& level, const std::string& messageStart);
// `message` with '\' and '"' escaped as inside a quoted log value.
std::string logEscaped(const std::string& message);
// A path of the install's log lines: natively '/' throughout, on Windows the system join.
std::string installPath(const std::string& dir, const std::string& rel);

// `format` (a fixed text of the log, "%s" for each operand) with `operands` put in, in order. A
// count of operands that doesn't match the format fails the test.
std::string filledIn(std::string_view format, std::initializer_list<std::string_view> operands = {});
// The fixed part of `format` before its first operand: what a line of that text begins with.
std::string fixedStart(std::string_view format);

// The lines of a run with -dir `dir` and -zip `zip`, time and taskkill's output masked as
// UpdaterSandbox::log() masks them: each step's line, then whole runs.
namespace logs {

std::string opened();
std::string backup(const std::string& dir);
std::string unzip(const std::string& zip, const std::string& dir);
std::string taskkillCommand();
// The result line with taskkill's output masked, or with `output` as it stands.
std::string taskkillResult();
std::string taskkillResult(const std::string& output);
std::string install(const std::string& dir);
std::string succeeded();
std::string restarted();
std::string copyFailed(const std::string& path);
std::string installFailed(const std::string& reason);
std::string rollback(const std::string& dir);
// The next run's recovery of an install that was stopped part-way: finished, or undone.
std::string finishedInterrupted(const std::string& dir);
std::string undoneInterrupted(const std::string& dir);

// From the backup to the install's start, taskkill finding no manager application (it ends with
// 128 on Windows and in the stand-in).
std::vector<std::string> stepsUpToInstall(const std::string& dir, const std::string& zip);
// A whole run that succeeds, from the log's opening on; with `restarts`, the manager application
// is started again at its end.
std::vector<std::string> successfulRun(const std::string& dir, const std::string& zip, bool restarts = false);
// The end of a run whose install fails: the file that could not be put in place, the failure,
// and the rollback.
std::vector<std::string> failedInstall(const std::string& dir, const std::string& copyFailedPath,
                                       const std::string& failure);
// A whole run whose install fails that way.
std::vector<std::string> failedRun(const std::string& dir, const std::string& zip, const std::string& copyFailedPath,
                                   const std::string& failure);

}  // namespace logs
}  // namespace ht::test
