// The POSIX stand-in for the Windows file system. It keeps the Windows view of files: the
// read-only attribute is a missing owner-write bit, modes read as 0666/0444 and Dir|0777 /
// Dir|0555, and what Windows refuses because of the read-only attribute is refused here
// too, also for root (which the kernel would let through). Both '/' and '\' separate path
// elements, as on Windows, so paths made by the system join work here as well.
#include "platform/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "fd.h"
#include "fs_at.h"
#include "fs_durability.h"
#include "mapped_file.h"
#include "removal_walk.h"
#include "volume_info.h"

namespace ht::platform {
namespace {

constexpr const char* kIsDirectory = "is a directory";

// Opened with O_NONBLOCK so that nothing waits; a regular file is then read and written the
// usual way, waiting for the disk.
int clearNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return errno;
  return 0;
}

class PosixFile final : public File {
 public:
  PosixFile(int fd, std::string path, bool isDir) : fd_(fd), path_(std::move(path)), isDir_(isDir) {}
  ~PosixFile() override { close(); }

  Result<size_t> read(char* buf, size_t n) override {
    if (isDir_) return pathError("read", path_, kIsDirectory, ErrorKind::IsDirectory);
    for (;;) {
      const ssize_t got = ::read(fd_, buf, n);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno != EINTR) return sysError("read", path_, errno);
    }
  }

  Result<size_t> readAt(char* buf, size_t n, uint64_t offset) override {
    if (isDir_) return pathError("read", path_, kIsDirectory, ErrorKind::IsDirectory);
    size_t done = 0;
    while (done < n) {
      const ssize_t got = ::pread(fd_, buf + done, n - done, static_cast<off_t>(offset + done));
      if (got < 0) {
        if (errno == EINTR) continue;
        return sysError("read", path_, errno);
      }
      if (got == 0) break;
      done += static_cast<size_t>(got);
    }
    return done;
  }

  Status write(const char* buf, size_t n) override {
    while (n > 0) {
      const ssize_t put = ::write(fd_, buf, n);
      if (put < 0) {
        if (errno == EINTR) continue;
        return sysError("write", path_, errno);
      }
      buf += put;
      n -= static_cast<size_t>(put);
    }
    return Status::ok();
  }

  // In the kernel where it can (Linux: copy_file_range, no pass through our memory); when it
  // refuses (another file system, a kind of file it does not copy, an older kernel) or fails,
  // or when nothing came (some files read as empty to it), the block loop goes on from where
  // it stopped and gives its outcome: the same bytes, and a failure as read() and write() say it.
  Status copyTo(File& destination) override {
    if (isDir_) return pathError("read", path_, kIsDirectory, ErrorKind::IsDirectory);
#ifdef __linux__
    auto* to = dynamic_cast<PosixFile*>(&destination);
    if (to != nullptr && fd_ >= 0 && to->fd_ >= 0) {
      constexpr size_t kChunk = size_t{1} << 30;
      bool copied = false;
      for (;;) {
        const ssize_t n = ::copy_file_range(fd_, nullptr, to->fd_, nullptr, kChunk, 0);
        if (n > 0) {
          copied = true;
          continue;
        }
        if (n == 0 && copied) return Status::ok();
        if (n < 0 && errno == EINTR) continue;
        break;
      }
    }
#endif
    return copyByBlocks(*this, destination);
  }

#ifdef __linux__
  void startWriteback() override {
    if (fd_ >= 0 && !isDir_) (void)::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
  }
#endif

  Result<uint64_t> size() override {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return sysError("stat", path_, errno);
    return static_cast<uint64_t>(st.st_size);
  }

  Status sync() override {
    if (::fsync(fd_) != 0) return sysError("sync", path_, errno);
    return Status::ok();
  }

  Status truncate(uint64_t size) override {
    if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) return sysError("truncate", path_, errno);
    return Status::ok();
  }

  void close() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  std::string path_;
  bool isDir_;
};

