#include "updater_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "common/paths.h"
#include "temp_dir.h"

namespace fs = std::filesystem;

namespace ht::test {
namespace {

void collect(const fs::path& base, const fs::path& dir, const std::string& leaveOut, Snapshot& out) {
  for (const auto& entry : fs::directory_iterator(dir)) {
    // Names as seen from `base`, through any link on the way (fs::relative would resolve it).
    const std::u8string generic = entry.path().lexically_relative(base).generic_u8string();
    const std::string rel(generic.begin(), generic.end());
    // Only an entry directly below `base` can be left out: "update" goes with all it holds, while
    // "sub/update" stays.
    if (dir == base && rel == leaveOut) continue;
    if (entry.is_directory()) {
      // The folder gets an entry of its own before the descent, so an empty folder gained or lost
      // makes two snapshots differ.
      out[rel] = {"<dir>", false};
      collect(base, entry.path(), leaveOut, out);
    } else {
      out[rel] = {readFile(entry.path()), test::isReadOnly(utf8(entry.path()))};
    }
  }
}

}  // namespace

bool waitUntil(const std::function<bool()>& done, int64_t timeoutMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // Asked before the clock is read, so `done` is tried at least once even with a timeout of 0.
    if (done()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

Snapshot snapshot(const fs::path& dir, const std::string& leaveOut) {
  Snapshot s;
  collect(dir, dir, leaveOut, s);
  return s;
}

std::string describe(const Snapshot& s) {
  std::ostringstream out;
  for (const auto& [name, state] : s) {
    // The first 40 bytes are enough to tell files apart in a failure message without printing
    // whole programs.
    out << name << (state.readOnly ? " (read-only)" : "") << ": " << state.content.substr(0, 40) << "\n";
  }
  return out.str();
}

void setReadOnly(const fs::path& p, bool readOnly) { test::setReadOnly(utf8(p), readOnly); }

UpdaterSandbox::UpdaterSandbox() : UpdaterSandbox(fs::temp_directory_path()) {}

UpdaterSandbox::UpdaterSandbox(const fs::path& parent) : root_("ht-e2e", parent) {
  // A name with a blank and Chinese characters, as users' folders have.
  install_ = root_.path() / pathFromUtf8("Manager \xe7\xae\xa1\xe5\xae\xb6");
  work_ = root_.path() / "work";
  bin_ = root_.path() / "bin";
  // This also makes install_ itself, the parent of the update folder.
  fs::create_directories(install_ / "update");
  fs::create_directories(work_);
  fs::create_directories(bin_);
  fs::create_directories(root_.path() / "packages");
  copyProgram(pathFromUtf8(programPath(HT_PROGRAMS_DIR, "harlowin")), install_ / "harlowin.exe");
#ifndef _WIN32
  copyProgram(pathFromUtf8(programPath(HT_PROGRAMS_DIR, "taskkill")), bin_ / "taskkill");
#endif
}

std::string UpdaterSandbox::pathWithStandInTaskkill() const {
#ifdef _WIN32
  copyProgram(pathFromUtf8(programPath(HT_PROGRAMS_DIR, "taskkill")), bin_ / "taskkill.exe");
  return utf8(bin_) + ";" + getEnv("PATH").value_or("C:\\windows\\system32");
#else
  return utf8(bin_) + ":" + getEnv("PATH").value_or("/usr/bin:/bin");
#endif
}

std::string UpdaterSandbox::package(const std::string& name, const std::vector<test::EntryToWrite>& entries) {
  return packageBytes(name, test::makeZip(entries).bytes);
}

std::string UpdaterSandbox::packageBytes(const std::string& name, const std::string& bytes) {
  const fs::path p = root_.path() / "packages" / name;
  writeFile(p, bytes);
  return utf8(p);
}

platform::ProcessOutcome UpdaterSandbox::run(const std::vector<std::string>& args,
                                             const std::optional<std::string>& path) const {
  return runProgram(HT_UPDATER_EXE, args, path);
}

platform::ProcessOutcome UpdaterSandbox::runProgram(const std::string& program, const std::vector<std::string>& args,
                                                    const std::optional<std::string>& path) const {
  platform::ProcessSpec request;
  request.program = program;
  request.args = args;
  request.stdoutMode = platform::StreamMode::Capture;
  request.stderrMode = platform::StreamMode::Capture;
  request.workDir = utf8(work_);
  if (path) {
    request.envSet.push_back({"PATH", *path});
  } else {
#ifndef _WIN32
    request.envSet.push_back({"PATH", utf8(bin_) + ":" + getEnv("PATH").value_or("/usr/bin:/bin")});
#endif
  }
#ifndef _WIN32
  if (!failRenamesOnto_.empty()) {
    request.envSet.push_back({"LD_PRELOAD", HT_RENAME_FAULT_LIBRARY});
    request.envSet.push_back({"HT_FAIL_RENAME_ONTO", utf8(failRenamesOnto_)});
    // A sanitizer build wants its runtime first in the list of libraries; the preloaded one comes
    // before it and does nothing the sanitizers watch.
    const std::string asan = getEnv("ASAN_OPTIONS").value_or("");
    // Options already set are kept, joined by a colon: "detect_leaks=0" becomes
    // "detect_leaks=0:verify_asan_link_order=0".
    request.envSet.push_back({"ASAN_OPTIONS", asan + (asan.empty() ? "" : ":") + "verify_asan_link_order=0"});
  }
#endif
  auto outcome = platform::runProcess(request);
  // A program that could not be run fails the test here without ending it; the caller then gets
  // exit code -1, which matches none of the updater's statuses.
  EXPECT_TRUE(outcome.isOk()) << outcome.error().text();
  if (outcome.isOk()) return outcome.value();
  platform::ProcessOutcome none;
  none.exitCode = -1;
  return none;
}

// Masking goes in two steps: rawLog() masks the times, then taskkill's output is masked in those
// lines.
std::vector<std::string> UpdaterSandbox::log() const { return withTaskkillOutputMasked(rawLog()); }

std::vector<std::string> UpdaterSandbox::rawLog() const {
  return maskedLogLines(readFile(install_ / "update" / "update.log"));
}

std::vector<std::string> UpdaterSandbox::managerStarts() const {
  std::vector<std::string> lines;
  std::istringstream in(readFile(install_ / "harlowin.started"));
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

}  // namespace ht::test
