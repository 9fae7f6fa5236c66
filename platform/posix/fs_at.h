// The stand-in's file operations on an entry of a folder: an open folder's descriptor and a
// name, or AT_FDCWD and a whole path. The file system's by-path calls and its removal walk both
// go through these, so both refuse, fail and word their failures alike.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/result.h"
#include "fd.h"
#include "platform/fs.h"

namespace ht::platform {

// "op path: reason" for the system error `err` ("is a directory" for EISDIR).
Error sysError(const char* op, const std::string& path, int err);

// The path as the kernel gets it: '\' is a separator and each byte outside a valid UTF-8
// sequence is U+FFFD, as on Windows.
std::string osPath(const std::string& path);

// A path holding a zero byte would be cut short by the system; every operation refuses it.
bool hasNul(const std::string& path);

// A FIFO, a socket or a device node is no file to copy, write or map: opening one may wait (a
// FIFO for its other end, a terminal for a carrier) or act (a tape rewinds), so it is refused
// without waiting: "open <path>: not a regular file". Windows folders hold no such entries.
Error notRegularFile(const std::string& path);
// True when `path` names something that exists and is neither a file nor a folder; checked
// before opening, so such an entry is never opened at all.
bool isOtherKind(const std::string& osPathText);
// Opens the file or folder `path` for reading, with the refusals of FileSystem::openRead (op
// "open"), O_NONBLOCK still set so that nothing waited; `st` gets what fstat says of it.
Result<Fd> openReadable(const std::string& path, struct stat& st);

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
