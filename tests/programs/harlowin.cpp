// The stand-in manager application for the end-to-end tests and the demonstration.
//
// Started as <dir>/<name>[.exe], it appends one line to <dir>/<name>.started:
//   args=<number of arguments after the program name> stdin=<bytes read from standard input> cwd=<current folder>
// writes a marker to standard output and standard error (so a test can see whether they reached
// anyone), sleeps for the milliseconds written in <dir>/<name>.wait-ms when that file exists,
// and then appends the line "ended". A copy under another name (such as taskkill) reports
// into its own <name>.started, which lets a test prove that a planted copy never ran.
//
// When <dir>/<name>.run exists, it is taken away (so a restart started by what it runs does not
// run it again) and the command it holds, one argument per line starting with the program's
// path, is run and waited for before the sleep: what an application that starts the next
// update at once does.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/console.h"
#include "platform/entry.h"
#include "platform/process.h"

namespace {

std::filesystem::path fromUtf8(const std::string& s) { return std::filesystem::path(std::u8string(s.begin(), s.end())); }

std::string toUtf8(const std::filesystem::path& p) {
  const std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

void appendLine(const std::filesystem::path& file, const std::string& line) {
  std::ofstream f(file, std::ios::binary | std::ios::app);
  f << line << '\n';
}

size_t bytesOnStdin() {
  size_t total = 0;
  char buf[4096];
  size_t got = 0;
  while ((got = std::fread(buf, 1, sizeof buf, stdin)) > 0) total += got;
  return total;
}

// Takes <name>.run away and runs the command it held; nothing when there is none.
void runRequestedCommand(const std::filesystem::path& runFile) {
  std::ifstream in(runFile, std::ios::binary);
  if (!in) return;
  std::vector<std::string> command;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    command.push_back(line);
  }
  in.close();
  std::error_code ec;
  if (!std::filesystem::remove(runFile, ec) || command.empty()) return;
  ht::platform::ProcessSpec request;
  request.program = command[0];
  request.args.assign(command.begin() + 1, command.end());
  (void)ht::platform::runProcess(request);
}

int run(const std::vector<std::string>& args) {
  // The program's own path is its first command-line element: the updater starts it by path.
  const std::filesystem::path self = fromUtf8(args.empty() ? "harlowin" : args[0]);
  std::filesystem::path started = self;
  started.replace_extension(".started");
  std::filesystem::path waitFile = self;
  waitFile.replace_extension(".wait-ms");

  appendLine(started, "args=" + std::to_string(args.size() - 1) + " stdin=" + std::to_string(bytesOnStdin()) +
                          " cwd=" + toUtf8(std::filesystem::current_path()));
  (void)ht::platform::writeStdout("harlowin stand-in: standard output\n");
  (void)ht::platform::writeStderr("harlowin stand-in: standard error\n");
  std::filesystem::path runFile = self;
  runFile.replace_extension(".run");
  runRequestedCommand(runFile);

  std::ifstream wait(waitFile);
  long long ms = 0;
  if (wait >> ms && ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  appendLine(started, "ended");
  return 0;
}

}  // namespace

HT_MAIN(run)
