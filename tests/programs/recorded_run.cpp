// Runs a program and records how it ended, for tests whose program is started by another one
// that may be stopped meanwhile (the stand-in manager application, stopped by the update it
// starts):
//   recorded_run RECORD PROGRAM [ARGS...]
// runs PROGRAM with ARGS, its standard output and error captured, waits for it, and then writes
// RECORD whole (a temporary file beside it, renamed into place):
//   status=<exit code>
//   <its standard error>
// Ends with 0 once RECORD is written, 1 when PROGRAM can't be started (the reason in RECORD
// instead of the status line), 2 for bad usage.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/console.h"
#include "platform/entry.h"
#include "platform/process.h"

namespace {

std::filesystem::path fromUtf8(const std::string& s) {
  return std::filesystem::path(std::u8string(s.begin(), s.end()));
}

bool writeWhole(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::path temp = path;
  temp += ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) return false;
  }
  std::error_code ec;
  std::filesystem::rename(temp, path, ec);
  return !ec;
}

int run(const std::vector<std::string>& args) {
  if (args.size() < 3) {
    (void)ht::platform::writeStderr("usage: recorded_run RECORD PROGRAM [ARGS...]\n");
    return 2;
  }
  ht::platform::ProcessSpec request;
  request.program = args[2];
  request.args.assign(args.begin() + 3, args.end());
  request.stdoutMode = ht::platform::StreamMode::Capture;
  request.stderrMode = ht::platform::StreamMode::Capture;
  auto outcome = ht::platform::runProcess(request);
  if (!outcome) {
    (void)writeWhole(fromUtf8(args[1]), "not started: " + outcome.error().text() + "\n");
    return 1;
  }
  const std::string record = "status=" + std::to_string(outcome->exitCode) + "\n" + outcome->err;
  return writeWhole(fromUtf8(args[1]), record) ? 0 : 1;
}

}  // namespace

HT_MAIN(run)
