/*
 * Puts a layer over another file system that records calls and can fail them before they get
 * there. A guarded operation first calls enter, which notes the call, applies the simulated stop
 * and then the rules; the inner file system is asked only when enter returns no error. Opened
 * files are wrapped so that their reads, writes, truncations and syncs go through the same enter,
 * which lets one rule count across files. fileId, volumeInfo and a file's size, startWriteback and
 * close pass straight through, unrecorded and still working after a stop.
 */
#include "faulty_fs.h"

#include <optional>

namespace ht::test {
namespace {

// Owns the inner file and reports to the file system that opened it, which must outlive it. path_
// stays the name used at opening, so after a rename the rules still have to name the old path.
class FaultyFile final : public platform::File {
 public:
  FaultyFile(FaultyFileSystem& fs, std::unique_ptr<platform::File> inner, std::string path)
      : fs_(fs), inner_(std::move(inner)), path_(std::move(path)) {}

  Result<size_t> read(char* buf, size_t n) override {
    if (auto e = fs_.enter(FsOp::Read, path_)) return *e;
    return inner_->read(buf, n);
  }
  // Counts as FsOp::Read like read(), so an nth-read rule counts both kinds together.
  Result<size_t> readAt(char* buf, size_t n, uint64_t offset) override {
    if (auto e = fs_.enter(FsOp::Read, path_)) return *e;
    return inner_->readAt(buf, n, offset);
  }
  Status write(const char* buf, size_t n) override {
    // A failure here means that no byte of this block reaches the inner file, while earlier blocks
    // stay written.
    if (auto e = fs_.enter(FsOp::Write, path_)) return *e;
    return inner_->write(buf, n);
  }
  // Block by block through read() and write() above, so each block can be failed as a read of
  // this file or a write of the destination.
  Status copyTo(platform::File& destination) override { return platform::copyByBlocks(*this, destination); }
  Result<uint64_t> size() override { return inner_->size(); }
  void startWriteback() override { inner_->startWriteback(); }
  Status truncate(uint64_t size) override {
    if (auto e = fs_.enter(FsOp::Truncate, path_)) return *e;
    return inner_->truncate(size);
  }
  Status sync() override {
    if (auto e = fs_.enter(FsOp::Sync, path_)) return *e;
    return inner_->sync();
  }
  // Not guarded, so the inner handle can be released even after the simulated stop.
  void close() override { inner_->close(); }

