#include "remove_tree.h"

#include <memory>
#include <vector>

#include "tree_walk.h"

namespace ht::updater {
namespace {

using platform::FileSystem;

// Deletes a file, a link or a junction. A read-only file goes without a change of its attributes
// where the system can do that: the name may be a hard link of a file that keeps other names in
// the installation, and they share the attribute. Elsewhere its attribute is cleared first.
// `at` is a FileSystem with `where` a path, or a RemovalWalk with `where` a name in its folder.
template <typename At>
Status removeEntry(At& at, const std::string& where) {
  Status removed = at.removeFile(where);
  if (removed || removed.error().kind() != ErrorKind::AccessDenied) return removed;
  auto info = at.stat(where);
  if (!info || (info->mode & platform::mode::OwnerWrite) != 0) return removed;
  Status kept = at.removeKeepingAttributes(where);
  if (kept || kept.error().kind() != ErrorKind::NotSupported) return kept;
  if (!at.chmod(where, info->mode | platform::mode::OwnerWrite)) return removed;
  return at.removeFile(where);
}

// Removes the walk's emptied current folder; one that refuses for lack of permission loses its
// read-only attribute and is tried once more. `first` is the first failure met below it.
Status removeEmptied(platform::RemovalWalk& walk, const Status& first) {
  Status removed = walk.removeCurrent();
  if (!removed && removed.error().kind() == ErrorKind::AccessDenied &&
      walk.chmodCurrent(platform::mode::Dir | platform::mode::Perm)) {
    removed = walk.removeCurrent();
  }
  if (removed) return Status::ok();
  return first ? removed : first;
}

// Removes a real folder: its contents depth first, then the folder itself. The file system
// does each step, by path or relative to the folders its removal walk holds open; the tree walk
// never follows a link, so a link or junction goes as an entry of its own.
Status removeTree(FileSystem& fs, const std::string& path) {
  std::unique_ptr<platform::RemovalWalk> removal = fs.walkForRemoval(path);
  TreeWalk walk(fs, *removal, path);
  std::vector<Status> firsts;  // the first failure met in each folder entered
  firsts.push_back(walk.start());
  for (auto step = walk.next(); step != TreeWalk::Step::Done; step = walk.next()) {
    if (step == TreeWalk::Step::Leave) {
      Status done = removeEmptied(*removal, firsts.back());
      firsts.pop_back();
      if (firsts.empty()) return done;
      if (!done && firsts.back()) firsts.back() = done;
      continue;
    }
    if (walk.kind() == EntryKind::Folder) {
      firsts.push_back(walk.descend());
      continue;
    }
    Status st = removeEntry(*removal, walk.name());
    if (!st && firsts.back()) firsts.back() = st;
  }
  return Status::ok();  // not reached: the root's Leave step returns
}

}  // namespace

Status removeFileClearingReadOnly(FileSystem& fs, const std::string& path) {
  return removeEntry(fs, path);
}

Status removeAll(FileSystem& fs, const std::string& path) {
  auto info = fs.stat(path);
  if (!info) {
    // Nothing there, or a link whose target is gone: the link itself still goes.
    Status removed = fs.removeFile(path);
    if (removed || removed.error().kind() == ErrorKind::NotFound) return Status::ok();
    return info.error();
  }
  if (!info->isDir()) return removeEntry(fs, path);
  // A link or junction to a folder goes by itself and its target stays; a real folder
  // refuses this and is emptied first.
  if (fs.removeFile(path)) return Status::ok();
  return removeTree(fs, path);
}

}  // namespace ht::updater
