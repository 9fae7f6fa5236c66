// The stand-in's mapped files (FileSystem::mapForReading and createMapped).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/result.h"
#include "fd.h"
#include "platform/fs.h"

namespace ht::platform {

Result<std::unique_ptr<MappedRead>> mapPathForReading(const std::string& path);

// Sizes the file open for reading and writing in `fd` (just opened and emptied, as
// FileSystem::openWrite opens it) to `size` and maps it; `path` is the one failures name.
Result<std::unique_ptr<MappedWrite>> mapForWriting(Fd fd, const std::string& path, uint64_t size);

}  // namespace ht::platform
