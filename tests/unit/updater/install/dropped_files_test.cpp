// Files a release drops: the install moves each into the backup under its journal, the undo puts
// it back whole with its attribute, a recovery after a stop at any call makes the folder whole,
// and nothing but a regular file below real folders of the installation is ever removed.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/paths.h"
#include "copy_tree.h"
#include "faulty_fs.h"
#include "install.h"
#include "logger.h"
#include "memory_fs.h"
#include "recovery.h"
#include "stepping_clock.h"
#include "temp_dir.h"

namespace ht::updater {
namespace {

using test::FaultyFileSystem;
using test::FsOp;
using test::MemoryFs;

const std::string kInstall = "/apps/manager";
const std::string kLog = "/logs/update.log";
const std::vector<std::string> kDropped = {"docs/manual.txt", "plugins/old.dll"};

using Tree = std::map<std::string, std::string>;  // path -> content, "(ro) " before a read-only one's

class DroppedFiles : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    fs_.setLinks(GetParam());
    fs_.putFile(kInstall + "/a.txt", "old a");
    fs_.putFile(kInstall + "/docs/manual.txt", "the manual", true);
    fs_.putFile(kInstall + "/plugins/old.dll", "old plugin");
    fs_.putFile(kInstall + "/user.txt", "the user's own");
    fs_.putFile(folders_.unzipDir + "/a.txt", "new a");
    fs_.putFile(folders_.unzipDir + "/plugins/new.dll", "new plugin");
    fs_.makeDirs("/logs");
  }

  Tree installed() {
    Tree tree;
    for (const char* path : {"a.txt", "docs/manual.txt", "plugins/old.dll", "plugins/new.dll", "user.txt"}) {
      const std::string full = kInstall + "/" + path;
      if (!fs_.exists(full)) continue;
      auto info = fs_.stat(full);
      const bool readOnly = info && (info->mode & platform::mode::OwnerWrite) == 0;
      tree[path] = (readOnly ? "(ro) " : "") + fs_.content(full);
    }
    return tree;
  }

  const Tree kOld = {{"a.txt", "old a"},
                     {"docs/manual.txt", "(ro) the manual"},
                     {"plugins/old.dll", "old plugin"},
                     {"user.txt", "the user's own"}};
  const Tree kNew = {{"a.txt", "new a"}, {"plugins/new.dll", "new plugin"}, {"user.txt", "the user's own"}};

  // The backup and the journal, as a run makes them before the install.
  void plan(platform::FileSystem& fs) {
    ASSERT_TRUE(CopyFolder(fs, kInstall, folders_.backupDir, {.strict = false, .except = "update", .link = true}));
    ASSERT_TRUE(writeInstallJournal(fs, folders_, PackageFiles(), BackupCopies(), kDropped));
  }

  std::string log() { return fs_.content(kLog); }

  MemoryFs fs_;
  const InstallFolders folders_{kInstall};
  test::SteppingClock clock_;
};

TEST_P(DroppedFiles, TheInstallRemovesThemAndLeavesEveryOtherFile) {
  plan(fs_);
  HeldFileWait wait(clock_);
  ASSERT_TRUE(installFromJournal(fs_, folders_, wait));
  EXPECT_EQ(installed(), kNew);
  EXPECT_FALSE(fs_.exists(kInstall + "/docs")) << "the folder that held only the manual goes with it";
  EXPECT_TRUE(fs_.exists(kInstall + "/plugins")) << "the folder that takes the new plugin stays";
  EXPECT_FALSE(fs_.exists(folders_.journal));
}

TEST_P(DroppedFiles, AFailedInstallPutsEachBackWholeWithItsAttribute) {
  plan(fs_);
  FaultyFileSystem failing(fs_);
  // The last change, the second removal, fails: everything before it is undone.
  failing.failPath(FsOp::Rename, systemJoin(kInstall, "plugins\\old.dll"));
  HeldFileWait wait(clock_);
  ASSERT_FALSE(installFromJournal(failing, folders_, wait));
  EXPECT_FALSE(fs_.exists(kInstall + "/docs/manual.txt")) << "the first removal was made";
  ASSERT_TRUE(undoInstall(fs_, folders_, wait));
  EXPECT_EQ(installed(), kOld);
  EXPECT_FALSE(fs_.exists(folders_.journal));
}

