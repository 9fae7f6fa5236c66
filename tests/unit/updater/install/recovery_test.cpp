// The recovery of an install that a run stopped part-way: over the in-memory file system, a
// journal written and an install stopped after its first change, then what the next run's
// recovery decides and leaves: the old version back, the new one finished, or nothing touched.
#include "recovery.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "common/paths.h"
#include "faulty_fs.h"
#include "copy_tree.h"
#include "install.h"
#include "logger.h"
#include "memory_fs.h"
#include "stepping_clock.h"

namespace ht::updater {
namespace {

using test::FaultyFileSystem;
using test::FsOp;
using test::MemoryFs;

const std::string kInstall = "/apps/manager";
const std::string kLog = "/logs/update.log";

// A path as a log line quotes it: each backslash doubled.
std::string inLogLine(const std::string& path) {
  std::string quoted;
  for (char c : path) quoted += c == '\\' ? std::string(2, c) : std::string(1, c);
  return quoted;
}

// Each test starts with a.txt and b.txt installed and a new version extracted that also brings
// c.txt. Most then stop an install half-way, damage the backup, the journal or the extracted
// files, and run recover(), because what is still whole steers the decision. The tests judge the
// result by the outcome, the installed files, the journal's presence and the log.
class StoppedRunRecovery : public ::testing::Test {
 protected:
  void SetUp() override {
    fs_.putFile(kInstall + "/a.txt", "old a");
    fs_.putFile(kInstall + "/b.txt", "old b");
    fs_.putFile(folders_.unzipDir + "/a.txt", "new a");
    fs_.putFile(folders_.unzipDir + "/b.txt", "new b");
    fs_.putFile(folders_.unzipDir + "/c.txt", "new c");
    fs_.makeDirs("/logs");
  }

  // The backup, the journal and the install's first rename: then the run was stopped.
  void stopInstallAfterItsFirstChange() {
    // The backup must be made while the old files are still in place, before the install renames
    // anything. The working folder lies inside the installation, so it is left out of the copy.
    ASSERT_TRUE(CopyFolder(fs_, kInstall, folders_.backupDir, {.strict = false, .except = "update", .link = true}));
    ASSERT_TRUE(writeInstallJournal(fs_, folders_));
    FaultyFileSystem stopped(fs_);
    // The wrapper lets the first rename through to fs_ and fails the second, so fs_ itself keeps
    // the half-made state after the wrapper is gone: a.txt new, b.txt still old, c.txt not there
    // yet.
    stopped.failNth(FsOp::Rename, 2);
    HeldFileWait wait(clock_);
    // A fatal assertion in this helper returns from the helper only; the calling test runs on.
    ASSERT_FALSE(installFromJournal(stopped, folders_, wait));
    ASSERT_TRUE(fs_.exists(folders_.journal));
    ASSERT_EQ(fs_.content(kInstall + "/a.txt"), "new a") << "the first change was made";
  }

  RecoveryOutcome recover(platform::FileSystem& fs) {
    // The log goes to fs_ even when the recovery runs over a faulty wrapper, so injected failures
    // and counted calls concern the recovery alone. It is closed before the tests look into it.
    auto opened = initLogger(fs_, kLog);
    RecoveryOutcome outcome = recoverInterruptedInstall(fs, folders_, clock_);
    closeLogFile(opened ? std::move(opened.value()) : nullptr);
    return outcome;
  }
  RecoveryOutcome recover() { return recover(fs_); }

  // The installation's files, the working folder left out.
  std::map<std::string, std::string> installed() {
    std::map<std::string, std::string> files;
    for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
      const std::string path = kInstall + "/" + name;
      // A missing file gets a marker of its own, so comparing whole maps also catches a c.txt left
      // behind or never installed.
      files[name] = fs_.exists(path) ? fs_.content(path) : "<none>";
    }
    return files;
  }
  bool logHas(const std::string& text) { return fs_.content(kLog).find(text) != std::string::npos; }