 private:
  FaultyFileSystem& fs_;
  std::unique_ptr<platform::File> inner_;
  std::string path_;
};

}  // namespace

// Gives the word used in error texts. Several operations share one, such as "open" for ReadDir and
// CreateNew, so a test that must tell them apart should look at the recorded calls instead.
const char* opWord(FsOp op) {
  switch (op) {
    case FsOp::Stat:
      return "stat";
    case FsOp::ReadDir:
      return "open";
    case FsOp::Mkdir:
      return "mkdir";
    case FsOp::RemoveFile:
    case FsOp::RemoveDir:
      return "remove";
    case FsOp::OpenRead:
    case FsOp::OpenWrite:
    case FsOp::OpenAppend:
      return "open";
    case FsOp::Chmod:
      return "chmod";
    case FsOp::Read:
      return "read";
    case FsOp::Write:
      return "write";
    case FsOp::SameFile:
    case FsOp::LStat:
      return "stat";
    case FsOp::Rename:
      return "rename";
    case FsOp::Sync:
      return "sync";
    case FsOp::Lock:
      return "lock";
    case FsOp::FreeSpace:
      return "statfs";
    case FsOp::Link:
      return "link";
    case FsOp::RemoveKeepingAttributes:
      return "remove";
    case FsOp::CreateNew:
      return "open";
    case FsOp::Truncate:
      return "truncate";
  }
  // Reached only by a value that no case names. Without a default label, compilers can warn when a
  // new operation is missing above.
  return "?";
}

// Counts calls of op on whatever path, starting when the rule is added, and fails the nth one
// only.
void FaultyFileSystem::failNth(FsOp op, int n, ErrorKind kind) {
  rules_.push_back({op, n, {}, kind, 0, {}});
}

// The zero countdown makes enter match by path, compared as exact text. times = 0 fails every
// matching call; a positive number fails that many and then lets the rest through.
void FaultyFileSystem::failPath(FsOp op, std::string path, ErrorKind kind, int times) {
  rules_.push_back({op, 0, std::move(path), kind, times, {}});
}

// holds is asked anew at each matching call, so the failure can come and go with the state of the
// test.
void FaultyFileSystem::failWhile(FsOp op, std::string path, ErrorKind kind, std::function<bool()> holds) {
  rules_.push_back({op, 0, std::move(path), kind, 0, std::move(holds)});
}

// Lists paths in call order, failed calls included, because enter records a call before it
// decides.
std::vector<std::string> FaultyFileSystem::pathsOf(FsOp op) const {
  std::vector<std::string> out;
  for (const auto& c : calls_) {
    if (c.op == op) out.push_back(c.path);
  }
  return out;
}

int FaultyFileSystem::count(FsOp op) const {
  return static_cast<int>(pathsOf(op).size());
}

// The gate for all guarded operations: returns the error to report, or nothing when the call may
// go on.
std::optional<Error> FaultyFileSystem::enter(FsOp op, const std::string& path) {
  calls_.push_back({op, path});
  // The call that brings the countdown to zero is itself refused. From 2, the first call passes
  // and the second stops the process; a countdown of zero stops nothing.
  if (stopCountdown_ > 0 && --stopCountdown_ == 0) stopped_ = true;
  // Returns before the rules are looked at, so their counts stand still after the stop.
  if (stopped_) return pathError(opWord(op), path, "the process was stopped", ErrorKind::Other);
  std::optional<Error> failure;
  // Goes through all rules even after one has fired, so that each countdown sees every call of its
  // operation. When several fire at once, the first added decides the error kind.
  for (auto& r : rules_) {
    if (r.op != op) continue;
    bool fires = false;
    if (r.countdown > 0) {
      fires = --r.countdown == 0;
    } else if (r.path == path && r.times >= 0) {
      // A rule without a condition fires at each match.
      fires = !r.holds || r.holds();
      // Spent is -1 because 0 already means no limit. With times = 2, the first match leaves 1,
      // the second reaches 0 and is stored as -1, and the third is let through.
      if (fires && r.times > 0 && --r.times == 0) r.times = -1;  // spent
    }
    if (fires && !failure) failure = pathError(opWord(op), path, "injected failure", r.kind);
  }
  return failure;
}

Result<std::unique_ptr<platform::File>> FaultyFileSystem::wrap(Result<std::unique_ptr<platform::File>> file,
                                                               const std::string& path) {
  // A real failure of the inner file system is handed on unchanged.
  if (!file) return file.error();
  return std::unique_ptr<platform::File>(std::make_unique<FaultyFile>(*this, std::move(*file), path));
}

Result<platform::FileInfo> FaultyFileSystem::stat(const std::string& path) {
  if (auto e = enter(FsOp::Stat, path)) return *e;
  return inner_.stat(path);
}

Result<std::vector<platform::DirEntry>> FaultyFileSystem::readDir(const std::string& path) {
  if (auto e = enter(FsOp::ReadDir, path)) return *e;
  return inner_.readDir(path);
}

Status FaultyFileSystem::mkdir(const std::string& path, uint32_t perm) {
  if (auto e = enter(FsOp::Mkdir, path)) return *e;
  return inner_.mkdir(path, perm);
}

Status FaultyFileSystem::removeFile(const std::string& path) {
  if (auto e = enter(FsOp::RemoveFile, path)) return *e;
  return inner_.removeFile(path);
}

Status FaultyFileSystem::removeDir(const std::string& path) {
  if (auto e = enter(FsOp::RemoveDir, path)) return *e;
  return inner_.removeDir(path);
}

Result<std::unique_ptr<platform::File>> FaultyFileSystem::openRead(const std::string& path) {
  if (auto e = enter(FsOp::OpenRead, path)) return *e;
  return wrap(inner_.openRead(path), path);
}

Result<std::unique_ptr<platform::File>> FaultyFileSystem::openWrite(const std::string& path, uint32_t perm) {
  // Asked before the inner open, so an injected failure leaves an existing file untouched.
  if (auto e = enter(FsOp::OpenWrite, path)) return *e;
  return wrap(inner_.openWrite(path, perm), path);
}

Result<std::unique_ptr<platform::File>> FaultyFileSystem::openAppend(const std::string& path) {
  if (auto e = enter(FsOp::OpenAppend, path)) return *e;
  return wrap(inner_.openAppend(path), path);
}

Result<std::unique_ptr<platform::File>> FaultyFileSystem::createNew(const std::string& path, platform::NewFile kind) {
  if (auto e = enter(FsOp::CreateNew, path)) return *e;
  return wrap(inner_.createNew(path, kind), path);
}

Status FaultyFileSystem::chmod(const std::string& path, uint32_t mode) {
  if (auto e = enter(FsOp::Chmod, path)) return *e;
  return inner_.chmod(path, mode);
}

Result<platform::FileId> FaultyFileSystem::fileId(const std::string& path) {
  return inner_.fileId(path);
}

Result<platform::VolumeInfo> FaultyFileSystem::volumeInfo(const std::string& path) {
  return inner_.volumeInfo(path);
}

Result<bool> FaultyFileSystem::sameFile(const std::string& a, const std::string& b) {
  // Recorded and matched under the first path only; a rule that names b has no effect.
  if (auto e = enter(FsOp::SameFile, a)) return *e;
  return inner_.sameFile(a, b);
}

Result<platform::FileInfo> FaultyFileSystem::lstat(const std::string& path) {
  if (auto e = enter(FsOp::LStat, path)) return *e;
  return inner_.lstat(path);
}

Status FaultyFileSystem::rename(const std::string& from, const std::string& to) {
  // Rules and records use the old name, so a test that fails the move onto a target must name the
  // source.
  if (auto e = enter(FsOp::Rename, from)) return *e;
  return inner_.rename(from, to);
}

Status FaultyFileSystem::link(const std::string& existing, const std::string& newName) {
  // Unlike rename, this goes by the name being made.
  if (auto e = enter(FsOp::Link, newName)) return *e;
  return inner_.link(existing, newName);
}

Status FaultyFileSystem::removeKeepingAttributes(const std::string& path) {
  if (auto e = enter(FsOp::RemoveKeepingAttributes, path)) return *e;
  return inner_.removeKeepingAttributes(path);
}

Status FaultyFileSystem::syncFolder(const std::string& path) {
  // Folder, volume and file syncs share FsOp::Sync, so an nth-sync rule counts them together and
  // only the path tells them apart.
  if (auto e = enter(FsOp::Sync, path)) return *e;
  return inner_.syncFolder(path);
}

Status FaultyFileSystem::syncVolume(const std::string& path) {
  if (auto e = enter(FsOp::Sync, path)) return *e;
  return inner_.syncVolume(path);
}

Result<std::unique_ptr<platform::FolderLock>> FaultyFileSystem::lockFolder(const std::string& path) {
  if (auto e = enter(FsOp::Lock, path)) return *e;
  // The lock is returned unwrapped, so letting it go is neither recorded nor failed.
  return inner_.lockFolder(path);
}

Result<uint64_t> FaultyFileSystem::freeSpace(const std::string& path) {
  if (auto e = enter(FsOp::FreeSpace, path)) return *e;
  return inner_.freeSpace(path);
}

}  // namespace ht::test