// Stopped after any call of the install, the next run's recovery leaves the old release whole.
TEST_P(DroppedFiles, AStopAtAnyCallIsMadeWholeByTheRecovery) {
  FaultyFileSystem probe(fs_);
  plan(probe);
  HeldFileWait probeWait(clock_);
  ASSERT_TRUE(installFromJournal(probe, folders_, probeWait));
  const size_t total = probe.calls().size();
  for (size_t n = 1; n <= total; ++n) {
    SCOPED_TRACE("stopped at call " + std::to_string(n) + ": " + test::opWord(probe.calls()[n - 1].op) + " " +
                 probe.calls()[n - 1].path);
    fs_ = MemoryFs();
    SetUp();
    FaultyFileSystem stopped(fs_);
    stopped.stopAt(static_cast<int>(n));
    const bool planned =
        CopyFolder(stopped, kInstall, folders_.backupDir, {.strict = false, .except = "update", .link = true}) &&
        writeInstallJournal(stopped, folders_, PackageFiles(), BackupCopies(), kDropped);
    if (planned) {
      HeldFileWait wait(clock_);
      (void)installFromJournal(stopped, folders_, wait);
    }
    fs_.remount();
    const bool journal = fs_.exists(folders_.journal);
    auto opened = initLogger(fs_, kLog);
    const RecoveryOutcome outcome = recoverInterruptedInstall(fs_, folders_, clock_);
    closeLogFile(opened ? std::move(opened.value()) : nullptr);
    const Tree now = installed();
    if (journal) {
      EXPECT_EQ(outcome.decided, Recovery::Undone) << log();
      EXPECT_EQ(now, kOld);
    } else {
      EXPECT_TRUE(now == kOld || now == kNew) << ::testing::PrintToString(now);
    }
    if (::testing::Test::HasFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(Volumes, DroppedFiles, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "WithLinks" : "WithoutLinks"; });

// What may never be removed, on the real file system: a link (to a file or a folder), a folder,
// a file below a linked folder (whose target lies outside), a file of the package itself, a path
// that leaves the installation. Each stays as it was, with its line in the log.
TEST(DroppedFilesOnDisk, OnlyARegularFileBelowRealFoldersIsRemoved) {
  namespace fs = std::filesystem;
  test::TempDir root;
  const std::string install = root.join("install");
  const std::string outside = root.join("outside");
  test::makeDir(install);
  test::makeDir(root.join("install/data"));
  test::makeDir(outside);
  test::writeFile(root.join("outside/precious.txt"), "outside");
  test::writeFile(root.join("install/plain.txt"), "dropped");
  test::writeFile(root.join("install/data/folder-file.txt"), "in a folder");
  test::writeFile(root.join("install/pkg.txt"), "old pkg");
  std::error_code ec;
  fs::create_symlink(fs::path(root.join("outside/precious.txt")), fs::path(root.join("install/file-link.txt")), ec);
  if (!ec) fs::create_directory_symlink(fs::path(outside), fs::path(root.join("install/linked")), ec);
  if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
  platform::FileSystem& disk = platform::realFileSystem();
  const InstallFolders folders(install);
  test::makeDir(root.join("install/update"));
  test::makeDir(root.join("install/update/unzip"));
  test::writeFile(root.join("install/update/unzip/pkg.txt"), "new pkg");
  test::SteppingClock clock;
  ASSERT_TRUE(CopyFolder(disk, folders.installDir, folders.backupDir, {.except = "update", .link = true}));
  const std::string logPath = root.join("update.log");
  auto opened = initLogger(disk, logPath);

  ASSERT_TRUE(writeInstallJournal(disk, folders, PackageFiles(), BackupCopies(),
                                  {"plain.txt", "file-link.txt", "linked/precious.txt", "data", "pkg.txt",
                                   "../outside/precious.txt", "missing.txt"}));
  HeldFileWait wait(clock);
  ASSERT_TRUE(installFromJournal(disk, folders, wait));
  closeLogFile(opened ? std::move(opened.value()) : nullptr);

  EXPECT_FALSE(test::exists(root.join("install/plain.txt")));
  EXPECT_TRUE(fs::is_symlink(fs::path(root.join("install/file-link.txt"))));
  EXPECT_EQ(test::readFile(root.join("outside/precious.txt")), "outside");
  EXPECT_EQ(test::readFile(root.join("install/data/folder-file.txt")), "in a folder");
  EXPECT_EQ(test::readFile(root.join("install/pkg.txt")), "new pkg");
  const std::string log = test::readFile(logPath);
  for (const char* kept : {"file-link.txt", "linked/precious.txt", "data", "pkg.txt"}) {
    EXPECT_NE(log.find("msg=\"不删除文件:" + slashJoin({folders.installDir, kept}) + "\""), std::string::npos)
        << kept << "\n"
        << log;
  }
  EXPECT_EQ(log.find("missing.txt"), std::string::npos) << "a file gone already needs no word";
}

}  // namespace
}  // namespace ht::updater
