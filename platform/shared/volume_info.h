// What a volume says of itself (FileSystem::volumeInfo): the number its files' ids carry today,
// the identity that names it across mounts, and whether its file ids last. Each build
// implements it in its own volume_info.cpp.
#pragma once

#include <string>

#include "common/result.h"
#include "platform/fs.h"

namespace ht::platform {

Result<VolumeInfo> volumeInfoPath(const std::string& path);

}  // namespace ht::platform
