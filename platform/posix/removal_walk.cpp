// The removal walk relative to open folders. By full paths every entry cost the kernel a
// lookup of each folder on the way from the root, twice (the read-only check and the
// deletion); relative to its open folder an entry costs the lookup of its own name. The outcome
// is that of the by-path calls: the same checks through the same functions (fs_at.h), and
// failures named by the full path, which is only made when there is one to report.
#include "removal_walk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "common/walk_path.h"
#include "fd.h"
#include "fs_at.h"

namespace ht::platform {
namespace {

// Folders are opened as folders and never through a link, so the walk can't leave the tree.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The most folders the walk holds open: the deepest ones. One closed for this is opened again
// when the walk comes back up to it, so a tree of any depth needs no more descriptors.
constexpr size_t kMaxOpen = 16;

// True when the by-path calls hand the kernel `name` as it is: checked byte by byte for the
// usual ASCII names without '\'.
bool keptByPath(const std::string& name) {
  for (const char c : name) {
    if (c == '\\' || static_cast<unsigned char>(c) >= 0x80) return osPath(name) == name;
  }
  return true;
}

class PosixRemovalWalk final : public RemovalWalk {
 public:
  PosixRemovalWalk(FileSystem& byPath, const std::string& path) : byPath_(byPath), start_(path), path_(path) {
    levels_.emplace_back();
    levels_.back().byPath = hasNul(path);
  }

  Result<std::vector<DirEntry>> list() override {
    const size_t i = levels_.size() - 1;
    if (levels_[i].byPath) return byPath_.readDir(path_.str());
    if (const int err = open(i); err != 0) return sysError("open", path_.str(), err);
    // The listing reads the folder opened once more (its own position, its own buffer, let go
    // at the end): the descriptor kept for the removals holds no listing buffer.
    const int copy = ::openat(levels_[i].fd.get(), ".", kFolderFlags);
    if (copy < 0) return sysError("open", path_.str(), errno);
    DIR* dir = ::fdopendir(copy);
    if (dir == nullptr) {
      const int err = errno;
      ::close(copy);
      return sysError("open", path_.str(), err);
    }
    return readEntries(dir, path_.str());
  }

  void enter(const std::string& name) override {
    const bool byPath = levels_.back().byPath || !keptByPath(name);
    path_.enter(name);
    levels_.emplace_back();
    levels_.back().name = name;
    levels_.back().byPath = byPath;
  }

  void leave() override {
    close(levels_.back());
    levels_.pop_back();
    path_.leave();
  }

  Status removeFile(const std::string& name) override {
    const ShownPath shown{path_.str(), &name};
    if (levels_.back().byPath || !keptByPath(name)) return byPath_.removeFile(shown.str());
    if (const int err = open(levels_.size() - 1); err != 0) return sysError("remove", shown.str(), err);
    return removeFileAt(levels_.back().fd.get(), name.c_str(), shown);
  }

  Status removeKeepingAttributes(const std::string& name) override {
    const ShownPath shown{path_.str(), &name};
    if (levels_.back().byPath || !keptByPath(name)) return byPath_.removeKeepingAttributes(shown.str());
    if (const int err = open(levels_.size() - 1); err != 0) return sysError("remove", shown.str(), err);
    return removeFileAt(levels_.back().fd.get(), name.c_str(), shown, true);
  }

  Result<FileInfo> stat(const std::string& name) override {
    const ShownPath shown{path_.str(), &name};
    if (levels_.back().byPath || !keptByPath(name)) return byPath_.stat(shown.str());
    if (const int err = open(levels_.size() - 1); err != 0) return sysError("stat", shown.str(), err);
    return statAt(levels_.back().fd.get(), name.c_str(), shown);
  }

  Status chmod(const std::string& name, uint32_t mode) override {
    const ShownPath shown{path_.str(), &name};
    if (levels_.back().byPath || !keptByPath(name)) return byPath_.chmod(shown.str(), mode);
    if (const int err = open(levels_.size() - 1); err != 0) return sysError("chmod", shown.str(), err);
    return chmodAt(levels_.back().fd.get(), name.c_str(), mode, shown);
  }

