// The read-only attribute is a missing owner-write bit; what Windows refuses because of it is
// refused here before the system is asked, also for root (which the kernel would let through).
#include "fs_at.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/paths.h"
#include "common/utf.h"

namespace ht::platform {
namespace {

constexpr const char* kIsDirectory = "is a directory";

ErrorKind kindOf(int err) {
  switch (err) {
    case ENOENT:
      return ErrorKind::NotFound;
    case EACCES:
    case EPERM:
    case EROFS:
      return ErrorKind::AccessDenied;
    case EISDIR:
      return ErrorKind::IsDirectory;
    case ENOTDIR:
      return ErrorKind::NotDirectory;
    case EEXIST:
      return ErrorKind::Exists;
    case ENOTEMPTY:
      return ErrorKind::NotEmpty;
    case ENOSPC:
    case EDQUOT:
      return ErrorKind::NoSpace;
    case ETXTBSY:
    case EBUSY:
      return ErrorKind::Busy;
    case ENAMETOOLONG:
    case EINVAL:
      return ErrorKind::InvalidPath;
    default:
      return ErrorKind::Other;
  }
}

uint32_t windowsMode(const struct stat& st) {
  const bool readOnly = (st.st_mode & S_IWUSR) == 0;
  if (S_ISDIR(st.st_mode)) return mode::Dir | (readOnly ? 0555u : 0777u);
  return readOnly ? 0444u : 0666u;
}

bool isFileOrFolder(const struct stat& st) {
  return S_ISREG(st.st_mode) || S_ISDIR(st.st_mode);
}

}  // namespace

Error notRegularFile(const std::string& path) {
  return pathError("open", path, "not a regular file", ErrorKind::Other);
}

bool isOtherKind(const std::string& osPathText) {
  struct stat st {};
  return ::stat(osPathText.c_str(), &st) == 0 && !isFileOrFolder(st);
}

Result<Fd> openReadable(const std::string& path, struct stat& st) {
  if (hasNul(path)) return sysError("open", path, EINVAL);
  const std::string os = osPath(path);
  if (isOtherKind(os)) return notRegularFile(path);
  Fd fd(::open(os.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return sysError("open", path, errno);
  if (::fstat(fd.get(), &st) != 0) return sysError("open", path, errno);
  if (!isFileOrFolder(st)) return notRegularFile(path);  // replaced in between
  return fd;
}

Error sysError(const char* op, const std::string& path, int err) {
  if (err == EISDIR) return pathError(op, path, kIsDirectory, ErrorKind::IsDirectory);
  return pathError(op, path, std::strerror(err), kindOf(err));
}

std::string osPath(const std::string& path) {
  std::string out = sanitizeUtf8(path);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

bool hasNul(const std::string& path) {
  return path.find('\0') != std::string::npos;
}

std::string ShownPath::str() const {
  return name == nullptr ? folder : systemJoin(folder, *name);
}

Result<FileInfo> statAt(int dir, const char* name, const ShownPath& shown, bool follow) {
  struct stat st {};
  if (::fstatat(dir, name, &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
    const int err = errno;
    return sysError("stat", shown.str(), err);
  }
  FileInfo info;
  if (S_ISLNK(st.st_mode)) {
    // A link's own permissions mean nothing (always 0777): it reads as a writable file does,
    // and with no size, as a link does on Windows.
    info.mode = mode::Symlink | 0666u;
    return info;
  }
  info.mode = windowsMode(st);
  info.size = S_ISDIR(st.st_mode) ? 0 : static_cast<uint64_t>(st.st_size);
  return info;
}

Status removeFileAt(int dir, const char* name, const ShownPath& shown, bool ignoreReadOnly) {
  struct stat st {};
  if (!ignoreReadOnly && ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
      (st.st_mode & S_IWUSR) == 0) {
    return sysError("remove", shown.str(), EACCES);  // Windows refuses to delete a read-only file
  }
  if (::unlinkat(dir, name, 0) != 0) {
    const int err = errno;
    return sysError("remove", shown.str(), err);
  }
  return Status::ok();
}

Status linkPath(const std::string& existing, const std::string& newName) {
  if (hasNul(existing) || hasNul(newName)) return sysError("link", newName, EINVAL);
  if (::link(osPath(existing).c_str(), osPath(newName).c_str()) == 0) return Status::ok();
  const int err = errno;
  switch (err) {
    case EXDEV:   // another volume
    case EPERM:   // a file system without hard links
    case ENOSYS:  // a FUSE file system without them
    case EOPNOTSUPP:
    case EMLINK:  // the file has all the links it may have
      return pathError("link", newName, std::strerror(err), ErrorKind::NotSupported);
    default:
      return sysError("link", newName, err);
  }
}

Status removeDirAt(int dir, const char* name, const ShownPath& shown) {
  struct stat st {};
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & S_IWUSR) == 0) {
    return sysError("remove", shown.str(), EACCES);  // Windows refuses to remove a read-only folder
  }
  if (::unlinkat(dir, name, AT_REMOVEDIR) != 0) {
    const int err = errno;
    return sysError("remove", shown.str(), err == EEXIST ? ENOTEMPTY : err);
  }
  return Status::ok();
}

Status chmodAt(int dir, const char* name, uint32_t newMode, const ShownPath& shown) {
  struct stat st {};
  if (::fstatat(dir, name, &st, 0) != 0) {
    const int err = errno;
    return sysError("chmod", shown.str(), err);
  }
  mode_t m = st.st_mode & 07777;
  m = (newMode & mode::OwnerWrite) != 0 ? (m | S_IWUSR) : (m & ~mode_t{0222});
  if (m == (st.st_mode & 07777)) return Status::ok();  // nothing to change: spare the call
  if (::fchmodat(dir, name, m, 0) != 0) {
    const int err = errno;
    return sysError("chmod", shown.str(), err);
  }
  return Status::ok();
}

Result<std::vector<DirEntry>> readEntries(DIR* dir, const std::string& path) {
  std::vector<DirEntry> out;
  for (;;) {
    errno = 0;
    const dirent* d = ::readdir(dir);
    if (d == nullptr) {
      const int err = errno;
      ::closedir(dir);
      if (err != 0) return sysError("readdir", path, err);
      return out;
    }
    const std::string name = d->d_name;
    if (name == "." || name == "..") continue;
    bool isDir = d->d_type == DT_DIR;
    if (d->d_type == DT_UNKNOWN) {
      // Some file systems leave the type out; ask without following links.
      struct stat st {};
      isDir = ::fstatat(::dirfd(dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    out.push_back({name, isDir});
  }
}

}  // namespace ht::platform
