// One walk of a folder tree, depth first with a stack of its own: the depth of a tree comes from
// outside (an installation, a package), deeper than any call stack. The folder copy, the removal
// and the room count all go through it, so they agree on what a tree holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "common/result.h"
#include "common/walk_path.h"
#include "platform/fs.h"

namespace ht::updater {

// True when the top-level folder `name` of `source` is the one left out for `except`: named
// exactly `except`, or another letter case of it that names the same folder (sameFile). An
// empty `except` leaves out nothing.
bool isExcepted(platform::FileSystem& fs, const std::string& source, const std::string& name,
                const std::string& except);

struct TreeWalkOptions {
  // Whether a symbolic link or junction to a folder is entered as the folder it stands for.
  // Then every folder is entered once by its identity (FileSystem::fileId; a folder whose
  // identity can't be read counts as new): a link to an ancestor, or a second link to one
  // folder, is not reported at all, and neither is a link to the left-out folder. Without it,
  // links are never looked at (no query beyond the listing): a link to a folder is an entry
  // like a file, and the tree is a tree, so no identity is read either.
  bool followFolderLinks = false;
  // The top-level folder left out (isExcepted); empty: nothing is left out. Its entry is not
  // reported.
  std::string except = {};
};

// What an entry is, as the walk tells it.
enum class EntryKind {
  File,        // anything the walk does not enter: a file, a link to a file, a dangling link, and
               // a link to a folder when links to folders are not followed
  Folder,      // a folder, by its listing
  FolderLink,  // a symbolic link or junction to a folder, when they are followed
};

// The walk is driven by its caller, one step at a time:
//
//   TreeWalk walk(fs, root, {.followFolderLinks = true, .except = "update"});
//   if (Status st = walk.start(); !st) ...          // the root can't be listed
//   for (auto step = walk.next(); step != TreeWalk::Step::Done; step = walk.next()) {
//     if (step == TreeWalk::Step::Leave) { ... walk.folder() is done ...; continue; }
//     if (walk.kind() == EntryKind::File) { ... walk.path() ...; continue; }
//     if (wanted) (void)walk.descend();             // otherwise the folder is passed over
//   }
//
// - start() lists the root; each folder's entries come in byte order of their names (the order
//   of UTF-8 names), and a folder's whole subtree comes before its next sibling.
// - An Entry step names one entry of the current folder: name(), path() (the system join of
//   folder() and the name), relative() (the names from the root down to it joined by '/', as
//   spelled on disk), kind(), depth().
// - A folder (Folder or FolderLink) is entered only when the caller calls descend() after its
//   Entry step and before the next call of next(). In between the caller may prepare for it
//   (create its copy, query it at path()); a caller that does not call descend() stops the walk
//   from descending into it. A folder left out or met again (links followed) has no Entry step.
// - An entry's kind comes from its folder's listing; only with links followed does the walk ask
//   more (lstat of an entry the listing calls no folder, then stat of what a link stands for).
//   A caller that needs more (sizes, attributes) queries path() itself.
// - Every folder entered (the root by start(), the others by descend()) ends with one Leave
//   step, even when it could not be listed; during that step folder() and depth() are still
//   those of the folder left. A caller that keeps something per folder pushes it at start() and
//   at each descend(), and pops it at each Leave step.
// - A listing that fails is returned by start() or descend(); the folder is entered all the
//   same, holding nothing, so its Leave step follows at once.
class TreeWalk {
 public:
  enum class Step { Entry, Leave, Done };

  // Walks the tree below `root` through `fs`, by full paths.
  TreeWalk(platform::FileSystem& fs, std::string root, TreeWalkOptions options = {});
  // Walks the tree below `root` through `removal`, which was started at `root`: each folder is
  // listed, entered and left by the removal walk (relative to the folders it holds open), and
  // the walk makes no call of `fs` at all. Links are never followed and nothing is left out.
  TreeWalk(platform::FileSystem& fs, platform::RemovalWalk& removal, std::string root);

  TreeWalk(const TreeWalk&) = delete;
  TreeWalk& operator=(const TreeWalk&) = delete;

  // Lists the root and makes it the current folder; with links followed, notes the identities
  // of the root and of the left-out folder first of all. Call once, before next().
  Status start();
  // The next step; Done once the root's Leave step has passed (and whenever nothing was started).
  Step next();
  // Enters the folder of the last Entry step, listing it. Returns the listing's failure.
  Status descend();

  // The last Entry step's entry.
  const std::string& name() const { return entry_.name; }
  const std::string& path() const { return entryPath_; }
  const std::string& relative() const { return entryRel_; }
  EntryKind kind() const { return kind_; }
  // The current folder: the root as given, or the system join of it with the names entered.
  const std::string& folder() const { return folder_.str(); }
  // How many folders are entered: 1 while the root's own entries come (and at its Leave step).
  size_t depth() const { return levels_.size(); }

 private:
  struct Level {
    std::vector<platform::DirEntry> entries;
    size_t next = 0;
    size_t relLength = 0;  // the length of relative() of this folder
  };

  Status open(size_t relLength);
  EntryKind kindOf(const platform::DirEntry& entry);
  // False when the folder at `path` was entered before (links followed only).
  bool firstVisit(const std::string& path);

  platform::FileSystem& fs_;
  platform::RemovalWalk* removal_ = nullptr;
  std::string root_;
  TreeWalkOptions options_;
  WalkPath folder_;
  std::vector<Level> levels_;
  bool leaving_ = false;  // the last step was a Leave: its folder goes at the next step
  platform::DirEntry entry_;
  std::string entryPath_;
  std::string entryRel_;
  EntryKind kind_ = EntryKind::File;
  std::set<std::tuple<uint64_t, uint64_t, uint64_t>> visited_;
};

}  // namespace ht::updater
