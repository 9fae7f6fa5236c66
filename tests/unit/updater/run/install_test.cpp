// The install's promise, over the in-memory file system: whatever fails and wherever the run is
// stopped, the installation folder ends as the whole new version or the whole old one, and a
// run that was stopped is undone exactly by the next one, which then installs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/paths.h"
#include "copy_tree.h"
#include "faulty_fs.h"
#include "held_file.h"
#include "install_fixture.h"
#include "memory_fs.h"
#include "platform/clock.h"
#include "remove_tree.h"
#include "stepping_clock.h"
#include "temp_dir.h"
#include "update_run.h"
#include "zip_writer.h"

namespace ht::updater {
namespace {

using test::describe;
using test::FaultyFileSystem;
using test::FileState;
using test::firstPackage;
using test::FsOp;
using test::installed;
using test::kInstall;
using test::kJournal;
using test::kLog;
using test::kReadOnlyFile;
using test::kZip;
using test::makeOldInstallation;
using test::MemoryFs;
using test::Snapshot;
using test::updated;

using FakeClock = test::SteppingClock;

// A path as a log line's message shows it: backslashes doubled.
std::string logged(const std::string& path) {
  std::string out;
  for (char c : path) {
    out += c;
    if (c == '\\') out += c;
  }
  return out;
}

// Another version: different files, so a leftover of the first shows.
std::vector<test::EntryToWrite> secondPackage() {
  return {
      {.name = "a.txt", .content = "second a"},
      {.name = "harlowin.exe", .content = "second manager"},
      {.name = "plugins/added.txt", .content = "second added"},
      {.name = "tools/new.exe", .content = "second tool"},
  };
}

class InstallPromise : public ::testing::Test {
 protected:
  void SetUp() override {
    // taskkill is looked up on PATH: an empty folder keeps every run from starting a program.
    path_.emplace("PATH", root_.join("nothing-on-path"));
    test::makeDir(root_.join("nothing-on-path"));
  }

  void fresh(const std::vector<test::EntryToWrite>& package = firstPackage()) {
    fs_.emplace();
    fs_->setLinks(links_);
    fs_->setIds(ids_);
    makeOldInstallation(*fs_);
    setPackage(package);
  }
  void setPackage(const std::vector<test::EntryToWrite>& package) {
    fs_->makeDirs("/downloads");
    fs_->putFile(kZip, test::makeZip(package).bytes);
  }
  int run(platform::FileSystem& fs) { return runUpdater({"updater", "-zip", kZip, "-dir", kInstall}, fs, clock_); }
  int run() { return run(*fs_); }
  std::string log() { return fs_->content(kLog); }

  // The working folder holds nothing of a finished run but its log.
  void expectWorkingFolderClean() {
    EXPECT_FALSE(fs_->exists(kJournal));
    EXPECT_FALSE(fs_->exists(kInstall + "/update/unzip"));
    EXPECT_FALSE(fs_->exists(kInstall + "/update/backup"));
  }

  void failEachCall();
  void stopAtEachCall();
  void stopInsideTheUndo();
  void backupDeletedBeforeTheRecovery();
  void recoverJournalOfTheVersionBefore();

