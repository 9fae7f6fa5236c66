// What a file system without links, renames, flushes, locks, mappings or volume limits does:
// the defaults of the optional calls, for file systems that live in memory.
#include <cstdint>

#include "platform/fs.h"

namespace ht::platform {
namespace {

// Holds nothing and excludes nobody: lockFolder hands out a new one on each call, even for a
// folder already locked.
class NoLock final : public FolderLock {};

}  // namespace

// Success, not an error, so that code which flushes as a matter of course also runs on a file
// system with nothing to flush.
Status File::sync() {
  return Status::ok();
}

void File::startWriteback() {}

Status File::truncate(uint64_t /*size*/) {
  return pathError("truncate", "file", "not supported", ErrorKind::NotSupported);
}

// Without links, an entry and what it leads to are the same; a file system that has links must
// override this.
Result<FileInfo> FileSystem::lstat(const std::string& path) {
  return stat(path);
}

Result<FileId> FileSystem::fileId(const std::string& path) {
  return pathError("stat", path, "no file identities on this file system", ErrorKind::Other);
}

// Rests on fileId, whose default fails, so this fails too until a file system overrides fileId.
// Then the volume number comes from that id, and identity keeps its initial value.
Result<VolumeInfo> FileSystem::volumeInfo(const std::string& path) {
  auto id = fileId(path);
  if (!id) return id.error();
  VolumeInfo info;
  info.number = id->volume;
  info.idsLast = true;
  return info;
}

// The kind is Other, as in fileId, while link and truncate give NotSupported: a caller that tests
// for NotSupported won't match this failure.
Status FileSystem::rename(const std::string& from, const std::string& /*to*/) {
  return pathError("rename", from, "not supported", ErrorKind::Other);
}

Status FileSystem::link(const std::string& /*existing*/, const std::string& newName) {
  return pathError("link", newName, "not supported", ErrorKind::NotSupported);
}

Status FileSystem::removeKeepingAttributes(const std::string& path) {
  return pathError("remove", path, "not supported", ErrorKind::NotSupported);
}

// The error names the entry alone, since the walk's folder isn't known here.
Status RemovalWalk::removeKeepingAttributes(const std::string& name) {
  return pathError("remove", name, "not supported", ErrorKind::NotSupported);
}

Status FileSystem::syncFolder(const std::string& /*path*/) {
  return Status::ok();
}

Status FileSystem::syncVolume(const std::string& /*path*/) {
  return Status::ok();
}

bool FileSystem::syncsWholeVolume(const std::string& /*path*/) {
  return false;
}

Result<std::unique_ptr<FolderLock>> FileSystem::lockFolder(const std::string& /*path*/) {
  return std::unique_ptr<FolderLock>(std::make_unique<NoLock>());
}

// The largest value lets a check of the form "needed > free" pass for any size; adding to it would
// wrap round to a small number.
Result<uint64_t> FileSystem::freeSpace(const std::string& /*path*/) {
  return UINT64_MAX;
}

// Opens just as openRead does and adds no bar to writers.
Result<std::unique_ptr<File>> FileSystem::openReadDenyWrite(const std::string& path) {
  return openRead(path);
}

Result<std::unique_ptr<File>> FileSystem::createNew(const std::string& path, NewFile /*kind*/) {
  return pathError("open", path, "not supported by this file system", ErrorKind::NotSupported);
}

Result<std::unique_ptr<MappedRead>> FileSystem::mapForReading(const std::string& path) {
  return pathError("map", path, "not supported by this file system", ErrorKind::NotSupported);
}

Result<std::unique_ptr<MappedWrite>> FileSystem::createMapped(const std::string& path, uint64_t /*size*/,
                                                              uint32_t /*perm*/) {
  return pathError("map", path, "not supported by this file system", ErrorKind::NotSupported);
}

// Threads are opt-in: a file system has to override this to allow them.
bool FileSystem::allowsThreads() const {
  return false;
}

}  // namespace ht::platform
