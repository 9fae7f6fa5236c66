#include "retired.h"

#include "common/paths.h"
#include "make_folders.h"
#include "remove_tree.h"

namespace ht::updater {
namespace {

// Plenty: update/retired holds more than a handful of folders only when their removal keeps
// failing, and each run tries to empty it.
constexpr int kMaxRetiredFolders = 10000;

// Makes update/retired/<n> for the first free n and locks it. The folder is made whole by this
// run, so no other run can hold it; still, one whose lock is taken is passed over.
Result<std::string> makeLockedFolder(platform::FileSystem& fs, const std::string& parent,
                                     std::unique_ptr<platform::FolderLock>& lock) {
  for (int n = 1; n <= kMaxRetiredFolders; ++n) {
    const std::string path = slashJoin({parent, std::to_string(n)});
    Status made = Status::ok();
    // Another run's clean-up may remove the emptied parent just after it was made: make it again.
    for (int attempt = 0; attempt < 3; ++attempt) {
      made = mkdirAll(fs, parent, 0777);
      if (made) made = fs.mkdir(path, 0777);
      if (made || made.error().kind() != ErrorKind::NotFound) break;
    }
    if (!made) {
      if (made.error().kind() == ErrorKind::Exists) continue;
      return made.error();
    }
    auto locked = fs.lockFolder(path);
    if (!locked) {
      (void)fs.removeDir(path);
      if (locked.error().kind() == ErrorKind::Busy) continue;
      return locked.error();
    }
    lock = std::move(*locked);
    return path;
  }
  return Error("mkdir " + parent + ": no free name", ErrorKind::Exists);
}

}  // namespace

std::string retiredParentDir(const InstallFolders& folders) {
  return slashJoin({folders.updateDir, "retired"});
}

std::unique_ptr<RetiredFolders> RetiredFolders::takeAside(platform::FileSystem& fs, const InstallFolders& folders) {
  std::unique_ptr<RetiredFolders> retired(new RetiredFolders(fs, retiredParentDir(folders)));
  auto made = makeLockedFolder(fs, retired->parent_, retired->lock_);
  if (made) retired->path_ = *made;
  // The extraction folder first, as the run always removed it first; then what the install moved
  // out of its way (an old file that a program held or that was read-only), which nothing needs
  // once the install succeeded. Whatever a program still holds stays for the next run.
  const struct {
    const std::string& path;
    const char* name;
  } working[] = {{folders.unzipDir, "unzip"}, {folders.backupDir, "backup"}, {folders.heldDir, "held"}};
  for (const auto& dir : working) {
    Status moved = made ? fs.rename(dir.path, slashJoin({*made, dir.name})) : made.status();
    // Gone already is as good as taken aside.
    if (!moved && moved.error().kind() != ErrorKind::NotFound) (void)removeAll(fs, dir.path);
  }
  return retired;
}

void RetiredFolders::removeWhileRunning() {
  if (!path_.empty()) (void)removeAll(fs_, path_);
}

void RetiredFolders::remove() {
  if (!path_.empty()) (void)removeAll(fs_, path_);
  (void)fs_.removeDir(parent_);
  lock_.reset();
}

void removeLeftRetired(platform::FileSystem& fs, const InstallFolders& folders) {
  const std::string parent = retiredParentDir(folders);
  auto entries = fs.readDir(parent);
  if (!entries) return;
  for (const platform::DirEntry& entry : *entries) {
    const std::string path = slashJoin({parent, entry.name});
    std::unique_ptr<platform::FolderLock> lock;
    if (entry.isDir) {
      auto locked = fs.lockFolder(path);
      // Another run is removing it right now.
      if (!locked && locked.error().kind() == ErrorKind::Busy) continue;
      if (locked) lock = std::move(*locked);
    }
    (void)removeAll(fs, path);
  }
  (void)fs.removeDir(parent);
}

}  // namespace ht::updater
