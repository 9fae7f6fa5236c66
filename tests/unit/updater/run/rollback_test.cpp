// The update run under faults, in-process over the real file system: a failure at each step of
// the run, obstacles in the installation, held files, a package that can't be extracted, and
// the run that follows a failed one. After a rollback the installation folder must be exactly as
// before: every old file byte for byte (read-only attribute included), nothing the package added.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/paths.h"
#include "faulty_fs.h"
#include "held_file.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "stepping_clock.h"
#include "temp_dir.h"
#include "update_run.h"
#include "zip_writer.h"

namespace ht::updater {
namespace {

using test::kSep;
using test::TempDir;

platform::FileSystem& realFs() {
  return platform::realFileSystem();
}

// A folder's files by '/'-joined relative path; folders appear as "<dir>".
struct FileState {
  std::string content;
  bool readOnly = false;
  bool operator==(const FileState&) const = default;
};
using Snapshot = std::map<std::string, FileState>;

void collect(const std::string& dir, const std::string& rel, const std::string& leaveOut, Snapshot& out) {
  auto entries = realFs().readDir(dir);
  ASSERT_TRUE(entries) << entries.error().text();
  for (const auto& e : *entries) {
    if (rel.empty() && e.name == leaveOut) continue;
    const std::string path = dir + kSep + e.name;
    const std::string key = rel.empty() ? e.name : rel + "/" + e.name;
    if (e.isDir) {
      out[key] = {"<dir>", false};
      collect(path, key, "", out);
    } else {
      out[key] = {test::readFile(path), test::isReadOnly(path)};
    }
  }
}

// The installation folder without the updater's own folder "update".
Snapshot installedFiles(const std::string& dir) {
  Snapshot s;
  collect(dir, "", "update", s);
  return s;
}

std::string describe(const Snapshot& s) {
  std::string out;
  for (const auto& [k, v] : s)
    out += "  " + k + (v.readOnly ? " (read-only)" : "") + ": " + v.content.substr(0, 40) + "\n";
  return out;
}

std::string bigContent(char seed, size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 31 + (i >> 7));
  return s;
}

// The old installation: names on both sides of the listing order, a folder tree, a read-only
// file the package does not touch, a file larger than one copy block and a non-ASCII name.
const std::vector<std::pair<std::string, std::string>> kOldFiles = {
    {"Alpha.txt", "old alpha"},
    {"a.txt", "old a"},
    {"big.bin", bigContent('o', 70000)},
    {"config/settings.ini", "old settings"},
    {"config/locked.dat", "old locked, read-only"},
    {"harlowin.exe", std::string("old manager\0\x01\x02", 14)},
    {"plugins/net/lib.dll", "old lib"},
    {"中文/说明.txt", "old 说明"},
};
const char* const kReadOnlyOld = "config/locked.dat";

// The new version: every old file but the read-only one changes, and two files and a folder
// are added.
std::vector<test::EntryToWrite> newPackage() {
  return {
      {.name = "Alpha.txt", .content = "new alpha"},
      {.name = "a.txt", .content = "new a"},
      {.name = "big.bin", .content = bigContent('n', 70000)},
      {.name = "config/", .externalAttrs = test::unixAttrs(040755)},
      {.name = "config/settings.ini", .content = "new settings"},
      {.name = "docs/readme.txt", .content = "added readme"},
      {.name = "harlowin.exe", .content = "new manager", .method = 0},
      {.name = "plugins/added.txt", .content = "added"},
      {.name = "plugins/net/lib.dll", .content = "new lib"},
      {.name = "中文/说明.txt", .content = "new 说明"},
  };
}

// What a successful update leaves: the old files overlaid with the package's.
Snapshot updated(const Snapshot& before, const std::vector<test::EntryToWrite>& package) {
  Snapshot s = before;
  for (const auto& e : package) {
    std::string name = e.name;
    if (!name.empty() && name.back() == '/') {
      name.pop_back();
      s[name] = {"<dir>", false};
      continue;
    }
    for (size_t p = name.find('/'); p != std::string::npos; p = name.find('/', p + 1))
      s[name.substr(0, p)] = {"<dir>", false};
    s[name] = {e.content, false};
  }
  return s;
}

class UpdateUnderFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    // taskkill is looked up on PATH: an empty folder keeps every run from starting a program.
    test::makeDir(root_.join("nothing-on-path"));
    path_.emplace("PATH", root_.join("nothing-on-path"));
  }

  // A fresh installation of the old version (with its "update" folder) and the package.
  void makeInstallation(const std::string& name, const std::vector<test::EntryToWrite>& package = newPackage()) {
    // One scratch folder at a time: the one before goes with everything in it.
    scratch_.reset();
    scratch_.emplace();
    install_ = scratch_->join(name);
    test::makeDir(install_);
    test::makeDir(install_ + kSep + "update");
    for (const auto& [rel, content] : kOldFiles) {
      std::string path = install_;
      for (size_t start = 0;;) {
        const size_t slash = rel.find('/', start);
        path += kSep + rel.substr(start, slash - start);
        if (slash == std::string::npos) break;
        if (!test::exists(path)) test::makeDir(path);
        start = slash + 1;
      }
      test::writeFile(path, content);
    }
    test::setReadOnly(at(kReadOnlyOld), true);
    zip_ = scratch_->join(name + ".zip");
    test::writeFile(zip_, test::makeZip(package).bytes);
  }

  std::string at(const std::string& rel) const {
    std::string p = install_ + kSep + rel;
    for (char& c : p) {
      if (c == '/') c = kSep;
    }
    return p;
  }
  std::string updateLog() const { return slashJoin({install_, "update", "update.log"}); }
  std::string logText() const {
    return test::exists(at("update/update.log")) ? test::readFile(at("update/update.log")) : "";
  }

  int run(platform::FileSystem& fs) { return runUpdater({"updater", "-zip", zip_, "-dir", install_}, fs); }
  int run() { return run(realFs()); }

  // After a rolled-back install the installation folder is exactly as before: every old file
  // byte for byte with its read-only attribute, and nothing the package added.
  void expectRolledBack(const Snapshot& before) {
    const Snapshot after = installedFiles(install_);
    EXPECT_EQ(after, before) << describe(after);
    EXPECT_NE(logText().find("level=error msg=\"升级系统失败:"), std::string::npos) << logText();
    EXPECT_NE(logText().find("回滚备份文件:"), std::string::npos);
  }

  TempDir root_;
  std::optional<test::ScopedEnvironmentVariable> path_;
  std::optional<TempDir> scratch_;
  std::string install_;
  std::string zip_;
};

