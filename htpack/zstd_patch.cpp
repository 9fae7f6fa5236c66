/*
 * Makes and applies patches that are zstd frames with the old file as prefix: the compressor
 * refers back into `base` for what `target` shares with it, so applyPatch() needs the very bytes
 * makePatch() was given. patchFrameOf() reads only the frame's header, and applyPatch() starts
 * with it to settle the size before allocating the content. Inputs and results are held whole in
 * memory. The functions share no state; each context is freed when its call returns.
 */
#include "zstd_patch.h"

// The frame header's reading (ZSTD_getFrameHeader) is in the part of the interface that may change
// between versions; the build pins its libzstd.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <algorithm>
#include <memory>

namespace ht::htpack {

namespace {

constexpr int kLevel = 19;
// Above the window of level 19's own parameters (8 MiB) long-distance matching finds what the
// window no longer reaches.
constexpr uint64_t kLongDistanceFrom = 8ull << 20;

struct CCtxFree {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct DCtxFree {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

Error zstdError(size_t code) {
  return Error(std::string("zstd: ") + ZSTD_getErrorName(code));
}

// ceil(log2(n)) + 1 within zstd's bounds and the updater's 2 GiB.
int windowLogFor(uint64_t n) {
  int log = 0;
  while (log < 63 && (uint64_t{1} << log) < n) ++log;
  return std::clamp(log + 1, ZSTD_WINDOWLOG_MIN, 31);
}

Status setAll(ZSTD_CCtx* c, std::initializer_list<std::pair<ZSTD_cParameter, int>> values) {
  for (const auto& [param, value] : values) {
    if (const size_t rc = ZSTD_CCtx_setParameter(c, param, value); ZSTD_isError(rc)) return zstdError(rc);
  }
  return Status::ok();
}

}  // namespace

Result<std::string> makePatch(std::string_view base, std::string_view target) {
  // This limit also keeps windowLogFor() at 31 or below before its clamp, so the window is never
  // cut shorter than both files need.
  if (base.size() > kMostPatchedFile || target.size() > kMostPatchedFile)
    return Error("larger than a patch is made for (1 GiB)");
  const std::unique_ptr<ZSTD_CCtx, CCtxFree> c(ZSTD_createCCtx());
  if (!c) return Error("zstd: out of memory");
  const uint64_t larger = std::max<uint64_t>(base.size(), target.size());
  // patchFrameOf() refuses a frame without a content size, and the checksum makes decompression
  // against a wrong base fail instead of yielding wrong bytes.
  const Status set = setAll(c.get(), {{ZSTD_c_compressionLevel, kLevel},
                                      {ZSTD_c_windowLog, windowLogFor(larger)},
                                      {ZSTD_c_enableLongDistanceMatching, larger >= kLongDistanceFrom ? 1 : 0},
                                      {ZSTD_c_contentSizeFlag, 1},
                                      {ZSTD_c_checksumFlag, 1}});
  if (!set) return set.error();
  if (const size_t rc = ZSTD_CCtx_setPledgedSrcSize(c.get(), target.size()); ZSTD_isError(rc)) return zstdError(rc);
  // The prefix is referenced, not copied, and holds for the next frame only, so `base` must stay
  // alive until the loop below ends.
  if (const size_t rc = ZSTD_CCtx_refPrefix(c.get(), base.data(), base.size()); ZSTD_isError(rc)) return zstdError(rc);
  std::string patch(ZSTD_compressBound(target.size()), '\0');
  ZSTD_inBuffer in{target.data(), target.size(), 0};
  ZSTD_outBuffer out{patch.data(), patch.size(), 0};
  for (;;) {
    // With ZSTD_e_end the result is what remains to be flushed; 0 means the frame is complete. A
    // full buffer with something still left would loop forever, hence the error.
    const size_t left = ZSTD_compressStream2(c.get(), &out, &in, ZSTD_e_end);
    if (ZSTD_isError(left)) return zstdError(left);
    if (left == 0) break;
    if (out.pos == out.size) return Error("zstd: the patch outgrew its bound");
  }
  patch.resize(out.pos);
  return patch;
}

Result<PatchFrame> patchFrameOf(std::string_view patch) {
  ZSTD_frameHeader header{};
  const size_t rc = ZSTD_getFrameHeader(&header, patch.data(), patch.size());
  // rc > 0 asks for more header bytes, so an empty or cut-off patch lands here, as does a
  // skippable frame.
  if (ZSTD_isError(rc) || rc > 0 || header.frameType != ZSTD_frame) return Error("not a zstd frame");
  if (header.frameContentSize == ZSTD_CONTENTSIZE_UNKNOWN) return Error("no content size recorded");
  if (header.windowSize > kMostPatchWindow)
    return Error("a window of " + std::to_string(header.windowSize) + " bytes (over 2 GiB)");
  return PatchFrame{header.frameContentSize, header.windowSize};
}

Result<std::string> applyPatch(std::string_view base, std::string_view patch, uint64_t size) {
  auto frame = patchFrameOf(patch);
  if (!frame) return frame.error();
  if (frame->contentSize != size)
    return Error("content size " + std::to_string(frame->contentSize) + ", listed with " + std::to_string(size));
  const size_t frameSize = ZSTD_findFrameCompressedSize(patch.data(), patch.size());
  if (ZSTD_isError(frameSize)) return zstdError(frameSize);
  // The loop below stops at the end of the first frame, so anything after it would otherwise go
  // unnoticed.
  if (frameSize != patch.size()) return Error("more than one frame");
  const std::unique_ptr<ZSTD_DCtx, DCtxFree> d(ZSTD_createDCtx());
  if (!d) return Error("zstd: out of memory");
  // The decoder's default limit is 128 MiB; without raising it, the frame of a 300 MiB target
  // would be refused. 31 matches the 2 GiB that patchFrameOf() lets through.
  if (const size_t rc = ZSTD_DCtx_setParameter(d.get(), ZSTD_d_windowLogMax, 31); ZSTD_isError(rc))
    return zstdError(rc);
  if (const size_t rc = ZSTD_DCtx_refPrefix(d.get(), base.data(), base.size()); ZSTD_isError(rc)) return zstdError(rc);
  std::string content(size, '\0');
  ZSTD_inBuffer in{patch.data(), patch.size(), 0};
  ZSTD_outBuffer out{content.data(), content.size(), 0};
  for (;;) {
    const size_t inBefore = in.pos;
    const size_t outBefore = out.pos;
    const size_t left = ZSTD_decompressStream(d.get(), &out, &in);
    if (ZSTD_isError(left)) return zstdError(left);
    // 0 comes only once the frame is fully decoded and flushed, its checksum included.
    if (left == 0) break;
    // No step forward: the frame ends early, or holds more than its recorded size.
    if (in.pos == inBefore && out.pos == outBefore) return Error("the frame is not whole");
  }
  if (out.pos != size)
    return Error("content of " + std::to_string(out.pos) + " bytes, listed with " + std::to_string(size));
  return content;
}

}  // namespace ht::htpack
