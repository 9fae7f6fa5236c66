// A FileSystem wrapper for tests: it records every call and fails chosen ones. Calls pass
// through to the wrapped file system unless a rule fails them first, so the test sees the
// real effects of everything before the failure.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/fs.h"

namespace ht::test {

enum class FsOp {
  Stat,
  ReadDir,
  Mkdir,
  RemoveFile,
  RemoveDir,
  OpenRead,
  OpenWrite,
  OpenAppend,
  Chmod,
  Read,
  Write,
  SameFile,
  LStat,
  Rename,
  Sync,  // a file's, a folder's or a volume's flush
  Lock,
  FreeSpace,
  Link,
  RemoveKeepingAttributes,
  CreateNew,
  Truncate  // a file's, through its handle
};

// The operation word an injected failure's text starts with ("stat", "open", ...).
const char* opWord(FsOp op);

struct FsCall {
  FsOp op;
  std::string path;
};

class FaultyFileSystem final : public platform::FileSystem {
 public:
  explicit FaultyFileSystem(platform::FileSystem& inner) : inner_(inner) {}

  // Fails the nth call of `op` from now on (1 = the next one) with
  // "<op> <path>: injected failure"; the call does not reach the wrapped file system.
  void failNth(FsOp op, int n, ErrorKind kind = ErrorKind::Other);
  // Fails every call of `op` whose path is exactly `path`; with `times` > 0, only the next
  // `times` of them (a file that another program lets go of after a while).
  void failPath(FsOp op, std::string path, ErrorKind kind = ErrorKind::Other, int times = 0);
  // Fails every call of `op` on `path` for as long as `holds` says so (a program that holds the
  // file until some moment).
  void failWhile(FsOp op, std::string path, ErrorKind kind, std::function<bool()> holds);
  // From the nth call from now on (1 = the next one), every call fails and reaches nothing: the
  // process was killed there, as far as the file system can tell.
  void stopAt(int n) { stopCountdown_ = n; }
  bool stopped() const { return stopped_; }

  const std::vector<FsCall>& calls() const { return calls_; }
  // The paths of the recorded calls of `op`, in call order.
  std::vector<std::string> pathsOf(FsOp op) const;
  int count(FsOp op) const;
  void clearCalls() { calls_.clear(); }

  platform::PathRules pathRules() const override { return inner_.pathRules(); }
  Result<platform::FileInfo> stat(const std::string& path) override;
  Result<std::vector<platform::DirEntry>> readDir(const std::string& path) override;
  Status mkdir(const std::string& path, uint32_t perm) override;
  Status removeFile(const std::string& path) override;
  Status removeDir(const std::string& path) override;
  Result<std::unique_ptr<platform::File>> openRead(const std::string& path) override;
  Result<std::unique_ptr<platform::File>> openWrite(const std::string& path, uint32_t perm) override;
  Result<std::unique_ptr<platform::File>> openAppend(const std::string& path) override;
  Result<std::unique_ptr<platform::File>> createNew(const std::string& path, platform::NewFile kind) override;
  Status chmod(const std::string& path, uint32_t mode) override;
  Result<bool> sameFile(const std::string& a, const std::string& b) override;
  Result<platform::FileId> fileId(const std::string& path) override;
  Result<platform::VolumeInfo> volumeInfo(const std::string& path) override;
  Result<platform::FileInfo> lstat(const std::string& path) override;
  Status rename(const std::string& from, const std::string& to) override;
  // Recorded with the new name's path.
  Status link(const std::string& existing, const std::string& newName) override;
  Status removeKeepingAttributes(const std::string& path) override;
  Status syncFolder(const std::string& path) override;
  Status syncVolume(const std::string& path) override;
  bool syncsWholeVolume(const std::string& path) override { return inner_.syncsWholeVolume(path); }
  Result<std::unique_ptr<platform::FolderLock>> lockFolder(const std::string& path) override;
  Result<uint64_t> freeSpace(const std::string& path) override;

  // Used by the files this file system opens: records the call and says whether it fails.
  std::optional<Error> enter(FsOp op, const std::string& path);

 private:
  struct Rule {
    FsOp op;
    int countdown;     // > 0: fail when it reaches 0; 0: match by path
    std::string path;  // for path rules
    ErrorKind kind;
    int times = 0;                // path rules: > 0, how many more calls fail
    std::function<bool()> holds;  // path rules: fails only while this says so
  };
  Result<std::unique_ptr<platform::File>> wrap(Result<std::unique_ptr<platform::File>> file, const std::string& path);

  platform::FileSystem& inner_;
  std::vector<Rule> rules_;
  std::vector<FsCall> calls_;
  int stopCountdown_ = 0;
  bool stopped_ = false;
};

}  // namespace ht::test
