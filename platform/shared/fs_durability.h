// The platform calls for changes that must last and runs that must not overlap: rename over a
// file, the flushes of a folder and of a volume, the update lock of a folder and the free space
// of a volume (FileSystem::rename, syncFolder, syncVolume, lockFolder, freeSpace). Each build
// implements them in its own fs_durability.cpp.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/result.h"
#include "platform/fs.h"

namespace ht::platform {

Status renamePath(const std::string& from, const std::string& to);
Status syncFolderPath(const std::string& path);
Status syncVolumePath(const std::string& path);
bool syncsWholeVolumePath(const std::string& path);
Result<std::unique_ptr<FolderLock>> lockFolderPath(const std::string& path);
Result<uint64_t> freeSpacePath(const std::string& path);

}  // namespace ht::platform
