// Mapped files of the stand-in. The descriptor of a file mapped for reading is closed once it
// is mapped (the mapping keeps the file); one mapped for writing stays open for fsync.
#include "mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>
#include <limits>

#include "fs_at.h"

namespace ht::platform {
namespace {

class PosixMappedRead final : public MappedRead {
 public:
  PosixMappedRead(void* data, size_t size) : data_(data), size_(size) {}
  ~PosixMappedRead() override {
    if (data_ != nullptr) ::munmap(data_, size_);
  }
  PosixMappedRead(const PosixMappedRead&) = delete;
  PosixMappedRead& operator=(const PosixMappedRead&) = delete;
  const char* data() const override { return static_cast<const char*>(data_); }
  size_t size() const override { return size_; }

 private:
  void* data_;
  size_t size_;
};

class PosixMappedWrite final : public MappedWrite {
 public:
  PosixMappedWrite(Fd fd, std::string path, void* data, size_t size)
      : fd_(std::move(fd)), path_(std::move(path)), data_(data), size_(size) {}
  ~PosixMappedWrite() override { close(); }
  PosixMappedWrite(const PosixMappedWrite&) = delete;
  PosixMappedWrite& operator=(const PosixMappedWrite&) = delete;
  char* data() override { return static_cast<char*>(data_); }
  size_t size() const override { return size_; }

  Status flush() override {
    if (!fd_.valid()) return sysError("sync", path_, EBADF);
    if (data_ != nullptr && ::msync(data_, size_, MS_SYNC) != 0) return sysError("sync", path_, errno);
    if (::fsync(fd_.get()) != 0) return sysError("sync", path_, errno);
    return Status::ok();
  }

  void close() override {
    if (data_ != nullptr) ::munmap(data_, size_);
    data_ = nullptr;
    fd_.reset(-1);
  }

 private:
  Fd fd_;
  std::string path_;
  void* data_;
  size_t size_;
};

bool fitsInMemory(uint64_t size) {
  return size <= static_cast<uint64_t>(std::numeric_limits<ptrdiff_t>::max());
}

// The blocks are taken now where the file system can, so that a full disk is this error and
// not a SIGBUS when a page is first written. Where it can't (EOPNOTSUPP: glibc's emulation
// gives up on some files), the size alone is set and the file stays sparse.
int allocate(int fd, uint64_t size) {
  if (size == 0) return 0;  // emptied at the open; posix_fallocate refuses a length of 0
  const int err = ::posix_fallocate(fd, 0, static_cast<off_t>(size));
  if (err != EOPNOTSUPP) return err;
  return ::ftruncate(fd, static_cast<off_t>(size)) == 0 ? 0 : errno;
}

}  // namespace

Result<std::unique_ptr<MappedRead>> mapPathForReading(const std::string& path) {
  struct stat st {};
  auto fd = openReadable(path, st);
  if (!fd) return fd.error();
  if (S_ISDIR(st.st_mode)) return sysError("open", path, EISDIR);
  const auto size = static_cast<uint64_t>(st.st_size);
  if (!fitsInMemory(size)) return sysError("map", path, EFBIG);
  if (size == 0) return std::unique_ptr<MappedRead>(std::make_unique<PosixMappedRead>(nullptr, 0));
  void* data = ::mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_SHARED, fd->get(), 0);
  if (data == MAP_FAILED) return sysError("map", path, errno);
  return std::unique_ptr<MappedRead>(std::make_unique<PosixMappedRead>(data, static_cast<size_t>(size)));
}

Result<std::unique_ptr<MappedWrite>> mapForWriting(Fd fd, const std::string& path, uint64_t size) {
  if (!fitsInMemory(size)) return sysError("write", path, EFBIG);
  if (const int err = allocate(fd.get(), size); err != 0) {
    (void)::ftruncate(fd.get(), 0);  // what was taken goes back to a disk that may be full
    return sysError("write", path, err);
  }
  void* data = nullptr;
  if (size > 0) {
    data = ::mmap(nullptr, static_cast<size_t>(size), PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    if (data == MAP_FAILED) {
      const int err = errno;
      (void)::ftruncate(fd.get(), 0);
      return sysError("map", path, err);
    }
  }
  return std::unique_ptr<MappedWrite>(
      std::make_unique<PosixMappedWrite>(std::move(fd), path, data, static_cast<size_t>(size)));
}

}  // namespace ht::platform
