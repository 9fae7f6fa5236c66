// The folder copy: emptying a working folder, copying a folder tree and a single file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/result.h"
#include "platform/fs.h"

namespace ht::updater {

// Creates `path` as a folder together with its missing parents. Nothing happens when it
// already names a folder (links followed); when it names anything else the result is
// "mkdir <path>: not a directory". A creation that loses a race to another creator counts
// as success. `perm` is passed to each new folder (no effect on Windows). With `created`, the
// folders this call made are added to it, parents first (not those another creator made).
Status mkdirAll(platform::FileSystem& fs, const std::string& path, uint32_t perm,
                std::vector<std::string>* created = nullptr);

// Removes `path` with everything below it. Files that refuse deletion because they are
// read-only are deleted without a change of attributes where the system allows
// (FileSystem::removeKeepingAttributes: the name may be a hard link of an installed file),
// elsewhere have the attribute cleared and are deleted then; a folder that refuses
// removal for lack of permission has its read-only attribute cleared and is tried once
// more. Symbolic links and junctions are removed themselves, never their targets.
// Returns the first failure; whatever resists removal stays. A missing path is success.
Status removeAll(platform::FileSystem& fs, const std::string& path);

// Deletes a file, a symbolic link or a junction; one refused because it is read-only goes as in
// removeAll. Returns the deletion's failure (NotFound when missing).
Status removeFileClearingReadOnly(platform::FileSystem& fs, const std::string& path);

// Leaves an empty folder at `path`: whatever is there is removed first (removeAll), then
// the folder is created with its parents. Reports nothing; leftovers that resist removal
// stay in the folder.
void initNewDir(platform::FileSystem& fs, const std::string& path);

// Copies the tree below `source` into `destination` (created with its parents; an
// existing folder is used as it is), entries in byte order of their names, leaving out
// the top-level folder named exactly `except` (empty: nothing left out). A file that
// can't be copied is logged as "复制文件出错:<sourcePath>" at error level. Strict: the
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
struct CopiedFile {
  uint64_t size = 0;
  uint32_t crc = 0;
};
struct BackupCopies {
  // By the path relative to the destination, '/' between names, as spelled on disk.
  std::unordered_map<std::string, CopiedFile> files;
};
Status CopyFolder(platform::FileSystem& fs, const std::string& source, const std::string& destination, bool strict,
                  const std::string& except, bool link = false, BackupCopies* copies = nullptr);

// True when the top-level folder `name` of `source` is the one CopyFolder leaves out for
// `except`: named exactly `except`, or another letter case of it that names the same folder
// (sameFile). An empty `except` leaves out nothing.
bool isExcepted(platform::FileSystem& fs, const std::string& source, const std::string& name,
                const std::string& except);

// Gives the file `source` the second name `destination` (a hard link; what is at `destination`
// goes first unless it already is that file); where that fails, or `source` is a symbolic link,
// CopyFile. With `copied`, a copy is made by CopyFileCounting (flushed with `durable`) and what
// it counted is put there; a link leaves it empty.
Status LinkOrCopyFile(platform::FileSystem& fs, const std::string& source, const std::string& destination,
                      std::optional<CopiedFile>* copied = nullptr, bool durable = false);

// Copies one file's content in 32 KiB blocks and carries its read-only attribute over.
// The destination is created when missing and emptied when present; an existing
// read-only, hidden or system destination is refused. A failure after the destination was
// created leaves it empty or partly written. With `durable`, the destination's content is
// flushed to the disk before the copy succeeds.
Status CopyFile(platform::FileSystem& fs, const std::string& source, const std::string& destination,
                bool durable = false);

// CopyFile through our own blocks, which also counts the size and CRC-32 of the bytes copied:
// what tells the copy's content later, at no cost but the copy.
Result<CopiedFile> CopyFileCounting(platform::FileSystem& fs, const std::string& source, const std::string& destination,
                                    bool durable);

}  // namespace ht::updater
