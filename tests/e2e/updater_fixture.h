// A sample installation of the manager application for running the built updater: the
// installation folder (with the stand-in manager application as harlowin.exe), a folder for
// packages, a working folder that is the updater's current folder, and on native builds a
// folder with the taskkill stand-in first on the updater's PATH (Windows has its own taskkill).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "child_test_env.h"
#include "expected_log.h"
#include "platform/process.h"
#include "zip_writer.h"

namespace ht::test {

// A folder's files, by '/'-joined relative path: content and whether read-only. Folders appear
// with the content "<dir>".
struct FileState {
  std::string content;
  bool readOnly = false;
  bool operator==(const FileState&) const = default;
};
using Snapshot = std::map<std::string, FileState>;
Snapshot snapshot(const std::filesystem::path& dir, const std::string& leaveOut = "");
std::string describe(const Snapshot& s);

void setReadOnly(const std::filesystem::path& p, bool readOnly);

// Polls `done` every few milliseconds until it holds (true) or `timeoutMs` have passed (false).
bool waitUntil(const std::function<bool()>& done, int64_t timeoutMs);

class UpdaterSandbox {
 public:
  UpdaterSandbox();
  // The same below `parent` instead of the system's temporary folder.
  explicit UpdaterSandbox(const std::filesystem::path& parent);

  // The installation folder as passed to -dir (system separators, as the manager application
  // would pass it), and folders beside it.
  const std::filesystem::path& install() const { return install_; }
  std::string installArg() const { return utf8(install_); }
  const std::filesystem::path& work() const { return work_; }
  std::filesystem::path root() const { return root_.path(); }

  // Writes a package below the packages folder and returns its path as the updater gets it.
  std::string package(const std::string& name, const std::vector<test::EntryToWrite>& entries);
  std::string packageBytes(const std::string& name, const std::string& bytes);

  // The folder of the taskkill stand-in, first on the updater's PATH on native builds. Its hooks
  // (see tests/programs/taskkill.cpp) are files here: taskkillHook(".wait-ms") and so on.
  const std::filesystem::path& bin() const { return bin_; }
  std::filesystem::path taskkillHook(const std::string& what) const { return bin_ / ("taskkill" + what); }
  // A PATH with the taskkill stand-in first on every build (on Windows in place of the system's
  // taskkill, which a test then does without), for tests that use its hooks.
  std::string pathWithStandInTaskkill() const;

#ifndef _WIN32
  // The updater's runs from now on fail every rename onto `destination` with EIO, as a failing
  // disk would, through a library preloaded into them (tests/faults/rename_fault.c); an empty
  // path ends that. An I/O error is one the updater neither waits on (as on a file that a
  // program holds) nor gets round, so an install fails at that very rename.
  void failRenamesOnto(const std::filesystem::path& destination) {
    failRenamesOnto_ = destination;
  }
#endif

  // Runs the built updater with `args` (after the program name), its standard output and error
  // captured, in work(); `path` replaces its PATH when given.
  platform::ProcessOutcome run(const std::vector<std::string>& args,
                               const std::optional<std::string>& path = std::nullopt) const;
  // The same with another build of the updater (or any program) at `program`.
  platform::ProcessOutcome runProgram(const std::string& program, const std::vector<std::string>& args,
                                      const std::optional<std::string>& path = std::nullopt) const;

  // The lines of update.log with the time masked, and in log() taskkill's output too.
  std::vector<std::string> log() const;
  std::vector<std::string> rawLog() const;
  // The stand-in manager application's report lines (harlowin.started), empty when never started.
  std::vector<std::string> managerStarts() const;

 private:
  TempFolder root_;
  std::filesystem::path install_;
  std::filesystem::path work_;
  std::filesystem::path bin_;
  std::filesystem::path failRenamesOnto_;
};

}  // namespace ht::test