Result<std::unique_ptr<File>> wrap(int fd, const std::string& path, bool isDir = false) {
  return std::unique_ptr<File>(std::make_unique<PosixFile>(fd, path, isDir));
}

// Opens for writing with Windows' refusal of read-only files: a new file is created with
// O_EXCL (and may be read-only from birth); an existing one is opened without creating and
// refused when it lacks owner-write, before anything is truncated.
// An existing entry that is not a regular file is refused (see notRegularFile).
Result<int> openWritable(const std::string& path, int flags, mode_t createMode, bool truncate) {
  const std::string os = osPath(path);
  for (int attempt = 0; attempt < 8; ++attempt) {
    int fd = ::open(os.c_str(), flags | O_CREAT | O_EXCL | O_CLOEXEC, createMode);
    if (fd >= 0) return fd;
    if (errno != EEXIST) return sysError("open", path, errno);
    if (isOtherKind(os)) return notRegularFile(path);
    Fd existing(::open(os.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!existing.valid()) {
      if (errno == ENOENT) continue;  // removed in between: create it after all
      return sysError("open", path, errno);
    }
    struct stat st {};
    if (::fstat(existing.get(), &st) != 0) return sysError("open", path, errno);
    if (!S_ISREG(st.st_mode)) return notRegularFile(path);  // replaced in between
    if ((st.st_mode & S_IWUSR) == 0) return sysError("open", path, EACCES);
    if (const int err = clearNonBlocking(existing.get()); err != 0) return sysError("open", path, err);
    if (truncate && ::ftruncate(existing.get(), 0) != 0) return sysError("open", path, errno);
    return existing.release();
  }
  return sysError("open", path, EAGAIN);
}

class PosixFileSystem final : public FileSystem {
 public:
  PathRules pathRules() const override { return PathRules::Posix; }
  bool allowsThreads() const override { return true; }
  Result<FileInfo> stat(const std::string& path) override {
    if (hasNul(path)) return sysError("stat", path, EINVAL);
    return statAt(AT_FDCWD, osPath(path).c_str(), ShownPath{path});
  }

  Result<std::vector<DirEntry>> readDir(const std::string& path) override {
    if (hasNul(path)) return sysError("open", path, EINVAL);
    DIR* dir = ::opendir(osPath(path).c_str());
    if (dir == nullptr) return sysError("open", path, errno);
    return readEntries(dir, path);
  }

  Status mkdir(const std::string& path, uint32_t) override {
    // As on Windows, a new folder gets the default permissions whatever mode is asked for.
    if (hasNul(path)) return sysError("mkdir", path, EINVAL);
    if (::mkdir(osPath(path).c_str(), 0777) != 0) return sysError("mkdir", path, errno);
    return Status::ok();
  }

  Status removeFile(const std::string& path) override {
    if (hasNul(path)) return sysError("remove", path, EINVAL);
    return removeFileAt(AT_FDCWD, osPath(path).c_str(), ShownPath{path});
  }

  Status removeKeepingAttributes(const std::string& path) override {
    if (hasNul(path)) return sysError("remove", path, EINVAL);
    return removeFileAt(AT_FDCWD, osPath(path).c_str(), ShownPath{path}, true);
  }

  Status link(const std::string& existing, const std::string& newName) override { return linkPath(existing, newName); }

  Status removeDir(const std::string& path) override {
    if (hasNul(path)) return sysError("remove", path, EINVAL);
    return removeDirAt(AT_FDCWD, osPath(path).c_str(), ShownPath{path});
  }

  Result<std::unique_ptr<File>> openRead(const std::string& path) override {
    struct stat st {};
    auto fd = openReadable(path, st);
    if (!fd) return fd.error();
    if (const int err = clearNonBlocking(fd->get()); err != 0) return sysError("open", path, err);
    return wrap(fd->release(), path, S_ISDIR(st.st_mode));
  }

  Result<std::unique_ptr<File>> openWrite(const std::string& path, uint32_t perm) override {
    if (hasNul(path)) return sysError("open", path, EINVAL);
    const mode_t createMode = (perm & mode::OwnerWrite) != 0 ? 0666 : 0444;
    auto fd = openWritable(path, O_RDWR, createMode, true);
    if (!fd) return fd.error();
    return wrap(*fd, path);
  }

  Result<std::unique_ptr<MappedRead>> mapForReading(const std::string& path) override {
    return mapPathForReading(path);
  }

  Result<std::unique_ptr<MappedWrite>> createMapped(const std::string& path, uint64_t size, uint32_t perm) override {
    if (hasNul(path)) return sysError("open", path, EINVAL);
    const mode_t createMode = (perm & mode::OwnerWrite) != 0 ? 0666 : 0444;
    auto fd = openWritable(path, O_RDWR, createMode, true);
    if (!fd) return fd.error();
    return mapForWriting(Fd(*fd), path, size);
  }

  Result<std::unique_ptr<File>> createNew(const std::string& path, NewFile kind) override {
    if (hasNul(path)) return sysError("open", path, EINVAL);
    const mode_t createMode = kind == NewFile::Shared ? 0666 : 0600;
    const int fd =
        ::open(osPath(path).c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, createMode);
    if (fd < 0) return sysError("open", path, errno);
    return wrap(fd, path);
  }

  Result<std::unique_ptr<File>> openAppend(const std::string& path) override {
    if (hasNul(path)) return sysError("open", path, EINVAL);
    auto fd = openWritable(path, O_WRONLY | O_APPEND, 0666, false);
    if (!fd) return fd.error();
    return wrap(*fd, path);
  }

  Status chmod(const std::string& path, uint32_t newMode) override {
    if (hasNul(path)) return sysError("chmod", path, EINVAL);
    return chmodAt(AT_FDCWD, osPath(path).c_str(), newMode, ShownPath{path});
  }

  Result<bool> sameFile(const std::string& a, const std::string& b) override {
    struct stat sa {};
    struct stat sb {};
    if (hasNul(a)) return sysError("stat", a, EINVAL);
    if (hasNul(b)) return sysError("stat", b, EINVAL);
    if (::stat(osPath(a).c_str(), &sa) != 0) return sysError("stat", a, errno);
    if (::stat(osPath(b).c_str(), &sb) != 0) return sysError("stat", b, errno);
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  }

  Result<FileId> fileId(const std::string& path) override {
    struct stat st {};
    if (hasNul(path)) return sysError("stat", path, EINVAL);
    if (::stat(osPath(path).c_str(), &st) != 0) return sysError("stat", path, errno);
    return FileId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  }

  Result<VolumeInfo> volumeInfo(const std::string& path) override { return volumeInfoPath(path); }

  std::unique_ptr<RemovalWalk> walkForRemoval(const std::string& path) override { return openRemovalWalk(*this, path); }

  Result<FileInfo> lstat(const std::string& path) override {
    if (hasNul(path)) return sysError("stat", path, EINVAL);
    return statAt(AT_FDCWD, osPath(path).c_str(), ShownPath{path}, false);
  }

  Status rename(const std::string& from, const std::string& to) override { return renamePath(from, to); }
  Status syncFolder(const std::string& path) override { return syncFolderPath(path); }
  Status syncVolume(const std::string& path) override { return syncVolumePath(path); }
  bool syncsWholeVolume(const std::string& path) override { return syncsWholeVolumePath(path); }
  Result<std::unique_ptr<FolderLock>> lockFolder(const std::string& path) override { return lockFolderPath(path); }
  Result<uint64_t> freeSpace(const std::string& path) override { return freeSpacePath(path); }
};

}  // namespace

FileSystem& realFileSystem() {
  static PosixFileSystem instance;
  return instance;
}

}  // namespace ht::platform