TEST_F(UpdateUnderFaults, FaultFreeRunInstallsTheNewVersion) {
  makeInstallation("install");
  const Snapshot before = installedFiles(install_);
  EXPECT_EQ(run(), 0) << logText();
  EXPECT_EQ(installedFiles(install_), updated(before, newPackage())) << describe(installedFiles(install_));
  EXPECT_FALSE(test::exists(at("update/unzip")));
  EXPECT_FALSE(test::exists(at("update/backup")));
}

// Every call of the run fails in turn, once: the n-th call of the fault-free run is found by
// its kind and how many calls of that kind came before it. Whatever the step, the run ends in
// one of these states: a failure in the backup, the clean-up or one the run absorbs (a folder
// check that is asked again) still installs the new version; a failure in the extraction
// leaves the installation folder untouched; a failure in the install is undone exactly; a
// failure of the undo itself ends with 3, and the next run puts everything right. Failures of
// log writes only lose a line and are left out.
TEST_F(UpdateUnderFaults, FailureAtEachCallOfTheRunEndsInstalledUntouchedOrRolledBack) {
  makeInstallation("probe");
  test::FaultyFileSystem probe(realFs());
  ASSERT_EQ(run(probe), 0) << logText();
  const std::vector<test::FsCall> calls = probe.calls();
  const std::string probeLog = updateLog();
  ASSERT_GT(calls.size(), 100u);

  std::map<int, int> ends;  // exit status -> runs
  std::map<test::FsOp, int> seen;
  for (size_t k = 0; k < calls.size(); ++k) {
    const int nth = ++seen[calls[k].op];
    if (calls[k].path == probeLog) continue;
    makeInstallation("install" + std::to_string(k));
    const Snapshot before = installedFiles(install_);
    test::FaultyFileSystem fs(realFs());
    fs.failNth(calls[k].op, nth);
    const int status = run(fs);
    SCOPED_TRACE("call " + std::to_string(k + 1) + ": " + test::opWord(calls[k].op) + " " + calls[k].path);
    ASSERT_GT(fs.calls().size(), k);
    ASSERT_EQ(fs.calls()[k].op, calls[k].op) << "the run took another course";
    ++ends[status];
    if (status == 0) {
      EXPECT_EQ(installedFiles(install_), updated(before, newPackage())) << describe(installedFiles(install_));
    } else if (status == 1) {
      expectRolledBack(before);
    } else if (status == 3) {
      ASSERT_EQ(run(), 0) << logText();
      EXPECT_EQ(installedFiles(install_), updated(before, newPackage())) << describe(installedFiles(install_));
    } else {
      ASSERT_EQ(status, 2) << logText();
      EXPECT_EQ(installedFiles(install_), before) << describe(installedFiles(install_));
    }
    if (::testing::Test::HasFailure()) break;
  }
  EXPECT_GT(ends[0], 0);
  EXPECT_GT(ends[1], 20) << "the install makes many calls, and most of them fail it";
  EXPECT_GT(ends[2], 5);
}

