// A delta's entries against its manifest (manifest.h), and with the release before at hand, its
// patches applied and its unchanged files found. What verify checks of a delta:
// - every file entry is a listed file of its size and SHA-256, patched by no patch line; every
//   patch entry (kPatchEntryPrefix + path) is stored and names a patch line, and its zstd frame
//   records the listed file's size and a window of at most 2 GiB (zstd_patch.h); every patch line
//   has its entry; folder entries follow the manifest's path rules;
// - with `oldDir`: each patched file there (found letter case aside, file_content.h) has the patch line's size and
// SHA-256, and the patch
//   applied to it gives the listed size and SHA-256; each file the package leaves out is there
//   with the listed size and SHA-256.
// Refused: "manifest: <path>: <what is wrong>", or "<oldDir>/<path>: <what is wrong>" for a file
// of the release before.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "common/result.h"
#include "manifest.h"
#include "platform/fs.h"

namespace ht::htpack {

struct DeltaFindings {
  size_t patches = 0;    // patch entries checked (applied, with oldDir)
  size_t unchanged = 0;  // listed files the package leaves out (found in oldDir, with it)
};

Result<DeltaFindings> checkDelta(platform::FileSystem& fs, platform::File& package, std::optional<uint64_t> endRecordAt,
                                 const updater::Manifest& manifest, const std::string& oldDir);

}  // namespace ht::htpack
