/*
 * Answers stat and openRead from the `files` map and refuses the other operations defined here
 * with an error that names the path. openRead hands out a MemoryFile with its own copy of the
 * bytes, so an open file keeps its content when the map changes later. Whether the file can be
 * read is settled at the open too, not at each read.
 */
#include "read_only_memory_fs.h"

#include <algorithm>
#include <cstring>

namespace ht::test {
namespace {

// Kind Other, not NotFound, so a refused call can't pass for a missing file.
Error unsupported(const std::string& op, const std::string& path) {
  return pathError(op, path, "not supported by the test file system", ErrorKind::Other);
}

class MemoryFile : public platform::File {
 public:
  MemoryFile(std::string bytes, bool readable) : bytes_(std::move(bytes)), readable_(readable) {}
  Result<size_t> read(char* buf, size_t n) override {
    // The position moves only after a successful read, and readAt() never touches it, so the two
    // kinds of read can be mixed.
    auto got = readAt(buf, n, pos_);
    if (got) pos_ += *got;
    return got;
  }
  Result<size_t> readAt(char* buf, size_t n, uint64_t offset) override {
    if (!readable_) return Error("read: input/output error");
    // At or past the end is a read of zero bytes, not an error. The check also keeps the
    // subtraction below from wrapping: of 10 bytes, offset 8 with n = 4 gives 2, offset 10 gives
    // 0.
    if (offset >= bytes_.size()) return size_t{0};
    size_t count = std::min<size_t>(n, bytes_.size() - offset);
    std::memcpy(buf, bytes_.data() + offset, count);
    return count;
  }
  Status write(const char*, size_t) override { return Error("write: not open for writing"); }
  Status copyTo(platform::File& destination) override { return platform::copyByBlocks(*this, destination); }
  Result<uint64_t> size() override { return static_cast<uint64_t>(bytes_.size()); }
  void close() override {}

 private:
  std::string bytes_;
  bool readable_;
  uint64_t pos_ = 0;
};

}  // namespace

Result<platform::FileInfo> ReadOnlyMemoryFs::stat(const std::string& path) {
  auto f = files.find(path);
  if (f == files.end()) return pathError("stat", path, "no such file", ErrorKind::NotFound);
  return platform::FileInfo{0666, f->second.size()};
}

Result<std::vector<platform::DirEntry>> ReadOnlyMemoryFs::readDir(const std::string& path) {
  return unsupported("open", path);
}
Status ReadOnlyMemoryFs::mkdir(const std::string& path, uint32_t) { return unsupported("mkdir", path); }
Status ReadOnlyMemoryFs::removeFile(const std::string& path) { return unsupported("remove", path); }
Status ReadOnlyMemoryFs::removeDir(const std::string& path) { return unsupported("remove", path); }
Status ReadOnlyMemoryFs::link(const std::string&, const std::string& newName) { return unsupported("link", newName); }

Result<std::unique_ptr<platform::File>> ReadOnlyMemoryFs::openRead(const std::string& path) {
  // Recorded before the lookup, so a missing path is listed as well.
  opened.push_back(path);
  auto f = files.find(path);
  if (f == files.end()) return pathError("open", path, "no such file", ErrorKind::NotFound);
  return std::unique_ptr<platform::File>(new MemoryFile(f->second, unreadable.count(path) == 0));
}

Result<std::unique_ptr<platform::File>> ReadOnlyMemoryFs::openWrite(const std::string& path, uint32_t) {
  return unsupported("open", path);
}
Result<std::unique_ptr<platform::File>> ReadOnlyMemoryFs::openAppend(const std::string& path) {
  return unsupported("open", path);
}
Status ReadOnlyMemoryFs::chmod(const std::string& path, uint32_t) {
  return unsupported("chmod", path);
}

Result<bool> ReadOnlyMemoryFs::sameFile(const std::string& a, const std::string&) {
  return unsupported("stat", a);
}

}  // namespace ht::test
