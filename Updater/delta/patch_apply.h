// A delta package's patch applied to the installed file it was made against: the installed file
// mapped read-only (on Windows denying writers) and checked against the base the manifest names,
// the patch (one zstd frame whose prefix is the installed file's content) decoded straight into
// the new file, mapped writable at the size the manifest lists, and the result checked against
// the listed SHA-256. Private memory stays small whatever the size: libzstd references the
// mapped base as its window and writes into the mapped output.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "manifest.h"
#include "platform/fs.h"
#include "zip_reader.h"

namespace ht::updater {

// The largest window a patch may need (2 GiB): htpack patches no file over 1 GiB.
inline constexpr int kPatchWindowLogMax = 31;

// "the package does not fit the installed files: <path>" (ErrorKind::DoesNotFit).
Error doesNotFit(std::string_view path);

// Whether the first bytes of a patch entry (at least 18, or the whole entry when shorter) start
// a zstd frame that can be the patch of `file`: the format's own magic number (no legacy format,
// no skippable frame), the listed size as the frame's content size, and a window of at most
// 2^kPatchWindowLogMax. Error: "manifest: <path>: not a patch of the listed file (<why>)".
Status checkPatchFrame(std::string_view firstBytes, const ManifestFile& file);

// The most bytes a zstd frame header takes.
inline constexpr size_t kPatchHeaderBytes = 18;

// The first kPatchHeaderBytes of a patch entry's content (fewer when it is shorter), however the
// reader hands them out.
Result<std::string> patchHead(EntryReader& patch);

// The size of the file the patch starting with `firstBytes` makes, as its frame header says;
// nothing when they start no frame that tells it.
std::optional<uint64_t> patchedSizeOf(std::string_view firstBytes);

// The patch in `patch` (read to its end: one whole frame, its header held to checkPatchFrame)
// decoded against the `baseSize` bytes at `base` into the `outSize` bytes at `out`, which it must
// fill exactly. Errors as applyPatch's, the base and the SHA-256 aside. Mapped memory is read
// and written under platform::guardMappedAccess.
Status decodePatch(const char* base, size_t baseSize, EntryReader& patch, const ManifestFile& file, char* out,
                   size_t outSize);

// Applies `patch` (the patch entry's content, read to its end) to the installed file at
// `basePath`, which must have `base`'s size and SHA-256 (otherwise, or when it can't be read:
// doesNotFit(file.path)), into a new file at `outPath` with permission bits `perm`, flushed when
// `flush` is set. Errors: checkPatchFrame's; "manifest: <path>: the patch does not apply
// (<libzstd's reason>)"; "manifest: <path>: SHA-256 differs from the listed one"; the file
// system's; platform::kMappedAccessFailed when a mapped file is cut short meanwhile. A failure
// leaves the output for the caller to remove with the extraction folder.
Status applyPatch(platform::FileSystem& fs, const std::string& basePath, const ManifestPatch& base,
                  const ManifestFile& file, EntryReader& patch, const std::string& outPath, uint32_t perm, bool flush);

// The SHA-256 of `size` bytes at `data`, or the platform crypto's failure.
Result<Sha256> sha256Of(const char* data, size_t size);

}  // namespace ht::updater
