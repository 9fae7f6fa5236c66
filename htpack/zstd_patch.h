// A delta's patches: one zstd frame that makes a release's file of the installed file before it,
// the installed file's content being the frame's prefix (its window reaches back into it). The
// frame records its content size; its window covers the larger of the two files, at most 2 GiB,
// which is what the updater's decoder allows.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace ht::htpack {

// Files larger than this, before or after, are never patched: they go whole.
inline constexpr uint64_t kMostPatchedFile = 1ull << 30;
// The largest window a patch may need.
inline constexpr uint64_t kMostPatchWindow = 1ull << 31;

// The patch that makes `target` of `base` (both at most kMostPatchedFile bytes), at zstd's level
// 19, long-distance matching on for large files, its checksum written.
Result<std::string> makePatch(std::string_view base, std::string_view target);

// What a patch's frame header says.
struct PatchFrame {
  uint64_t contentSize = 0;
  uint64_t windowSize = 0;
};

// The header of the frame `patch` begins with. Refused: "not a zstd frame", "no content size
// recorded", "a window of <n> bytes (over 2 GiB)".
Result<PatchFrame> patchFrameOf(std::string_view patch);

// `patch` applied to `base`: the content, exactly `size` bytes. Refused: the header's faults,
// "content size <n>, listed with <size>", zstd's own error names ("zstd: <name>"), "more than
// one frame".
Result<std::string> applyPatch(std::string_view base, std::string_view patch, uint64_t size);

}  // namespace ht::htpack
