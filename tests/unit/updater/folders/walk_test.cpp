// The folder walks (creating parents, copying a tree, removing one) against trees as deep as
// Windows path lengths allow, and the backup's leaving out of the working folder however it is
// spelled on disk. Both run over an in-memory file system, which has no path length limit and
// can ignore letter case as NTFS does.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "copy_tree.h"
#include "make_folders.h"
#include "memory_fs.h"
#include "remove_tree.h"
#include "windows_sized_stack.h"

namespace ht::updater {
namespace {

using test::MemoryFs;

// About the deepest tree of one-letter folders a Windows path (32,767 characters) can hold.
constexpr int kDeepest = 16000;

using test::onWindowsSizedStack;

std::string deepPath(const std::string& root, int depth) {
  std::string path = root;
  path.reserve(root.size() + 2 * static_cast<size_t>(depth));
  for (int i = 0; i < depth; ++i) path += "\\d";
  return path;
}

TEST(DeepTrees, AreCreatedCopiedAndRemovedWithoutRunningOutOfStack) {
  MemoryFs fs;
  fs.makeDirs("C:/install");
  const std::string deep = deepPath("C:\\install", kDeepest);
  Status made;
  onWindowsSizedStack([&] { made = mkdirAll(fs, deep, 0777); });
  ASSERT_TRUE(made) << made.error().text();
  fs.putFile(deep + "\\bottom.txt", "at the bottom");
  fs.putFile("C:/install/top.txt", "at the top");
  const size_t tree = static_cast<size_t>(kDeepest) + 3;  // install, its folders and two files
  ASSERT_EQ(fs.count(), tree + 1) << "and C:";

  Status copied;
  onWindowsSizedStack([&] { copied = CopyFolder(fs, "C:\\install", "C:/backup", {.strict = true}); });
  ASSERT_TRUE(copied) << copied.error().text();
  EXPECT_EQ(fs.content(deepPath("C:\\backup", kDeepest) + "\\bottom.txt"), "at the bottom");
  EXPECT_EQ(fs.content("C:/backup/top.txt"), "at the top");
  EXPECT_EQ(fs.count(), 2 * tree + 1);

  Status removed;
  onWindowsSizedStack([&] {
    removed = removeAll(fs, "C:/install");
    initNewDir(fs, "C:/backup");
  });
  EXPECT_TRUE(removed) << removed.error().text();
  EXPECT_FALSE(fs.exists("C:/install"));
  EXPECT_EQ(fs.content("C:/backup"), "<dir>");
  EXPECT_EQ(fs.count(), 2u) << "C:, C:/backup";
}

TEST(DeepTrees, AFailureDeepDownStillTravelsUpOrIsPassedOver) {
  MemoryFs fs;
  const std::string deep = deepPath("C:\\install", kDeepest);
  fs.makeDirs(deep);
  fs.putFile(deep + "\\locked.txt", "new");
  fs.putFile(deepPath("C:\\dest", kDeepest) + "\\locked.txt", "old", /*readOnly=*/true);
  fs.putFile("C:/install/z.txt", "after");

  Status strict;
  onWindowsSizedStack([&] { strict = CopyFolder(fs, "C:\\install", "C:\\dest", {.strict = true}); });
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().text().substr(0, 5), "open ");
  EXPECT_EQ(fs.content("C:/dest/z.txt"), "<missing>") << "a strict copy ends at the first failure";

  Status lenient;
  onWindowsSizedStack([&] { lenient = CopyFolder(fs, "C:\\install", "C:\\dest", {.strict = false}); });
  EXPECT_TRUE(lenient);
  EXPECT_EQ(fs.content("C:/dest/z.txt"), "after");
  EXPECT_EQ(fs.content(deepPath("C:\\dest", kDeepest) + "\\locked.txt"), "old");
}

// An installation whose working folder exists as "Update": on a file system that ignores
// letter case it is the folder "update" that holds the backup being written.
void installWithWorkingFolder(MemoryFs& fs, const std::string& spelling) {
  fs.putFile("C:/app/harlowin.exe", "app");
  fs.putFile("C:/app/" + spelling + "/update.log", "log\n");
  fs.putFile("C:/app/sub/UPDATE/kept.txt", "below the top level");
  fs.makeDirs("C:/app/" + spelling + "/backup");
}

TEST(Backup, LeavesOutTheWorkingFolderHoweverItIsSpelledOnDisk) {
  for (const std::string spelling : {"update", "Update", "UPDATE"}) {
    SCOPED_TRACE(spelling);
    MemoryFs fs(/*ignoreCase=*/true);
    installWithWorkingFolder(fs, spelling);
    Status st = CopyFolder(fs, "C:\\app", "C:\\app/update/backup", {.strict = false, .except = "update"});
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(fs.content("C:/app/update/backup/harlowin.exe"), "app");
    EXPECT_EQ(fs.content("C:/app/update/backup/sub/UPDATE/kept.txt"), "below the top level");
    EXPECT_FALSE(fs.exists("C:/app/update/backup/" + spelling));
    EXPECT_EQ(fs.count(), 13u) << "nine before, four copied";
  }
}

TEST(Backup, CopiesAFolderThatOnlyLooksLikeTheWorkingFolder) {
  // Where letter case counts, "Update" is a folder of its own and is backed up.
  MemoryFs fs;
  installWithWorkingFolder(fs, "update");
  fs.putFile("C:/app/Update/own.txt", "mine");
  Status st = CopyFolder(fs, "C:\\app", "C:\\app/update/backup", {.strict = false, .except = "update"});
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(fs.content("C:/app/update/backup/Update/own.txt"), "mine");
  EXPECT_FALSE(fs.exists("C:/app/update/backup/update"));
}

}  // namespace
}  // namespace ht::updater
