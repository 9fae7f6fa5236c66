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

// Where the file that `path` ('/'-joined) names below `dir` is, letter case aside, as Windows
// finds it: `dir` + "/" + `path` when that is there, else each name matched in its folder
// ignoring ASCII letter case; the exact path when nothing matches (its stat then says why).
std::string findBelow(platform::FileSystem& fs, const std::string& dir, const std::string& path);

}  // namespace ht::htpack
