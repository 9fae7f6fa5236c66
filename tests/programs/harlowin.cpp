// The stand-in manager application for the end-to-end tests and the demonstration.
//
// Started as <dir>/<name>[.exe], it appends one line to <dir>/<name>.started:
//   args=<number of arguments after the program name> stdin=<bytes read from standard input> cwd=<current folder>
// writes a marker to standard output and standard error (so a test can see whether they reached
// anyone), sleeps for the milliseconds written in <dir>/<name>.wait-ms when that file exists,
// and then appends the line "ended". A copy under another name (such as taskkill) reports
// into its own <name>.started, which lets a test prove that a planted copy never ran.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/console.h"
#include "platform/entry.h"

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

  std::ifstream wait(waitFile);
  long long ms = 0;
  if (wait >> ms && ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  appendLine(started, "ended");
  return 0;
}

}  // namespace

HT_MAIN(run)