// Read-only old files are replaced like any other, and the package's read-only state is applied.
TEST_F(UpdateUnderFaults, ReadOnlyInstalledFilesAreReplaced) {
  makeInstallation("install");
  test::setReadOnly(at("config/settings.ini"), true);
  const Snapshot before = installedFiles(install_);
  EXPECT_EQ(run(), 0) << logText();
  EXPECT_EQ(installedFiles(install_), updated(before, newPackage())) << describe(installedFiles(install_));
}

// Obstacles of the real file system: the install stops before anything has moved, and the
// installation is exactly as before.
TEST_F(UpdateUnderFaults, InstallThatMeetsAnObstacleLeavesEverythingAsBefore) {
  const std::vector<std::pair<std::string, std::function<void(const std::string& install)>>> cases = {
      {"folder where a file must go",
       [](const std::string& install) {
         EXPECT_TRUE(realFs().removeFile(install + kSep + "big.bin"));
         test::makeDir(install + kSep + "big.bin");
         test::writeFile(install + kSep + "big.bin" + kSep + "inner.txt", "inside the folder");
       }},
      {"file where a folder must go",
       [](const std::string& install) {
         test::writeFile(install + kSep + "docs", "a file named like the new folder");
       }},
  };
  int i = 0;
  for (const auto& [name, arrange] : cases) {
    SCOPED_TRACE(name);
    makeInstallation("install" + std::to_string(i++));
    arrange(install_);
    const Snapshot before = installedFiles(install_);
    EXPECT_EQ(run(), 1) << logText();
    expectRolledBack(before);
  }
}

// A file that another program holds open without sharing can be neither backed up nor moved:
// the install waits for it (on a clock that does not really wait), then fails on it, and it and
// every other file are as before.
TEST_F(UpdateUnderFaults, DestinationHeldOpenWithoutSharingFailsTheInstallAndRollsBack) {
  test::SteppingClock clock;
  makeInstallation("install");
  const Snapshot before = installedFiles(install_);
  auto runWith = [&](platform::FileSystem& fs) {
    return runUpdater({"updater", "-zip", zip_, "-dir", install_}, fs, clock);
  };
  if (test::ExclusivelyHeldFile::supported()) {
    test::ExclusivelyHeldFile held(at("a.txt"));
    ASSERT_TRUE(held.held());
    EXPECT_EQ(runWith(realFs()), 1) << logText();
    held.release();
  } else {
    // Without share modes, the same refusals stand in for the holder. The install names its
    // files by the system join.
    test::FaultyFileSystem fs(realFs());
    fs.failPath(test::FsOp::OpenRead, systemJoin(install_, "a.txt"), ErrorKind::AccessDenied);
    // The install names its paths as the system writes them: natively with '/'.
#ifdef _WIN32
    fs.failPath(test::FsOp::Rename, systemJoin(install_, "a.txt"), ErrorKind::Busy);
#else
    fs.failPath(test::FsOp::Rename, slashJoin({install_, "a.txt"}), ErrorKind::Busy);
#endif
    // A file held without sharing takes no second name either, can't be read by any spelling of
    // its path, nor replaced by the rename of another file over it.
    fs.failPath(test::FsOp::Link, systemJoin(install_ + "/update/backup", "a.txt"), ErrorKind::Busy);
    fs.failPath(test::FsOp::Link, slashJoin({install_, "update", "backup", "a.txt"}), ErrorKind::Busy);
    fs.failPath(test::FsOp::OpenRead, slashJoin({install_, "a.txt"}), ErrorKind::AccessDenied);
    fs.failPath(test::FsOp::Rename, slashJoin({install_, "update", "unzip", "a.txt"}), ErrorKind::Busy);
    EXPECT_EQ(runWith(fs), 1) << logText();
  }
  EXPECT_GE(clock.now, 10000) << "the install waits for the file before it gives up";
  expectRolledBack(before);
  EXPECT_NE(logText().find("复制文件出错:"), std::string::npos);
}