  MemoryFs fs_;
  const InstallFolders folders_{kInstall};
  test::SteppingClock clock_;
};

const std::map<std::string, std::string> kOldVersion = {{"a.txt", "old a"}, {"b.txt", "old b"}, {"c.txt", "<none>"}};
const std::map<std::string, std::string> kNewVersion = {{"a.txt", "new a"}, {"b.txt", "new b"}, {"c.txt", "new c"}};

TEST_F(StoppedRunRecovery, WithoutAJournalNothingIsDone) {
  const RecoveryOutcome outcome = recover();
  EXPECT_EQ(outcome.decided, Recovery::NothingLeft);
  EXPECT_EQ(installed(), kOldVersion);
  // The undo's and the completion's log lines both contain this text, so its absence shows that
  // neither was logged.
  EXPECT_FALSE(logHas("中断的升级"));
}

TEST_F(StoppedRunRecovery, AJournalThatCantBeReadWholeIsNotActedOn) {
  stopInstallAfterItsFirstChange();
  const std::string journal = fs_.content(folders_.journal);
  // Half the journal lacks the trailer, which holds the record count and the checksum.
  fs_.putFile(folders_.journal, journal.substr(0, journal.size() / 2));

  const RecoveryOutcome outcome = recover();
  EXPECT_EQ(outcome.decided, Recovery::JournalUnusable);
  EXPECT_FALSE(outcome.reason.empty());
  EXPECT_EQ(installed()["a.txt"], "new a") << "nothing was changed";
  EXPECT_TRUE(fs_.exists(folders_.journal));
}

// The journal also lists changes the stopped install never reached, so the undo has to cope with
// b.txt still old and c.txt absent.
TEST_F(StoppedRunRecovery, WithTheBackupWholeTheOldVersionIsPutBack) {
  stopInstallAfterItsFirstChange();
  const RecoveryOutcome outcome = recover();
  EXPECT_EQ(outcome.decided, Recovery::Undone);
  EXPECT_EQ(installed(), kOldVersion);
  EXPECT_FALSE(fs_.exists(folders_.journal));
  EXPECT_TRUE(logHas("回滚中断的升级:" + folders_.backupDir + "，到路径:" + kInstall));
}

TEST_F(StoppedRunRecovery, AnOldFileGoneFromTheBackupFinishesTheNewVersion) {
  stopInstallAfterItsFirstChange();
  // Without the old a.txt there is no way back, while the extracted b.txt and c.txt are still
  // there to finish with.
  ASSERT_TRUE(fs_.removeFile(folders_.backupDir + "/a.txt"));

  const RecoveryOutcome outcome = recover();
  EXPECT_EQ(outcome.decided, Recovery::RolledForward);
  EXPECT_EQ(installed(), kNewVersion);
  EXPECT_FALSE(fs_.exists(folders_.journal));
  EXPECT_TRUE(logHas("完成中断的升级:" + folders_.unzipDir + "，到路径:" + kInstall));
}

// Whatever it decides, the recovery reads the journal once, whole, and works from what it read.
TEST_F(StoppedRunRecovery, ReadsTheJournalOnceForWhatItDecidesAndDoes) {
  for (const bool backupWhole : {true, false}) {
    SCOPED_TRACE(backupWhole ? "undone" : "rolled forward");
    // Both rounds share one fixture object, so the file system is emptied and filled again by hand
    // before the second.
    fs_ = MemoryFs();
    SetUp();
    stopInstallAfterItsFirstChange();
    if (!backupWhole) {
      ASSERT_TRUE(fs_.removeFile(folders_.backupDir + "/a.txt"));
    }
    // Wrapped only after the install was stopped, so the opens counted are the recovery's own.
    FaultyFileSystem watched(fs_);

    const RecoveryOutcome outcome = recover(watched);

    EXPECT_EQ(outcome.decided, backupWhole ? Recovery::Undone : Recovery::RolledForward);
    const std::vector<std::string> opened = watched.pathsOf(FsOp::OpenRead);
    EXPECT_EQ(std::count(opened.begin(), opened.end(), folders_.journal), 1) << ::testing::PrintToString(opened);
  }
}

TEST_F(StoppedRunRecovery, NeitherVersionWholeRefusesAndNamesTheMissingFile) {
  stopInstallAfterItsFirstChange();
  ASSERT_TRUE(fs_.removeFile(folders_.backupDir + "/a.txt"));
  // The missing backup file rules out the undo, and this content, 13 bytes where the extraction
  // had 5, rules out finishing.
  fs_.putFile(folders_.unzipDir + "/c.txt", "changed since");

  const RecoveryOutcome outcome = recover();
  EXPECT_EQ(outcome.decided, Recovery::Refused);
  EXPECT_EQ(installed()["a.txt"], "new a");
  // Still old: a refusal must not carry the install any further, nor take a.txt back.
  EXPECT_EQ(installed()["b.txt"], "old b");
  EXPECT_TRUE(fs_.exists(folders_.journal));
  EXPECT_TRUE(logHas("旧文件已不在备份中:" + inLogLine(systemJoin(kInstall, "a.txt")))) << fs_.content(kLog);
  EXPECT_FALSE(logHas("中断的升级"));
}

TEST_F(StoppedRunRecovery, AnUndoThatFailsEndsIncompleteAndKeepsTheJournal) {
  stopInstallAfterItsFirstChange();
  FaultyFileSystem failing(fs_);
  // The old a.txt can't be moved back from the backup.
  failing.failPath(FsOp::Rename, systemJoin(folders_.backupDir, "a.txt"));

  const RecoveryOutcome outcome = recover(failing);
  EXPECT_EQ(outcome.decided, Recovery::Incomplete);
  // The journal is the record of what remains to be undone, so it has to outlast a failed undo.
  EXPECT_TRUE(fs_.exists(folders_.journal));
}

}  // namespace
}  // namespace ht::updater