  // The current folder goes by name in its parent; the starting folder by its path.
  Status removeCurrent() override {
    const size_t i = levels_.size() - 1;
    if (i == 0 || levels_[i].byPath) return byPath_.removeDir(path_.str());
    if (const int err = open(i - 1); err != 0) return sysError("remove", path_.str(), err);
    return removeDirAt(levels_[i - 1].fd.get(), levels_[i].name.c_str(), ShownPath{path_.str()});
  }

  Status chmodCurrent(uint32_t mode) override {
    const size_t i = levels_.size() - 1;
    if (i == 0 || levels_[i].byPath) return byPath_.chmod(path_.str(), mode);
    if (const int err = open(i - 1); err != 0) return sysError("chmod", path_.str(), err);
    return chmodAt(levels_[i - 1].fd.get(), levels_[i].name.c_str(), mode, ShownPath{path_.str()});
  }

 private:
  struct Level {
    std::string name;     // in the parent folder; empty for the starting folder
    Fd fd;                // the folder, while it is open
    bool byPath = false;  // this folder and everything below it go by full path
    bool known = false;   // dev and ino are the folder's, taken when the limit closed it
    dev_t dev = 0;
    ino_t ino = 0;
  };

  // Has level i's folder open; 0, or the system's error. A folder closed for the limit is
  // opened through ".." of the folder below it when that is still the same folder; otherwise
  // (the tree moved meanwhile) it is opened by name from the nearest open folder above it, or
  // from the starting folder's path.
  int open(size_t i) {
    if (levels_[i].fd.valid()) return 0;
    if (reopenFromBelow(i)) return 0;
    size_t k = i;
    while (k > 0 && !levels_[k - 1].fd.valid()) --k;
    for (; k <= i; ++k) {
      const int fd = k == 0 ? ::open(osPath(start_).c_str(), kFolderFlags)
                            : ::openat(levels_[k - 1].fd.get(), levels_[k].name.c_str(), kFolderFlags);
      if (fd < 0) return errno;
      adopt(k, fd);
    }
    return 0;
  }

  bool reopenFromBelow(size_t i) {
    if (!levels_[i].known || i + 1 >= levels_.size() || !levels_[i + 1].fd.valid()) return false;
    Fd fd(::openat(levels_[i + 1].fd.get(), "..", kFolderFlags));
    struct stat st {};
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0) return false;
    if (st.st_dev != levels_[i].dev || st.st_ino != levels_[i].ino) return false;
    adopt(i, fd.release());
    return true;
  }

  // Gives level i its descriptor and, past the limit, closes the shallowest other open folder.
  void adopt(size_t i, int fd) {
    levels_[i].fd.reset(fd);
    ++open_;
    if (i < firstOpen_) firstOpen_ = i;
    if (open_ <= kMaxOpen) return;
    for (size_t k = firstOpen_; k < levels_.size(); ++k) {
      if (k == i || !levels_[k].fd.valid()) continue;
      struct stat st {};
      levels_[k].known = ::fstat(levels_[k].fd.get(), &st) == 0;
      levels_[k].dev = st.st_dev;
      levels_[k].ino = st.st_ino;
      close(levels_[k]);
      firstOpen_ = k + 1 < i ? k + 1 : i;
      return;
    }
  }

  void close(Level& level) {
    if (!level.fd.valid()) return;
    level.fd.reset(-1);
    --open_;
  }

  FileSystem& byPath_;
  const std::string start_;
  WalkPath path_;
  std::vector<Level> levels_;
  size_t open_ = 0;       // levels with their folder open
  size_t firstOpen_ = 0;  // no level above this one has its folder open
};

}  // namespace

std::unique_ptr<RemovalWalk> openRemovalWalk(FileSystem& byPath, const std::string& path) {
  return std::make_unique<PosixRemovalWalk>(byPath, path);
}

}  // namespace ht::platform
