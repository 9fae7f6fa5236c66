// The stand-in's file operations on an entry of a folder: an open folder's descriptor and a
// name, or AT_FDCWD and a whole path. The file system's by-path calls and its removal walk both
// go through these, so both refuse, fail and word their failures alike.
#pragma once

#include <dirent.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/result.h"
#include "platform/fs.h"

namespace ht::platform {

// "op path: reason" for the system error `err` ("is a directory" for EISDIR).
Error sysError(const char* op, const std::string& path, int err);

// The path as the kernel gets it: '\' is a separator and each byte outside a valid UTF-8
// sequence is U+FFFD, as on Windows.
std::string osPath(const std::string& path);

// A path holding a zero byte would be cut short by the system; every operation refuses it.
bool hasNul(const std::string& path);

// The path a failure names: `folder`, or `folder` and `*name` joined by the system join. It is
// made only when a failure is reported.
struct ShownPath {
  const std::string& folder;
  const std::string* name = nullptr;
  std::string str() const;
};

// FileSystem::stat (lstat without `follow`), removeFile, removeDir and chmod of the entry
// `name` of the folder `dir`.
Result<FileInfo> statAt(int dir, const char* name, const ShownPath& shown, bool follow = true);
// With `ignoreReadOnly` a read-only file goes too (unlink needs no write permission on it).
Status removeFileAt(int dir, const char* name, const ShownPath& shown, bool ignoreReadOnly = false);
Status removeDirAt(int dir, const char* name, const ShownPath& shown);
Status chmodAt(int dir, const char* name, uint32_t mode, const ShownPath& shown);

// FileSystem::link: link(2), with the refusals that mean "no link here" as NotSupported.
Status linkPath(const std::string& existing, const std::string& newName);

// The rest of the listing of `dir` (no "." or ".."), in the system's order; `dir` is closed.
// Op "readdir" with `path`.
Result<std::vector<DirEntry>> readEntries(DIR* dir, const std::string& path);

}  // namespace ht::platform
