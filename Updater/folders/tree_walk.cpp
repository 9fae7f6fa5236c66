/*
 * Walks a folder tree on an explicit stack, one step per call. next() takes the top level's next
 * entry; descend() pushes that entry's listing, and the call of next() after a Leave step pops it.
 * The stack, the current folder's path and the removal walk, if there is one, have to move
 * together.
 */
#include "tree_walk.h"

#include <algorithm>
#include <utility>

#include "common/paths.h"
#include "common/text.h"

namespace ht::updater {

using platform::FileSystem;

// On a file system that ignores letter case, "Update" on disk is the folder "update".
bool isExcepted(FileSystem& fs, const std::string& source, const std::string& name, const std::string& except) {
  if (except.empty()) return false;
  if (name == except) return true;
  if (!equalsIgnoringAsciiCase(name, except)) return false;
  // Where letter case matters, "Update" and "update" can be two folders, so identity decides; a
  // failed query leaves nothing out.
  auto same = fs.sameFile(systemJoin(source, name), systemJoin(source, except));
  return same && *same;
}

// root_ is declared before folder_, so it copies root before the move takes it.
TreeWalk::TreeWalk(FileSystem& fs, std::string root, TreeWalkOptions options)
    : fs_(fs), root_(root), options_(std::move(options)), folder_(std::move(root)) {}

// options_ keeps its defaults here, so start(), kindOf() and next() make no call of fs_.
TreeWalk::TreeWalk(FileSystem& fs, platform::RemovalWalk& removal, std::string root)
    : fs_(fs), removal_(&removal), root_(root), folder_(std::move(root)) {}

Status TreeWalk::open(size_t relLength) {
  auto entries = removal_ != nullptr ? removal_->list() : fs_.readDir(folder_.str());
  Level level;
  level.relLength = relLength;
  Status listed;
  if (entries) {
    level.entries = std::move(*entries);
    // std::string compares its chars as unsigned bytes: the byte order of UTF-8 names.
    std::sort(level.entries.begin(), level.entries.end(),
              [](const platform::DirEntry& a, const platform::DirEntry& b) { return a.name < b.name; });
  } else {
    listed = entries.error();
  }
  levels_.push_back(std::move(level));
  return listed;
}

Status TreeWalk::start() {
  Status listed = open(0);
  if (options_.followFolderLinks) {
    (void)firstVisit(root_);
    if (!options_.except.empty()) (void)firstVisit(systemJoin(root_, options_.except));
  }
  return listed;
}

bool TreeWalk::firstVisit(const std::string& path) {
  auto id = fs_.fileId(path);
  return !id || visited_.emplace(id->volume, id->index, id->indexHigh).second;
}

EntryKind TreeWalk::kindOf(const platform::DirEntry& entry) {
  if (entry.isDir) return EntryKind::Folder;
  if (!options_.followFolderLinks) return EntryKind::File;
  // A listing says a link or junction is not a folder; what it stands for says more.
  auto own = fs_.lstat(entryPath_);
  if (!own || (own->mode & platform::mode::Symlink) == 0) return EntryKind::File;
  auto target = fs_.stat(entryPath_);
  return target && target->isDir() ? EntryKind::FolderLink : EntryKind::File;
}

TreeWalk::Step TreeWalk::next() {
  if (leaving_) {
    leaving_ = false;
    levels_.pop_back();
    // The root was opened without an enter(), so popping it has no matching leave().
    if (!levels_.empty()) {
      folder_.leave();
      if (removal_ != nullptr) removal_->leave();
    }
  }
  while (!levels_.empty()) {
    Level& level = levels_.back();
    if (level.next == level.entries.size()) {
      leaving_ = true;
      return Step::Leave;
    }
    entry_ = level.entries[level.next++];
    entryPath_ = systemJoin(folder_.str(), entry_.name);
    // The last entry lay in this folder's subtree, so its relative path starts with the folder's.
    entryRel_.resize(level.relLength);
    // After "a/b/c/x", back in "a/b" (relLength 3), the resize leaves "a/b" and entry "e" gives
    // "a/b/e".
    if (level.relLength != 0) entryRel_ += '/';
    entryRel_ += entry_.name;
    kind_ = kindOf(entry_);
    if (kind_ == EntryKind::File) return Step::Entry;
    if (levels_.size() == 1 && isExcepted(fs_, root_, entry_.name, options_.except)) continue;
    if (options_.followFolderLinks && !firstVisit(entryPath_)) continue;
    return Step::Entry;
  }
  return Step::Done;
}

Status TreeWalk::descend() {
  folder_.enter(entry_.name);
  if (removal_ != nullptr) removal_->enter(entry_.name);
  // entryRel_ still names the folder being entered, so its length is the new level's relLength;
  // another next() first would change it.
  return open(entryRel_.size());
}

}  // namespace ht::updater
