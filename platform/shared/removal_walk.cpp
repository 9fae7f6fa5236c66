// The removal walk by full paths, made of a file system's own calls.
#include "common/paths.h"
#include "common/walk_path.h"
#include "platform/fs.h"

namespace ht::platform {
namespace {

// Holds one current folder as a path: list, removeCurrent and chmodCurrent act on that path
// itself, the other operations on a name joined to it. Every call resolves a full path afresh, so
// each enter needs its leave before the walk goes on in the parent; otherwise the next removal
// would aim at the wrong folder.
class PathRemovalWalk final : public RemovalWalk {
 public:
  PathRemovalWalk(FileSystem& fs, const std::string& path) : fs_(fs), path_(path) {}

  Result<std::vector<DirEntry>> list() override { return fs_.readDir(path_.str()); }
  void enter(const std::string& name) override { path_.enter(name); }
  void leave() override { path_.leave(); }
  Status removeFile(const std::string& name) override { return fs_.removeFile(systemJoin(path_.str(), name)); }
  Status removeKeepingAttributes(const std::string& name) override {
    return fs_.removeKeepingAttributes(systemJoin(path_.str(), name));
  }
  Result<FileInfo> stat(const std::string& name) override { return fs_.stat(systemJoin(path_.str(), name)); }
  Status chmod(const std::string& name, uint32_t mode) override {
    return fs_.chmod(systemJoin(path_.str(), name), mode);
  }
  Status removeCurrent() override { return fs_.removeDir(path_.str()); }
  Status chmodCurrent(uint32_t mode) override { return fs_.chmod(path_.str(), mode); }

 private:
  // Borrowed, as walkForRemoval passes *this: the file system must outlive the walk.
  FileSystem& fs_;
  WalkPath path_;
};

}  // namespace

std::unique_ptr<RemovalWalk> FileSystem::walkForRemoval(const std::string& path) {
  return std::make_unique<PathRemovalWalk>(*this, path);
}

}  // namespace ht::platform
