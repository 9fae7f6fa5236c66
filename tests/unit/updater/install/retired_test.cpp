// A finished run's working folders taken aside under update/retired and removed later, without
// ever touching the folder of another run that is still removing its own.
#include "retired.h"

#include <gtest/gtest.h>

#include <string>

#include "faulty_fs.h"
#include "memory_fs.h"

namespace ht::updater {
namespace {

using test::FaultyFileSystem;
using test::FsOp;
using test::MemoryFs;

const std::string kInstall = "/apps/manager";
const std::string kUpdate = kInstall + "/update";
const std::string kRetired = kUpdate + "/retired";

// Working folders as a finished install leaves them, files below each.
void finishedRun(MemoryFs& fs, const std::string& tag) {
  fs.putFile(kUpdate + "/backup/a.txt", "old a " + tag);
  fs.putFile(kUpdate + "/backup/sub/b.txt", "old b " + tag, true);
  fs.putFile(kUpdate + "/unzip/leftover.txt", "extracted " + tag);
  fs.putFile(kUpdate + "/held/1.license.txt", "old license " + tag, true);
}

TEST(RetiredFolders, TakesTheWorkingFoldersAsideWholeThenRemovesThem) {
  MemoryFs fs;
  fs.putFile(kUpdate + "/update.log", "log");
  finishedRun(fs, "1");
  const InstallFolders folders(kInstall);

  auto retired = RetiredFolders::takeAside(fs, folders);

  EXPECT_EQ(retired->path(), kRetired + "/1");
  EXPECT_FALSE(fs.exists(folders.backupDir));
  EXPECT_FALSE(fs.exists(folders.unzipDir));
  EXPECT_FALSE(fs.exists(folders.heldDir)) << "what the install moved aside goes with the clean-up";
  EXPECT_EQ(fs.content(kRetired + "/1/held/1.license.txt"), "old license 1");
  EXPECT_EQ(fs.content(kRetired + "/1/backup/a.txt"), "old a 1");
  EXPECT_EQ(fs.content(kRetired + "/1/backup/sub/b.txt"), "old b 1");
  EXPECT_EQ(fs.content(kRetired + "/1/unzip/leftover.txt"), "extracted 1");

  retired->remove();

  EXPECT_FALSE(fs.exists(kRetired));
  EXPECT_EQ(fs.content(kUpdate + "/update.log"), "log");
  EXPECT_EQ(fs.count(), 4u) << "apps, manager, update, update.log";
}

// A second run that starts while the first still removes its folders takes a name of its own,
// and its clean-up at the start leaves the first run's folder alone; leftovers of runs that are
// gone (their folder unlocked, a stray file) are removed.
TEST(RetiredFolders, ARunNeverTouchesTheFolderAnotherRunStillRemoves) {
  MemoryFs fs;
  const InstallFolders folders(kInstall);
  fs.putFile(kRetired + "/7/backup/x.txt", "left by a run that was stopped");
  fs.putFile(kRetired + "/stray.txt", "stray");
  finishedRun(fs, "1");
  auto first = RetiredFolders::takeAside(fs, folders);
  ASSERT_EQ(first->path(), kRetired + "/1");

  removeLeftRetired(fs, folders);

  EXPECT_EQ(fs.content(kRetired + "/1/backup/a.txt"), "old a 1");
  EXPECT_FALSE(fs.exists(kRetired + "/7"));
  EXPECT_FALSE(fs.exists(kRetired + "/stray.txt"));

  finishedRun(fs, "2");
  auto second = RetiredFolders::takeAside(fs, folders);
  EXPECT_EQ(second->path(), kRetired + "/2");
  EXPECT_EQ(fs.content(kRetired + "/2/backup/a.txt"), "old a 2");

  second->remove();
  EXPECT_FALSE(fs.exists(kRetired + "/2"));
  EXPECT_EQ(fs.content(kRetired + "/1/backup/a.txt"), "old a 1") << "the first run's folder is its own";
  first->remove();
  EXPECT_FALSE(fs.exists(kRetired));
}

// Whatever can't be taken aside is removed where it is while the lock is still held, as before.
TEST(RetiredFolders, AFolderThatCantBeRenamedIsRemovedInPlace) {
  const struct {
    const char* name;
    FsOp op;
    std::string path;
    bool unzipAside;
    bool backupAside;
  } cases[] = {
      {"backup held", FsOp::Rename, kUpdate + "/backup", true, false},
      {"unzip held", FsOp::Rename, kUpdate + "/unzip", false, true},
      {"no folder under update/retired", FsOp::Mkdir, kRetired + "/1", false, false},
      {"no lock", FsOp::Lock, kRetired + "/1", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryFs memory;
    FaultyFileSystem fs(memory);
    finishedRun(memory, "1");
    fs.failPath(c.op, c.path, ErrorKind::AccessDenied);

    auto retired = RetiredFolders::takeAside(fs, InstallFolders(kInstall));

    EXPECT_FALSE(memory.exists(kUpdate + "/backup"));
    EXPECT_FALSE(memory.exists(kUpdate + "/unzip"));
    EXPECT_EQ(memory.exists(kRetired + "/1/unzip/leftover.txt"), c.unzipAside);
    EXPECT_EQ(memory.exists(kRetired + "/1/backup/a.txt"), c.backupAside);
    retired->remove();
    EXPECT_FALSE(memory.exists(kRetired));
  }
}

}  // namespace
}  // namespace ht::updater
