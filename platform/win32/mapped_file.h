// The Windows mapped files (FileSystem::mapForReading and createMapped).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/result.h"
#include "platform/fs.h"
#include "windows_api.h"

namespace ht::platform {

Result<std::unique_ptr<MappedRead>> mapPathForReading(const std::string& path);

// Sizes the file open for reading and writing in `file` (just created or emptied, as
// FileSystem::openWrite opens it; the handle is taken over) to `size` and maps it; `path` is the
// one failures name.
Result<std::unique_ptr<MappedWrite>> mapForWriting(HANDLE file, const std::string& path, uint64_t size);

}  // namespace ht::platform