// A package that can't be extracted ends the run before taskkill and before the installation
// folder is touched.
TEST_F(UpdateUnderFaults, InterruptedExtractionLeavesTheInstallationUntouched) {
  struct Case {
    const char* name;
    std::vector<test::EntryToWrite> entries;
    size_t cutAtDataOf = 0;  // > 0: the archive ends 10 bytes into this entry's data
  };
  std::vector<test::EntryToWrite> tail = {{.name = "a.txt", .content = "new a"},
                                          {.name = "plugins/net/lib.dll", .content = bigContent('x', 50000)}};
  auto with = [&tail](test::EntryToWrite last) {
    auto v = tail;
    v.push_back(std::move(last));
    return v;
  };
  const std::vector<Case> cases = {
      {"checksum mismatch in the last entry", with({.name = "harlowin.exe", .content = "new", .flipCrc = true})},
      {"unsafe entry name", with({.name = "../outside.txt", .content = "x"})},
      {"unsupported method", with({.name = "harlowin.exe", .content = "new", .method = 99})},
      {"corrupt Deflate data", with({.name = "harlowin.exe", .data = std::string("\xff\xff\xff\xff", 4)})},
      {"archive cut short inside an entry", tail, 1},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    makeInstallation("install" + std::to_string(i++));
    test::ZipArchive zip = test::makeZip(c.entries);
    test::writeFile(zip_, c.cutAtDataOf > 0 ? zip.bytes.substr(0, zip.dataOffsets[c.cutAtDataOf] + 10) : zip.bytes);
    const Snapshot before = installedFiles(install_);
    EXPECT_EQ(run(), 2);
    EXPECT_EQ(installedFiles(install_), before) << describe(installedFiles(install_));
    EXPECT_EQ(logText().find("taskkill /F"), std::string::npos) << "the manager application must not be stopped";
  }
  EXPECT_FALSE(test::exists(at("update/outside.txt")));
}

// The run after a failed extraction: the half-filled extraction folder (with a read-only
// file in it) is emptied first, so nothing of the failed package reaches the installation.
TEST_F(UpdateUnderFaults, RunAfterAFailedExtractionStartsClean) {
  makeInstallation("install");
  test::writeFile(
      zip_,
      test::makeZip({{.name = "stale/readonly.txt", .content = "stale", .externalAttrs = test::unixAttrs(0100444)},
                     {.name = "stale.txt", .content = "stale"},
                     {.name = "harlowin.exe", .content = "broken", .flipCrc = true}})
          .bytes);
  ASSERT_EQ(run(), 2);
  ASSERT_TRUE(test::exists(at("update/unzip/stale/readonly.txt")));
  ASSERT_TRUE(test::isReadOnly(at("update/unzip/stale/readonly.txt")));

  const Snapshot before = installedFiles(install_);
  test::writeFile(zip_, test::makeZip(newPackage()).bytes);
  EXPECT_EQ(run(), 0) << logText();
  EXPECT_EQ(installedFiles(install_), updated(before, newPackage())) << describe(installedFiles(install_));
  EXPECT_FALSE(test::exists(at("update/unzip")));
  EXPECT_FALSE(test::exists(at("update/backup")));
}

// The runs after a failed install: the next backup is taken afresh (a file removed from the
// installation in between does not come back with the next rollback), and once nothing stands
// in the way the update goes through and the working folders go.
TEST_F(UpdateUnderFaults, RunAfterAFailedInstallStartsClean) {
  makeInstallation("install");
  test::writeFile(at("docs"), "a file named like the new folder");  // the install stops here
  ASSERT_EQ(run(), 1) << logText();

  // Between the runs a file that the package does not hold goes away; the old backup still
  // holds it.
  ASSERT_TRUE(test::exists(at("update/backup/config/locked.dat")));
  test::setReadOnly(at(kReadOnlyOld), false);
  ASSERT_TRUE(realFs().removeFile(at(kReadOnlyOld)));
  const Snapshot beforeSecond = installedFiles(install_);
  ASSERT_EQ(run(), 1) << logText();
  EXPECT_FALSE(test::exists(at(kReadOnlyOld))) << "a file of the earlier backup came back";
  EXPECT_FALSE(test::exists(at("update/backup/config/locked.dat")));
  expectRolledBack(beforeSecond);

  ASSERT_TRUE(realFs().removeFile(at("docs")));
  const Snapshot beforeThird = installedFiles(install_);
  EXPECT_EQ(run(), 0) << logText();
  EXPECT_EQ(installedFiles(install_), updated(beforeThird, newPackage())) << describe(installedFiles(install_));
  EXPECT_FALSE(test::exists(at("update/unzip")));
  EXPECT_FALSE(test::exists(at("update/backup")));
}

}  // namespace
}  // namespace ht::updater
