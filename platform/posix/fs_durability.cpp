#include "fs_durability.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#ifdef __linux__
#include <sys/vfs.h>
#endif
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "fd.h"
#include "fs_at.h"

namespace ht::platform {
namespace {

// The lock lives in the open file description: closing the descriptor (or the process's end)
// lets it go. The descriptor is close-on-exec, so a started program never holds it.
class PosixFolderLock final : public FolderLock {
 public:
  explicit PosixFolderLock(Fd fd) : fd_(std::move(fd)) {}

 private:
  Fd fd_;
};

bool sameEntryTarget(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

Status renamePath(const std::string& from, const std::string& to) {
  if (hasNul(from) || hasNul(to)) return sysError("rename", from, EINVAL);
  const std::string source = osPath(from);
  const std::string target = osPath(to);
  struct stat src {};
  if (::lstat(source.c_str(), &src) != 0) return sysError("rename", from, errno);
  struct stat dst {};
  if (::lstat(target.c_str(), &dst) == 0 && !sameEntryTarget(src, dst)) {
    // Windows replaces neither a folder (the kernel would take an empty one) nor a read-only
    // file (which the kernel replaces for anyone who may write the folder): both are refused
    // as access denied, as Windows words it.
    if (S_ISDIR(dst.st_mode)) return sysError("rename", from, EACCES);
    if (S_ISREG(dst.st_mode) && (dst.st_mode & S_IWUSR) == 0) return sysError("rename", from, EACCES);
  }
  if (::rename(source.c_str(), target.c_str()) != 0) return sysError("rename", from, errno);
  return Status::ok();
}

Status syncFolderPath(const std::string& path) {
  if (hasNul(path)) return sysError("sync", path, EINVAL);
  Fd fd(::open(osPath(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return sysError("sync", path, errno);
  // Some file systems can't flush a folder and say so with EINVAL: there is nothing more to do.
  if (::fsync(fd.get()) != 0 && errno != EINVAL) return sysError("sync", path, errno);
  return Status::ok();
}

Status syncVolumePath(const std::string& path) {
  if (hasNul(path)) return sysError("sync", path, EINVAL);
  // Without waiting: the path only names the volume, whatever kind of entry it is.
  Fd fd(::open(osPath(path).c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return sysError("sync", path, errno);
#ifdef __linux__
  if (::syncfs(fd.get()) != 0) return sysError("sync", path, errno);
#else
  ::sync();
#endif
  return Status::ok();
}

bool syncsWholeVolumePath(const std::string& path) {
#ifdef __linux__
  if (hasNul(path)) return false;
  // syncfs on a FUSE file system writes the kernel's pages back to its daemon but asks the
  // daemon for nothing (only virtiofs takes a sync of the whole file system): each file's fsync
  // is what reaches its disk there.
  struct statfs st {};
  if (::statfs(osPath(path).c_str(), &st) == 0 && static_cast<uint32_t>(st.f_type) == 0x65735546u) return false;
  return true;
#else
  // sync() starts the writeback everywhere but need not wait for it.
  (void)path;
  return false;
#endif
}

Result<std::unique_ptr<FolderLock>> lockFolderPath(const std::string& path) {
  if (hasNul(path)) return sysError("lock", path, EINVAL);
  Fd fd(::open(osPath(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return sysError("lock", path, errno);
  // flock belongs to the open file description, so a second open of the folder, in this
  // process or another, meets the lock, whatever spelling of the folder it used.
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EWOULDBLOCK) return pathError("lock", path, std::strerror(err), ErrorKind::Busy);
    return sysError("lock", path, err);
  }
  return std::unique_ptr<FolderLock>(std::make_unique<PosixFolderLock>(std::move(fd)));
}

Result<uint64_t> freeSpacePath(const std::string& path) {
  if (hasNul(path)) return sysError("statfs", path, EINVAL);
  struct statvfs st {};
  if (::statvfs(osPath(path).c_str(), &st) != 0) return sysError("statfs", path, errno);
  return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
}

}  // namespace ht::platform
