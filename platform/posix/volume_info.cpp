// The volume of a path natively: its device number (st_dev), its file system's UUID and whether
// its inode numbers last, told by the file system's type.
#include "volume_info.h"

#include <fcntl.h>
#include <sys/stat.h>
#ifdef __linux__
#include <sys/ioctl.h>
#include <sys/vfs.h>
#endif

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "fd.h"
#include "fs_at.h"

namespace ht::platform {
namespace {

#ifdef __linux__

// The generic UUID query of Linux 6.5 and later; older headers don't declare it, and older
// kernels answer ENOTTY.
struct FsUuid {
  uint8_t length;
  uint8_t uuid[16];
};
constexpr unsigned long kGetFsUuid = _IOR(0x15, 0, FsUuid);

// File systems whose inode numbers are kept on the disk (or, for tmpfs, for as long as its
// content lives): a rename and a remount keep them. FAT and exFAT (in the kernel or through
// FUSE), FUSE in general (numbers given out per mount, in lookup order, unless the file system
// brings its own), network file systems and anything not listed: no.
bool inodesLast(int64_t type) {
  switch (static_cast<uint32_t>(type)) {
    case 0xEF53u:      // ext2, ext3, ext4
    case 0x58465342u:  // xfs
    case 0x9123683Eu:  // btrfs
    case 0xF2F52010u:  // f2fs
    case 0x2FC12FC1u:  // zfs
    case 0xCA451A4Eu:  // bcachefs
    case 0x3153464Au:  // jfs
    case 0x52654973u:  // reiserfs
    case 0x01021994u:  // tmpfs
    case 0x858458F6u:  // ramfs
      return true;
    default:
      return false;
  }
}

// Types whose statfs fsid is made from the file system's UUID (for the others it comes from the
// device number, which says nothing across mounts).
bool fsidFromUuid(int64_t type) {
  return static_cast<uint32_t>(type) == 0xEF53u || static_cast<uint32_t>(type) == 0x9123683Eu;
}

std::string hexOf(const uint8_t* bytes, size_t n) {
  std::string out;
  char two[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(two, sizeof two, "%02x", bytes[i]);
    out += two;
  }
  return out;
}

bool allZero(const uint8_t* bytes, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

#endif

}  // namespace

Result<VolumeInfo> volumeInfoPath(const std::string& path) {
  if (hasNul(path)) return sysError("statfs", path, EINVAL);
  // Without waiting: the path only names the volume, whatever kind of entry it is.
  Fd fd(::open(osPath(path).c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return sysError("statfs", path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return sysError("statfs", path, errno);
  VolumeInfo info;
  info.number = static_cast<uint64_t>(st.st_dev);
#ifdef __linux__
  struct statfs fs {};
  if (::fstatfs(fd.get(), &fs) != 0) return sysError("statfs", path, errno);
  info.idsLast = inodesLast(static_cast<int64_t>(fs.f_type));
  FsUuid uuid{};
  if (::ioctl(fd.get(), kGetFsUuid, &uuid) == 0 && uuid.length > 0 && uuid.length <= sizeof uuid.uuid &&
      !allZero(uuid.uuid, uuid.length)) {
    info.identity = hexOf(uuid.uuid, uuid.length);
  } else if (fsidFromUuid(static_cast<int64_t>(fs.f_type))) {
    uint8_t fsid[sizeof fs.f_fsid];
    static_assert(sizeof fsid == 8);
    std::memcpy(fsid, &fs.f_fsid, sizeof fsid);
    if (!allZero(fsid, sizeof fsid)) info.identity = hexOf(fsid, sizeof fsid);
  }
#endif
  // Elsewhere nothing says whether the numbers last: they are taken not to.
  return info;
}

}  // namespace ht::platform