  test::TempDir root_;
  std::optional<test::ScopedEnvironmentVariable> path_;
  std::optional<MemoryFs> fs_;
  FakeClock clock_;
  bool links_ = false;  // whether the file system has hard links
  MemoryFs::Ids ids_ = MemoryFs::Ids::Lasting;
};

// The same, on a volume with hard links: the backup links, the install renames over.
class LinkedInstall : public InstallPromise {
 protected:
  LinkedInstall() { links_ = true; }
};

// The same on a volume with links that comes back under another device number each time the
// run is stopped (another loop device, disks found in another order, btrfs): the journal's ids
// are read on the installation's volume whatever its number.
class RemountedInstall : public InstallPromise {
 protected:
  RemountedInstall() {
    links_ = true;
    ids_ = MemoryFs::Ids::DeviceChangesAtRemount;
  }
};

// The same on a volume without links whose ids change on a rename into another folder and at
// every remount (FAT, exFAT): the files are told by their content.
class FatInstall : public InstallPromise {
 protected:
  FatInstall() { ids_ = MemoryFs::Ids::ChangeLikeFat; }
};

TEST_F(InstallPromise, FaultFreeRunInstallsTheWholeNewVersion) {
  fresh();
  const Snapshot before = installed(*fs_);
  ASSERT_EQ(run(), 0) << log();
  EXPECT_EQ(installed(*fs_), updated(before, firstPackage())) << describe(installed(*fs_));
  EXPECT_EQ(fs_->content(kInstall + "/update/notes.txt"), "new notes");
  expectWorkingFolderClean();
  EXPECT_EQ(clock_.now, 0) << "nothing was held, so nothing waited";
}

// A file the package made read-only is replaced by the next package like any other.
TEST_F(InstallPromise, FileInstalledReadOnlyIsUpdatedByTheNextPackage) {
  fresh();
  ASSERT_EQ(run(), 0) << log();
  ASSERT_EQ(installed(*fs_).at("plugins/added.txt"), (FileState{"added", true}));
  const Snapshot between = installed(*fs_);
  setPackage(secondPackage());
  ASSERT_EQ(run(), 0) << log();
  EXPECT_EQ(installed(*fs_), updated(between, secondPackage())) << describe(installed(*fs_));
}

// Every call of the run fails in turn, once, as a plain failure and as a held file. The run ends
// with the whole new version (0), exactly the old one (1, or 2 when the package could not be
// extracted) or says the rollback is incomplete (3), and then the next run puts it right.
TEST_F(InstallPromise, FailureAtEachCallEndsNewOldOrIncompleteAndTheNextRunRepairs) {
  failEachCall();
}
TEST_F(LinkedInstall, FailureAtEachCallEndsNewOldOrIncompleteAndTheNextRunRepairs) {
  failEachCall();
}
TEST_F(RemountedInstall, FailureAtEachCallEndsNewOldOrIncompleteAndTheNextRunRepairs) {
  failEachCall();
}
TEST_F(FatInstall, FailureAtEachCallEndsNewOldOrIncompleteAndTheNextRunRepairs) {
  failEachCall();
}

void InstallPromise::failEachCall() {
  fresh();
  FaultyFileSystem probe(*fs_);
  ASSERT_EQ(run(probe), 0);
  const std::vector<test::FsCall> calls = probe.calls();
  ASSERT_GT(calls.size(), 50u);

  for (ErrorKind kind : {ErrorKind::Other, ErrorKind::AccessDenied}) {
    std::map<int, int> ends;
    std::map<FsOp, int> seen;
    for (size_t k = 0; k < calls.size(); ++k) {
      const int nth = ++seen[calls[k].op];
      SCOPED_TRACE("call " + std::to_string(k + 1) + ": " + test::opWord(calls[k].op) + " " + calls[k].path +
                   (kind == ErrorKind::Other ? "" : " (held)"));
      fresh();
      const Snapshot before = installed(*fs_);
      FaultyFileSystem fs(*fs_);
      fs.failNth(calls[k].op, nth, kind);
      const int status = run(fs);
      ++ends[status];
      switch (status) {
        case 0:
          EXPECT_EQ(installed(*fs_), updated(before, firstPackage())) << describe(installed(*fs_));
          break;
        case 1:
        case 2:
          EXPECT_EQ(installed(*fs_), before) << describe(installed(*fs_)) << log();
          break;
        case 3:
          // Either an undo that could not finish (its journal stays for the next run) or a
          // journal that could not even be looked for; the next run, after a reboot, sorts out
          // both.
          fs_->remount();
          ASSERT_EQ(run(), 0) << log();
          EXPECT_EQ(installed(*fs_), updated(before, firstPackage())) << describe(installed(*fs_));
          break;
        default:
          ADD_FAILURE() << "status " << status;
      }
      if (status != 3 && status != 0) {
        EXPECT_FALSE(fs_->exists(kJournal));
      }
      if (::testing::Test::HasFailure()) return;
    }
    EXPECT_GT(ends[0], 0);
    EXPECT_GT(ends[1], 10) << "most failures of the install undo it";
    EXPECT_GT(ends[2], 5);
  }
}

// The run stopped at its n-th call, for every n, as a killed process stops: nothing after it
// happens. The next run, with another package, undoes what the stopped one had done and
// installs its own, exactly.
TEST_F(InstallPromise, RunStoppedAtAnyCallIsUndoneByTheNextRunWhichInstalls) {
  stopAtEachCall();
}
TEST_F(LinkedInstall, RunStoppedAtAnyCallIsUndoneByTheNextRunWhichInstalls) {
  stopAtEachCall();
}
TEST_F(RemountedInstall, RunStoppedAtAnyCallIsUndoneByTheNextRunWhichInstalls) {
  stopAtEachCall();
}
TEST_F(FatInstall, RunStoppedAtAnyCallIsUndoneByTheNextRunWhichInstalls) {
  stopAtEachCall();
}

void InstallPromise::stopAtEachCall() {
  fresh();
  FaultyFileSystem probe(*fs_);
  ASSERT_EQ(run(probe), 0);
  const size_t total = probe.calls().size();
  bool recovered = false;
  for (size_t n = 1; n <= total; ++n) {
    SCOPED_TRACE("stopped at call " + std::to_string(n) + ": " + test::opWord(probe.calls()[n - 1].op) + " " +
                 probe.calls()[n - 1].path);
    fresh();
    const Snapshot before = installed(*fs_);
    FaultyFileSystem fs(*fs_);
    fs.stopAt(static_cast<int>(n));
    (void)run(fs);
    // The machine stopped there and started again.
    fs_->remount();
    // The install is done once its journal is gone.
    bool committed = false;
    for (size_t i = 0; i + 1 < n; ++i)
      committed = committed || (fs.calls()[i].op == FsOp::RemoveFile && fs.calls()[i].path == kJournal);
    const bool journalLeft = fs_->exists(kJournal);
    {
      // With links, or with a flushed copy of each old file in the backup, no name of the
      // installation is ever empty, but for a read-only file the package replaces (it can't be
      // replaced by a rename: its name moves away first).
      Snapshot now = installed(*fs_);
      for (const auto& [name, state] : before) {
        if (name != "config/settings.ini") {
          EXPECT_EQ(now.count(name), 1u) << name << " missing";
        }
      }
    }
    setPackage(secondPackage());
    ASSERT_EQ(run(), 0) << log();
    const Snapshot base = committed ? updated(before, firstPackage()) : before;
    EXPECT_EQ(installed(*fs_), updated(base, secondPackage())) << describe(installed(*fs_));
    expectWorkingFolderClean();
    if (journalLeft) {
      recovered = true;
      EXPECT_NE(log().find("level=info msg=\"Success init log file\"\ntime="), std::string::npos);
      EXPECT_NE(log().find("msg=\"回滚中断的升级:/apps/manager/update/backup，到路径:/apps/manager\""),
                std::string::npos)
          << log();
    }
    if (::testing::Test::HasFailure()) return;
  }
  EXPECT_TRUE(recovered) << "some stops must fall between the journal and the end";
}

// The same for a run whose install fails late, so that it stops somewhere in its own undo too.
TEST_F(InstallPromise, RunStoppedInsideTheUndoIsFinishedByTheNextRun) {
  stopInsideTheUndo();
}
TEST_F(LinkedInstall, RunStoppedInsideTheUndoIsFinishedByTheNextRun) {
  stopInsideTheUndo();
}
TEST_F(RemountedInstall, RunStoppedInsideTheUndoIsFinishedByTheNextRun) {
  stopInsideTheUndo();
}
TEST_F(FatInstall, RunStoppedInsideTheUndoIsFinishedByTheNextRun) {
  stopInsideTheUndo();
}

void InstallPromise::stopInsideTheUndo() {
  const std::string late = systemJoin(kInstall + "/update/unzip", "plugins/net/lib.dll");
  fresh();
  FaultyFileSystem probe(*fs_);
  probe.failPath(FsOp::Rename, late);
  ASSERT_EQ(run(probe), 1) << log();
  const size_t total = probe.calls().size();
  size_t firstUndoCall = 0;
  for (size_t i = 0; i < total && firstUndoCall == 0; ++i) {
    if (probe.calls()[i].op == FsOp::Rename && probe.calls()[i].path == late) firstUndoCall = i + 2;
  }
  ASSERT_GT(firstUndoCall, 0u);
  for (size_t n = firstUndoCall; n <= total; ++n) {
    SCOPED_TRACE("stopped at call " + std::to_string(n) + ": " + test::opWord(probe.calls()[n - 1].op) + " " +
                 probe.calls()[n - 1].path);
    fresh();
    const Snapshot before = installed(*fs_);
    FaultyFileSystem fs(*fs_);
    fs.failPath(FsOp::Rename, late);
    fs.stopAt(static_cast<int>(n));
    (void)run(fs);
    fs_->remount();
    ASSERT_TRUE(fs_->exists(kJournal) || n == total);
    setPackage(secondPackage());
    ASSERT_EQ(run(), 0) << log();
    EXPECT_EQ(installed(*fs_), updated(before, secondPackage())) << describe(installed(*fs_));
    expectWorkingFolderClean();
    if (::testing::Test::HasFailure()) return;
  }
}

// A program that lets go of a file a moment after the stop is waited for; one that holds it past
// the wait fails the install, which is undone exactly.
TEST_F(InstallPromise, HeldFileIsWaitedForUpToTenSeconds) {
  struct Case {
    const char* name;
    int64_t heldUntilMs;
    int status;
  };
  const std::string target = systemJoin(kInstall, "plugins/net/lib.dll");
  for (const Case& c : {Case{"lets go after 3 s", 3000, 0}, Case{"holds it for 30 s", 30000, 1}}) {
    SCOPED_TRACE(c.name);
    fresh();
    clock_.now = 0;
    const Snapshot before = installed(*fs_);
    FaultyFileSystem fs(*fs_);
    // Held, the file can be neither moved nor replaced by another moved over it.
    fs.failWhile(FsOp::Rename, target, ErrorKind::Busy, [&] { return clock_.now < c.heldUntilMs; });
    fs.failWhile(FsOp::Rename, systemJoin(kInstall + "/update/unzip", "plugins/net/lib.dll"), ErrorKind::Busy,
                 [&] { return clock_.now < c.heldUntilMs; });
    ASSERT_EQ(run(fs), c.status) << log();
    if (c.status == 0) {
      EXPECT_EQ(installed(*fs_), updated(before, firstPackage())) << describe(installed(*fs_));
      EXPECT_GE(clock_.now, 3000);
      EXPECT_LT(clock_.now, 3600) << "the pauses grow, but not past half a second";
    } else {
      EXPECT_EQ(installed(*fs_), before) << describe(installed(*fs_));
      EXPECT_GE(clock_.now, 10000);
      EXPECT_LT(clock_.now, 10600);
      EXPECT_NE(log().find("level=error msg=\"复制文件出错:" + logged(target) + "\""), std::string::npos) << log();
    }
  }
}

// Held past the undo's own wait: the rollback is incomplete (3) and says so; the next run, with
// the file free again, finishes the undo and installs.
TEST_F(InstallPromise, FileHeldThroughTheUndoEndsIncompleteAndTheNextRunRepairs) {
  fresh();
  const Snapshot before = installed(*fs_);
  FaultyFileSystem fs(*fs_);
  // The install fails at the last file; the undo then can't put back the one before it.
  fs.failPath(FsOp::Rename, systemJoin(kInstall + "/update/unzip", "plugins/net/lib.dll"));
  fs.failPath(FsOp::Rename, systemJoin(kInstall + "/update/backup", "plugins/added.txt"), ErrorKind::Busy);
  fs.failPath(FsOp::RemoveFile, systemJoin(kInstall, "plugins/added.txt"), ErrorKind::Busy);
  fs.failPath(FsOp::Rename, systemJoin(kInstall, "plugins/added.txt"), ErrorKind::Busy);
  ASSERT_EQ(run(fs), 3) << log();
  EXPECT_GE(clock_.now, 10000);
  EXPECT_TRUE(fs_->exists(kJournal));
  EXPECT_NE(log().find("level=error msg=\"复制文件出错:" + logged(systemJoin(kInstall, "plugins/added.txt")) + "\""),
            std::string::npos)
      << log();

  ASSERT_EQ(run(), 0) << log();
  EXPECT_EQ(installed(*fs_), updated(before, firstPackage())) << describe(installed(*fs_));
}

// The recovery meets the application running again: its executable can't be replaced or
// deleted, but it can be renamed, as Windows allows for a running program. It is moved aside into
// update/held and the old one put in place, without waiting; the next run empties update/held.
TEST_F(InstallPromise, RecoveryMovesARunningExecutableAsideAndPutsTheOldOneBack) {
  fresh();
  const Snapshot before = installed(*fs_);
  // Stop the run right after the manager application's file was replaced.
  FaultyFileSystem probe(*fs_);
  ASSERT_EQ(run(probe), 0);
  const std::string newExe = systemJoin(kInstall + "/update/unzip", "harlowin.exe");
  size_t after = 0;
  for (size_t i = 0; i < probe.calls().size() && after == 0; ++i) {
    if (probe.calls()[i].op == FsOp::Rename && probe.calls()[i].path == newExe) after = i + 2;
  }
  ASSERT_GT(after, 0u);
  fresh();
  FaultyFileSystem stopped(*fs_);
  stopped.stopAt(static_cast<int>(after));
  (void)run(stopped);
  ASSERT_TRUE(fs_->exists(kJournal));
  ASSERT_EQ(fs_->content(kInstall + "/harlowin.exe"), "new manager");

  // The running program's file refuses to be replaced, moved over or deleted.
  const std::string exe = systemJoin(kInstall, "harlowin.exe");
  FaultyFileSystem running(*fs_);
  running.failPath(FsOp::Rename, systemJoin(kInstall + "/update/backup", "harlowin.exe"), ErrorKind::AccessDenied, 1);
  running.failPath(FsOp::RemoveFile, exe, ErrorKind::AccessDenied);
  running.failPath(FsOp::RemoveFile, systemJoin(kInstall + "/update/held", "1.harlowin.exe"), ErrorKind::AccessDenied);
  // Nor may the folder that holds it be renamed: the clean-up leaves it where it is.
  running.failPath(FsOp::Rename, kInstall + "/update/held", ErrorKind::AccessDenied);
  clock_.now = 0;
  setPackage(secondPackage());
  ASSERT_EQ(run(running), 0) << log();
  EXPECT_EQ(clock_.now, 0) << "moving the file aside needs no wait";
  EXPECT_EQ(installed(*fs_), updated(before, secondPackage())) << describe(installed(*fs_));
  EXPECT_EQ(fs_->content(kInstall + "/update/held/1.harlowin.exe"), "new manager");

  ASSERT_EQ(run(), 0) << log();
  EXPECT_FALSE(fs_->exists(kInstall + "/update/held"));
}

// A folder standing where the package has a file stops the install before anything moves.
TEST_F(InstallPromise, FolderWhereThePackageHasAFileLeavesEverythingAsBefore) {
  fresh();
  ASSERT_TRUE(fs_->removeFile(kInstall + "/big.bin"));
  fs_->putFile(kInstall + "/big.bin/inner.txt", "inside");
  const Snapshot before = installed(*fs_);
  ASSERT_EQ(run(), 1) << log();
  EXPECT_EQ(installed(*fs_), before) << describe(installed(*fs_));
  EXPECT_NE(
      log().find("level=error msg=\"复制文件出错:" + logged(systemJoin(kInstall + "/update/unzip", "big.bin")) + "\""),
      std::string::npos)
      << log();
  EXPECT_NE(log().find("level=error msg=\"升级系统失败:rename " + logged(systemJoin(kInstall, "big.bin")) +
                       ": is a directory\""),
            std::string::npos)
      << log();
  EXPECT_FALSE(fs_->exists(kJournal));
  EXPECT_FALSE(fs_->exists(kJournal + ".tmp")) << "the unfinished journal goes too";
}

// Another run holds the folder's lock: this one touches nothing, not even the log.
TEST_F(InstallPromise, SecondRunWhileTheFirstHoldsTheFolderEndsWithFourAndTouchesNothing) {
  fresh();
  const Snapshot before = installed(*fs_);
  auto held = fs_->lockFolder(kInstall);
  ASSERT_TRUE(held);
  EXPECT_EQ(run(), 4);
  EXPECT_EQ(installed(*fs_), before);
  EXPECT_FALSE(fs_->exists(kLog));
  EXPECT_FALSE(fs_->exists(kInstall + "/update/backup"));
  held->reset();
  EXPECT_EQ(run(), 0) << log();
}

// The backup of an interrupted install deleted before the next run (a clean-up tool, a user):
// wherever the run was stopped, the next one never leaves a mix. With every old file still in
// place it undoes; with some gone it finishes the install from the extraction when that is
// still the package's, and otherwise ends with 3, touching nothing and keeping the journal.
TEST_F(InstallPromise, BackupDeletedBeforeTheRecoveryNeverLeavesAMix) {
  backupDeletedBeforeTheRecovery();
}
TEST_F(RemountedInstall, BackupDeletedBeforeTheRecoveryNeverLeavesAMix) {
  backupDeletedBeforeTheRecovery();
}
TEST_F(FatInstall, BackupDeletedBeforeTheRecoveryNeverLeavesAMix) {
  backupDeletedBeforeTheRecovery();
}

void InstallPromise::backupDeletedBeforeTheRecovery() {
  const std::vector<std::string> replaced = {"a.txt", "big.bin", "config/settings.ini", "harlowin.exe",
                                             "plugins/net/lib.dll"};
  fresh();
  FaultyFileSystem probe(*fs_);
  ASSERT_EQ(run(probe), 0);
  const size_t total = probe.calls().size();
  int rolledForward = 0;
  int refused = 0;
  int undone = 0;
  for (const bool extractionWhole : {true, false}) {
    for (size_t n = 1; n <= total; ++n) {
      SCOPED_TRACE(std::string(extractionWhole ? "" : "extraction changed, ") + "stopped at call " + std::to_string(n) +
                   ": " + test::opWord(probe.calls()[n - 1].op) + " " + probe.calls()[n - 1].path);
      fresh();
      const Snapshot before = installed(*fs_);
      FaultyFileSystem fs(*fs_);
      fs.stopAt(static_cast<int>(n));
      (void)run(fs);
      fs_->remount();
      if (!fs_->exists(kJournal)) continue;
      ASSERT_TRUE(removeAll(*fs_, kInstall + "/update/backup"));
      const std::string lateNew = kInstall + "/update/unzip/update/notes.txt";
      if (!extractionWhole && fs_->exists(lateNew)) fs_->putFile(lateNew, "new noteS");
      const Snapshot stopped = installed(*fs_);
      bool oldGone = fs_->content(kInstall + "/update/notes.txt") != "old notes";
      for (const auto& path : replaced) {
        oldGone = oldGone || !stopped.count(path) || stopped.at(path).content != before.at(path).content;
      }
      const bool whole = extractionWhole || fs_->content(kInstall + "/update/notes.txt") == "new notes";

      setPackage(secondPackage());
      const int status = run();
      if (!oldGone) {
        ++undone;
        EXPECT_EQ(status, 0) << log();
        EXPECT_EQ(installed(*fs_), updated(before, secondPackage())) << describe(installed(*fs_));
        EXPECT_NE(log().find("回滚中断的升级:"), std::string::npos) << log();
      } else if (whole) {
        ++rolledForward;
        EXPECT_EQ(status, 0) << log();
        EXPECT_EQ(installed(*fs_), updated(updated(before, firstPackage()), secondPackage()))
            << describe(installed(*fs_));
        EXPECT_NE(log().find("msg=\"完成中断的升级:/apps/manager/update/unzip，到路径:/apps/manager\""),
                  std::string::npos)
            << log();
        EXPECT_EQ(log().find("回滚中断的升级:"), std::string::npos) << log();
        expectWorkingFolderClean();
      } else {
        ++refused;
        EXPECT_EQ(status, 3) << log();
        EXPECT_EQ(installed(*fs_), stopped) << describe(installed(*fs_));
        EXPECT_TRUE(fs_->exists(kJournal));
        EXPECT_NE(log().find("level=error msg=\"旧文件已不在备份中:"), std::string::npos) << log();
      }
      if (::testing::Test::HasFailure()) return;
    }
  }
  EXPECT_GT(undone, 0);
  EXPECT_GT(rolledForward, 0);
  EXPECT_GT(refused, 0);
}

// A failed install whose undo finds an old file gone from the backup: status 3 and nothing
// put back, never a roll forward (that install failed); the journal stays for the next run.
TEST_F(InstallPromise, RollbackThatFindsAnOldFileGoneEndsWithThreeAndKeepsTheJournal) {
  fresh();
  FaultyFileSystem fs(*fs_);
  // The last replaced file can't be moved in; before that the backup of a.txt disappears.
  const std::string late = systemJoin(kInstall + "/update/unzip", "update/notes.txt");
  fs.failWhile(FsOp::Rename, late, ErrorKind::Other, [this] {
    (void)fs_->removeFile(systemJoin(kInstall + "/update/backup", "a.txt"));
    return true;
  });
  EXPECT_EQ(run(fs), 3) << log();
  EXPECT_TRUE(fs_->exists(kJournal));
  EXPECT_EQ(fs_->content(kInstall + "/a.txt"), "new a");
  EXPECT_EQ(fs_->content(kInstall + "/harlowin.exe"), "new manager") << "nothing was put back";
  EXPECT_NE(log().find("level=error msg=\"旧文件已不在备份中:" + logged(systemJoin(kInstall, "a.txt")) + "\""),
            std::string::npos)
      << log();
}

// A journal edited by hand, with a valid checksum: a "created" record for a file the install
// never made, and a replaced file's attribute, are not acted on.
TEST_F(InstallPromise, TamperedJournalRecordsAreSkipped) {
  fresh();
  fs_->makeDirs(kInstall + "/update/unzip");
  fs_->putFile(kInstall + "/update/unzip/other.txt", "not installed");
  auto keep = fs_->fileId(kInstall + "/config/keep.dat");
  auto other = fs_->fileId(kInstall + "/update/unzip/other.txt");
  auto a = fs_->fileId(kInstall + "/a.txt");
  ASSERT_TRUE(keep && other && a);
  auto id = [](const platform::FileId& f) {
    char text[48];
    std::snprintf(text, sizeof text, "%llx.%llx", static_cast<unsigned long long>(f.volume),
                  static_cast<unsigned long long>(f.index));
    return std::string(text);
  };
  // keep.dat named as a created file with another file's identity (as a hand would guess it),
  // and with its own identity but another size; a.txt as a read-only file that was replaced.
  std::string records = "C0 " + id(*other) + " 15 - config/keep.dat" + std::string(1, '\0');
  records += "C0 " + id(*keep) + " 99 - config/keep.dat" + std::string(1, '\0');
  records +=
      "R1 " + id(*a) + " 5 " + id(*other) + " 13 - a.txt" + std::string(1, '\0') + "a.txt" + std::string(1, '\0');
  char hex[16];
  std::snprintf(hex, sizeof hex, "%08x", test::crc32Of(records));
  fs_->putFile(kJournal, "HTJOURNAL 2\n" + records + "E3 " + hex + "\n");
  const Snapshot before = installed(*fs_);

  ASSERT_EQ(run(), 0) << log();
  EXPECT_EQ(installed(*fs_), updated(before, firstPackage())) << describe(installed(*fs_));
  EXPECT_EQ(fs_->content(kInstall + "/config/keep.dat"), "kept, read-only");
  EXPECT_NE(log().find("跳过与磁盘不符的日志记录:" + logged(systemJoin(kInstall, "config/keep.dat"))),
            std::string::npos)
      << log();
}

// A journal that the updater's version before wrote ("HTJOURNAL 3": no volume line, no old
// CRC-32) when it was stopped amid an install is undone by the next run like one of its own: the
// replaced file comes back from the backup, the created file and folder go.
TEST_F(InstallPromise, AJournalOfTheVersionBeforeIsRecovered) {
  recoverJournalOfTheVersionBefore();
}
TEST_F(RemountedInstall, AJournalOfTheVersionBeforeIsRecovered) {
  recoverJournalOfTheVersionBefore();
}

void InstallPromise::recoverJournalOfTheVersionBefore() {
  fresh();
  const Snapshot before = installed(*fs_);
  // Where that install was stopped: a.txt replaced (the old one moved into the backup), a new
  // folder with a new file in it.
  fs_->makeDirs(kInstall + "/update/backup");
  ASSERT_TRUE(fs_->rename(kInstall + "/a.txt", kInstall + "/update/backup/a.txt"));
  fs_->putFile(kInstall + "/update/unzip/a.txt", "new a");
  fs_->putFile(kInstall + "/update/unzip/docs/x.txt", "new x");
  auto oldA = fs_->fileId(kInstall + "/update/backup/a.txt");
  auto newA = fs_->fileId(kInstall + "/update/unzip/a.txt");
  auto newX = fs_->fileId(kInstall + "/update/unzip/docs/x.txt");
  ASSERT_TRUE(oldA && newA && newX);
  ASSERT_TRUE(fs_->rename(kInstall + "/update/unzip/a.txt", kInstall + "/a.txt"));
  fs_->makeDirs(kInstall + "/docs");
  ASSERT_TRUE(fs_->rename(kInstall + "/update/unzip/docs/x.txt", kInstall + "/docs/x.txt"));
  auto id = [](const platform::FileId& f) {
    char text[48];
    std::snprintf(text, sizeof text, "%llx.%llx", static_cast<unsigned long long>(f.volume),
                  static_cast<unsigned long long>(f.index));
    return std::string(text);
  };
  char crcA[16];
  std::snprintf(crcA, sizeof crcA, "%08x", test::crc32Of("new a"));
  std::string records = "R0 " + id(*oldA) + " 5 " + id(*newA) + " 5 " + crcA + " a.txt" + std::string(1, '\0') +
                        "a.txt" + std::string(1, '\0');
  records += "D0 docs" + std::string(1, '\0');
  records += "C0 " + id(*newX) + " 5 - docs/x.txt" + std::string(1, '\0');
  char hex[16];
  std::snprintf(hex, sizeof hex, "%08x", test::crc32Of(records));
  fs_->putFile(kJournal, "HTJOURNAL 3\n" + records + "E3 " + hex + "\n");
  // The volume may come back under another number: the one its first record names stands for
  // the installation's.
  fs_->remount();

  const std::vector<test::EntryToWrite> package = {{.name = "z.txt", .content = "new z"}};
  setPackage(package);
  ASSERT_EQ(run(), 0) << log();
  EXPECT_EQ(installed(*fs_), updated(before, package)) << describe(installed(*fs_));
  EXPECT_NE(log().find("msg=\"回滚中断的升级:/apps/manager/update/backup，到路径:/apps/manager\""), std::string::npos)
      << log();
  expectWorkingFolderClean();
}

// Where ids don't last, a replaced name that holds neither the old content nor the new one (the
// user edited it after the stop) can be told for nobody's: the recovery stops with status 3
// naming it, touches nothing and keeps the journal. Once it holds the new content again, the
// next run undoes the install.
TEST_F(FatInstall, ANameThatHoldsNeitherVersionStopsTheRecoveryNamingIt) {
  fresh();
  const Snapshot before = installed(*fs_);
  FaultyFileSystem probe(*fs_);
  ASSERT_EQ(run(probe), 0);
  const std::string journalGone = kJournal;
  size_t stop = 0;
  for (size_t i = 0; i < probe.calls().size(); ++i) {
    if (probe.calls()[i].op == FsOp::RemoveFile && probe.calls()[i].path == journalGone) stop = i + 1;
  }
  ASSERT_GT(stop, 0u);
  fresh();
  FaultyFileSystem stopped(*fs_);
  stopped.stopAt(static_cast<int>(stop));
  (void)run(stopped);
  fs_->remount();
  ASSERT_TRUE(fs_->exists(kJournal));
  ASSERT_EQ(fs_->content(kInstall + "/a.txt"), "new a");
  fs_->putFile(kInstall + "/a.txt", "edited");
  const Snapshot edited = installed(*fs_);

  setPackage(secondPackage());
  EXPECT_EQ(run(), 3) << log();
  EXPECT_EQ(installed(*fs_), edited) << describe(installed(*fs_));
  EXPECT_TRUE(fs_->exists(kJournal));
  EXPECT_NE(log().find("level=error msg=\"文件既非旧版也非新版:" + logged(systemJoin(kInstall, "a.txt")) + "\""),
            std::string::npos)
      << log();

  fs_->putFile(kInstall + "/a.txt", "new a");
  fs_->remount();
  ASSERT_EQ(run(), 0) << log();
  EXPECT_EQ(installed(*fs_), updated(before, secondPackage())) << describe(installed(*fs_));
}

// On a file system that ignores letter case, a rolled-back install gives each replaced file
// back its own spelling, however the package spelled it.
TEST_F(InstallPromise, RollbackKeepsTheLetterCaseOfTheOldNames) {
  fs_.emplace(true);
  fs_->makeDirs(kInstall + "/update");
  fs_->putFile(kInstall + "/Readme.TXT", "old readme");
  fs_->putFile(kInstall + "/Lib/Core.DLL", "old core");
  fs_->putFile(kInstall + "/z.txt", "old z");
  setPackage({{.name = "README.txt", .content = "new readme"},
              {.name = "lib/core.dll", .content = "new core"},
              {.name = "z.txt", .content = "new z"}});
  FaultyFileSystem fs(*fs_);
  const std::string late = systemJoin(kInstall + "/update/unzip", "z.txt");
  fs.failPath(FsOp::Rename, late);
  EXPECT_EQ(run(fs), 1) << log();
  auto names = [this](const std::string& dir) {
    std::vector<std::string> out;
    auto entries = fs_->readDir(dir);
    if (!entries) return out;
    for (const auto& e : entries.value()) out.push_back(e.name);
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(names(kInstall), (std::vector<std::string>{"Lib", "Readme.TXT", "update", "z.txt"}));
  EXPECT_EQ(names(kInstall + "/Lib"), (std::vector<std::string>{"Core.DLL"}));
  EXPECT_EQ(fs_->content(kInstall + "/Readme.TXT"), "old readme");
  EXPECT_EQ(fs_->content(kInstall + "/Lib/Core.DLL"), "old core");
}

// A journal that can't be read whole, or that names a path outside the installation folder, is
// not acted on: status 3 and nothing touched, the backup of the interrupted run included.
TEST_F(InstallPromise, UnusableJournalIsNotActedOn) {
  // Records with their fields: a replaced file (old and new identity, sizes, CRC-32 unknown) and
  // a created one.
  auto record = [](const std::string& kind, const std::string& path) {
    if (kind == "R0") return "R0 1.2 5 1.3 6 - " + path + '\0' + path + '\0';
    return kind + " 1.3 6 - " + path + '\0';
  };
  auto trailed = [](const std::string& records, int count, const std::string& header = "HTJOURNAL 2\n") {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%08x", test::crc32Of(records));
    std::string out = header + records;
    out += 'E';
    out += std::to_string(count);
    out += ' ';
    out += hex;
    out += '\n';
    return out;
  };
  const std::string good = record("R0", "a.txt") + record("C0", "docs/x.txt");
  // A byte of the records changed after the checksum was taken.
  std::string flipped = trailed(record("R0", "b.txt") + record("C0", "docs/x.txt"), 2);
  flipped[flipped.find("b.txt")] = 'a';
  std::string trailing = trailed(good, 2);
  trailing.push_back('x');
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"cut short", "HTJOURNAL 2\n" + good},
      {"cut inside the trailer", trailed(good, 2).substr(0, 12 + good.size() + 3)},
      {"wrong count", trailed(good, 3)},
      {"wrong checksum", flipped},
      {"bytes after the trailer", trailing},
      {"no header", trailed(good, 2, "")},
      {"an older journal", trailed(std::string("R0a.txt") + '\0', 1, "")},
      {"a path that climbs out", trailed(record("R0", "../outside.txt"), 1)},
      {"a rooted path", trailed(record("C0", "/etc/passwd"), 1)},
      {"a drive", trailed(record("C0", "C:x"), 1)},
      {"the working folder", trailed(record("C0", "update/backup/a.txt"), 1)},
      {"an unknown kind", trailed(record("X0", "a.txt"), 1)},
      {"no space after the kind", trailed("C01.3 6 - a.txt" + std::string(1, '\0'), 1)},
      {"a field that is not a number", trailed("C0 1.3 6x - a.txt" + std::string(1, '\0'), 1)},
  };
  for (const auto& [name, journal] : cases) {
    SCOPED_TRACE(name);
    fresh();
    fs_->putFile(kInstall + "/update/backup/a.txt", "backup of a");
    fs_->putFile(kJournal, journal);
    const Snapshot before = installed(*fs_);
    EXPECT_EQ(run(), 3) << log();
    EXPECT_EQ(installed(*fs_), before);
    EXPECT_EQ(fs_->content(kInstall + "/update/backup/a.txt"), "backup of a");
    EXPECT_EQ(fs_->content(kJournal), journal);
    EXPECT_EQ(log().find("回滚中断的升级"), std::string::npos);
  }
}

bool under(const std::string& path, const std::string& dir) {
  std::string p = path;
  std::replace(p.begin(), p.end(), '\\', '/');
  return p.rfind(dir + "/", 0) == 0;
}

// The backup gives each installed file a second name and copies nothing; no step changes the
// attributes of a file that has a name in the installation: the read-only file the package leaves
// alone stays read-only, the one it replaces is replaced.
TEST_F(LinkedInstall, BackupLinksEveryFileReadsNoInstalledContentAndChangesNoAttribute) {
  fresh();
  const Snapshot before = installed(*fs_);
  FaultyFileSystem fs(*fs_);
  ASSERT_EQ(run(fs), 0) << log();
  EXPECT_EQ(installed(*fs_), updated(before, firstPackage())) << describe(installed(*fs_));
  EXPECT_EQ(installed(*fs_).at("config/keep.dat"), (FileState{"kept, read-only", true}));
  std::vector<std::string> linked;
  for (const auto& call : fs.calls()) {
    const bool installation = under(call.path, kInstall) && !under(call.path, kInstall + "/update");
    if (call.op == FsOp::OpenRead || call.op == FsOp::OpenWrite || call.op == FsOp::Chmod) {
      EXPECT_FALSE(installation) << test::opWord(call.op) << " " << call.path;
      EXPECT_FALSE(call.op == FsOp::Chmod && under(call.path, kInstall + "/update/backup")) << call.path;
    }
    if (call.op == FsOp::Link && under(call.path, kInstall + "/update/backup")) linked.push_back(call.path);
  }
  // One for each installed file outside update/, and the install's for update/notes.txt, which
  // the package replaces and the backup leaves out.
  EXPECT_EQ(linked.size(), 7u);
  expectWorkingFolderClean();
}

// Without links (FAT, another volume) the backup copies each file, flushed before the journal
// exists, and the install replaces each name in one rename: only a read-only old file (which no
// rename replaces) still moves aside first. A file the backup left out (update/notes.txt, in the
// working folder) is copied and flushed before the journal too.
TEST_F(InstallPromise, WithoutLinksTheBackupCopiesAndFlushesAndTheInstallRenamesOnce) {
  fresh();
  FaultyFileSystem fs(*fs_);
  ASSERT_EQ(run(fs), 0) << log();
  EXPECT_GT(fs.count(FsOp::Link), 0) << "links are tried";
  EXPECT_EQ(installed(*fs_).at("config/keep.dat"), (FileState{"kept, read-only", true}));

  const std::vector<test::FsCall>& calls = fs.calls();
  auto firstIndex = [&](FsOp op, const std::string& path) {
    for (size_t i = 0; i < calls.size(); ++i) {
      if (calls[i].op == op && calls[i].path == path) return i;
    }
    return calls.size();
  };
  const size_t journal = firstIndex(FsOp::Rename, kJournal + ".tmp");
  ASSERT_LT(journal, calls.size());
  for (const std::string rel : {"a.txt", "big.bin", "harlowin.exe", "plugins/net/lib.dll", "update/notes.txt"}) {
    SCOPED_TRACE(rel);
    EXPECT_LT(firstIndex(FsOp::Sync, systemJoin(kInstall + "/update/backup", rel)), journal)
        << "its copy is flushed before the journal is written";
    EXPECT_GT(firstIndex(FsOp::Rename, systemJoin(kInstall + "/update/unzip", rel)), journal);
    EXPECT_EQ(firstIndex(FsOp::Rename, systemJoin(kInstall, rel)), calls.size()) << "the old file never moves";
  }
  // The copies' names in their folders are on the disk before the journal, too.
  EXPECT_LT(firstIndex(FsOp::Sync, systemJoin(kInstall + "/update/backup", "update")), journal);
  // The read-only one goes aside first, then the new one comes in.
  EXPECT_LT(firstIndex(FsOp::Rename, systemJoin(kInstall, "config/settings.ini")),
            firstIndex(FsOp::Rename, systemJoin(kInstall + "/update/unzip", "config/settings.ini")));
}

// A file a running program holds can be renamed but not replaced (Windows): its name moves into
// update/held, the new file comes in, without waiting; the backup has the old file.
TEST_F(LinkedInstall, FileThatCantBeReplacedMovesAsideFirst) {
  fresh();
  const Snapshot before = installed(*fs_);
  FaultyFileSystem fs(*fs_);
  fs.failPath(FsOp::Rename, systemJoin(kInstall + "/update/unzip", "harlowin.exe"), ErrorKind::AccessDenied, 1);
  // Still running after the install: its old file can't go yet, and its folder can't be moved.
  fs.failPath(FsOp::RemoveFile, systemJoin(kInstall + "/update/held", "1.harlowin.exe"), ErrorKind::AccessDenied);
  fs.failPath(FsOp::Rename, kInstall + "/update/held", ErrorKind::AccessDenied);
  ASSERT_EQ(run(fs), 0) << log();
  EXPECT_EQ(clock_.now, 0);
  EXPECT_EQ(installed(*fs_), updated(before, firstPackage())) << describe(installed(*fs_));
  EXPECT_EQ(fs_->content(kInstall + "/update/held/1.harlowin.exe"), "old manager");
}

// Stopped between the install's renames and the journal's removal, the next run puts every old
// file back from its second name in the backup, with one rename over the new one each.
TEST_F(LinkedInstall, RecoveryPutsTheOldFilesBackOverTheNewOnes) {
  fresh();
  const Snapshot before = installed(*fs_);
  FaultyFileSystem probe(*fs_);
  ASSERT_EQ(run(probe), 0);
  size_t journalGone = 0;
  for (size_t i = 0; i < probe.calls().size(); ++i) {
    if (probe.calls()[i].op == FsOp::RemoveFile && probe.calls()[i].path == kJournal) journalGone = i + 1;
  }
  ASSERT_GT(journalGone, 0u);
  fresh();
  FaultyFileSystem stopped(*fs_);
  stopped.stopAt(static_cast<int>(journalGone));
  (void)run(stopped);
  ASSERT_TRUE(fs_->exists(kJournal));
  EXPECT_EQ(fs_->nameCount(kInstall + "/update/backup/a.txt"), 1u) << "the install replaced a.txt";
  EXPECT_EQ(fs_->nameCount(kInstall + "/update/backup/config/keep.dat"), 2u) << "a second name of the kept file";
  setPackage(secondPackage());
  ASSERT_EQ(run(), 0) << log();
  EXPECT_EQ(installed(*fs_), updated(before, secondPackage())) << describe(installed(*fs_));
}

}  // namespace
}  // namespace ht::updater
