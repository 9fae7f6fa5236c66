// The folder copy: the backup of the installation folder.
#pragma once

#include <string>
#include <unordered_map>

#include "common/result.h"
#include "copy_file.h"
#include "platform/fs.h"
#include "tree_walk.h"

namespace ht::updater {

struct BackupCopies {
  // By the path relative to the destination, '/' between names, as spelled on disk.
  std::unordered_map<std::string, CopiedFile> files;
};

struct CopyFolderOptions {
  // The first failure anywhere ends the copy and is returned.
  bool strict = false;
  // The top-level folder left out (isExcepted); empty: nothing is left out.
  std::string except = {};
  // Each file gets a second name at its destination where it can (LinkOrCopyFile).
  bool link = false;
  // With `link`: the size and CRC-32 of each file that was copied rather than linked.
  BackupCopies* copies = nullptr;
};

// Copies the tree below `source` into `destination` (created with its parents; an
// existing folder is used as it is), entries in byte order of their names, leaving out
// the top-level folder named exactly `except` (empty: nothing left out). A file that
// can't be copied is logged as "复制文件出错:<sourcePath>" at error level, the path below
// `source` joined as this file system writes paths (joinFor). Strict: the
// first failure anywhere ends the copy and is returned. Not strict: failures below the
// top level are passed over; only a `source` that can't be queried or listed, or a
// `destination` that can't be created, is returned. A link to a folder (a symbolic link, a
// junction) is copied as the folder it stands for; each folder is copied once (by its
// identity), so a link to an ancestor adds nothing, and the left-out folder is not entered
// through a link either.
// With `link`, each file gets a second name at its destination (a hard link: no content is
// read or written, and the two names share the file's attributes); a file is copied only where
// that fails (another volume, a file system without links) or where it is a symbolic link.
// With `copies` too, each such copy's size and CRC-32 are counted from the bytes as they are
// copied and put there, and each copy is flushed to the disk unless one flush of the
// destination's volume can stand for them all (FileSystem::syncsWholeVolume), which is then the
// caller's to do.
Status CopyFolder(platform::FileSystem& fs, const std::string& source, const std::string& destination,
                  const CopyFolderOptions& options);

}  // namespace ht::updater
