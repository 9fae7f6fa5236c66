// A release file's content and SHA-256, read with plain reads, for make and verify.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"
#include "manifest.h"
#include "platform/fs.h"

namespace ht::htpack {

// The SHA-256 of the file at `path`, read through in blocks.
Result<updater::Sha256> sha256OfFile(platform::FileSystem& fs, const std::string& path);

// The SHA-256 of bytes in memory.
Result<updater::Sha256> sha256Of(std::string_view bytes);

// The whole content of the file at `path` (opened so that no one may write to it meanwhile).
Result<std::string> contentOfFile(platform::FileSystem& fs, const std::string& path);

}  // namespace ht::htpack
