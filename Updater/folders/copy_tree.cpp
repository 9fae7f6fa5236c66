// The folder copy. Entry paths inside a copy are built with the system join, so on Windows
// they come out with backslashes whatever the caller's folders look like.
#include "copy_tree.h"

#include <optional>

#include "common/paths.h"
#include "common/walk_path.h"
#include "join_for.h"
#include "logger.h"
#include "make_folders.h"
#include "messages.h"

namespace ht::updater {
namespace {

using platform::FileSystem;

// Starts the copy of the folder at `source` into `destination`: queries the source and creates
// the destination. The listing follows (TreeWalk); a failure of either is the folder's failure.
Status prepareFolder(FileSystem& fs, const std::string& source, const std::string& destination) {
  auto sourceInfo = fs.stat(source);
  if (!sourceInfo) return sourceInfo.error();
  return mkdirAll(fs, destination, sourceInfo->mode);
}

}  // namespace

Status CopyFolder(FileSystem& fs, const std::string& source, const std::string& destination,
                  const CopyFolderOptions& options) {
  const bool flushEach = options.copies != nullptr && !fs.syncsWholeVolume(destination);
  if (Status st = prepareFolder(fs, source, destination); !st) return st;
  // A link to a folder is copied as the folder it stands for. Each folder is copied once, so a
  // link to an ancestor ends there; the left-out folder is never entered by any way.
  TreeWalk walk(fs, source, {.followFolderLinks = true, .except = options.except});
  if (Status st = walk.start(); !st) return st;
  WalkPath to(destination);  // the destination of the walk's current folder
  for (auto step = walk.next(); step != TreeWalk::Step::Done; step = walk.next()) {
    if (step == TreeWalk::Step::Leave) {
      if (walk.depth() > 1) to.leave();
      continue;
    }
    const std::string destinationPath = systemJoin(to.str(), walk.name());
    if (walk.kind() != EntryKind::File) {
      Status st = prepareFolder(fs, walk.path(), destinationPath);
      if (st) {
        st = walk.descend();
        to.enter(walk.name());
      }
      // Not strict: a folder that can't be copied is passed over without a word.
      if (!st && options.strict) return st;
      continue;
    }
    std::optional<CopiedFile> copied;
    Status st = options.link
                    ? LinkOrCopyFile(fs, walk.path(), destinationPath, options.copies ? &copied : nullptr, flushEach)
                    : CopyFile(fs, walk.path(), destinationPath);
    if (st && copied) options.copies->files[walk.relative()] = *copied;
    if (!st) {
      logger().errorf(msg::kCopyFailed, {joinFor(fs, source, walk.relative())});
      if (options.strict) return st;
    }
  }
  return Status::ok();
}

}  // namespace ht::updater
