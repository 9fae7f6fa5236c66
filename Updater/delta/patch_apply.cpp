/*
 * Builds a new file from an installed one and a zstd patch, the installed bytes serving as the
 * decoder's prefix. applyPatch drives the run: it hashes the mapped base, creates the output at
 * the listed size, has decodePatch fill it and hashes the result, so a wrong base and a bad patch
 * end in different errors. decodePatch sets the decoder up for decodeFrame, which holds the header
 * to checkPatchFrame before decoding anything. The base mapping has to outlive the decoding.
 */
#include "patch_apply.h"

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_d_stableOutBuffer, ZSTD_getFrameHeader
#include <zstd.h>

#include <algorithm>
#include <memory>

#include "platform/crypto.h"
#include "platform/mapped_access.h"

namespace ht::updater {
namespace {

struct DctxFree {
  void operator()(ZSTD_DCtx* dctx) const { ZSTD_freeDCtx(dctx); }
};

Error patchError(const std::string& path, const std::string& what) {
  return Error("manifest: " + path + ": " + what);
}

}  // namespace

Error doesNotFit(std::string_view path) {
  return Error("the package does not fit the installed files: " + std::string(path), ErrorKind::DoesNotFit);
}

Result<Sha256> sha256Of(const char* data, size_t size) {
  auto hash = platform::newSha256();
  if (!hash) return hash.error();
  // The bytes may belong to a mapped file that is cut short while it is read. The guard turns that
  // into a failed Status, so reads of `data` have to stay inside the lambda.
  Status hashed = platform::guardMappedAccess([&]() -> Status {
    // In pieces: the hash of a large file is taken as it is read.
    constexpr size_t kPiece = 1 << 20;
    // 2.5 MiB goes in as 1 MiB, 1 MiB and 512 KiB; with size 0 the loop body never runs and the
    // digest is that of empty input.
    for (size_t at = 0; at < size; at += kPiece) (*hash)->update(data + at, std::min(kPiece, size - at));
    return Status::ok();
  });
  if (!hashed) return hashed.error();
  auto digest = (*hash)->finish();
  if (!digest) return digest.error();
  return *digest;
}

std::optional<uint64_t> patchedSizeOf(std::string_view firstBytes) {
  ZSTD_frameHeader header{};
  const size_t got = ZSTD_getFrameHeader(&header, firstBytes.data(), firstBytes.size());
  // ZSTD_getFrameHeader returns 0 only for a complete header; a positive result that is no error
  // means it needs more bytes, so no size is known.
  if (ZSTD_isError(got) || got != 0 || header.frameType != ZSTD_frame ||
      header.frameContentSize == ZSTD_CONTENTSIZE_UNKNOWN) {
    return std::nullopt;
  }
  return header.frameContentSize;
}

Result<std::string> patchHead(EntryReader& patch) {
  std::string head(kPatchHeaderBytes, '\0');
  size_t got = 0;
  while (got < head.size()) {
    auto n = patch.read(head.data() + got, head.size() - got);
    if (!n) return n.error();
    if (*n == 0) break;
    got += *n;
  }
  head.resize(got);
  return head;
}

Status checkPatchFrame(std::string_view firstBytes, const ManifestFile& file) {
  auto refused = [&](const std::string& why) {
    return patchError(file.path, "not a patch of the listed file (" + why + ")");
  };
  if (firstBytes.size() < 4 || static_cast<unsigned char>(firstBytes[0]) != 0x28 ||
      static_cast<unsigned char>(firstBytes[1]) != 0xB5 || static_cast<unsigned char>(firstBytes[2]) != 0x2F ||
      static_cast<unsigned char>(firstBytes[3]) != 0xFD) {
    return refused("no zstd frame");
  }
  ZSTD_frameHeader header{};
  const size_t got = ZSTD_getFrameHeader(&header, firstBytes.data(), firstBytes.size());
  if (ZSTD_isError(got) || got != 0) return refused("its frame header is cut short or damaged");
  if (header.frameType != ZSTD_frame) return refused("no zstd frame");
  if (header.frameContentSize == ZSTD_CONTENTSIZE_UNKNOWN || header.frameContentSize != file.size) {
    return refused("its content size is not the listed size");
  }
  // The bound is 1 << 31 = 2147483648 bytes, and a window of exactly that passes; decodePatch sets
  // the decoder's limit from the same constant.
  if (header.windowSize > (1ull << kPatchWindowLogMax)) return refused("its window is over 2 GiB");
  return Status::ok();
}

namespace {

// The whole frame decoded into `out`, the input taken piece by piece from `patch`; its header
// checked before anything is decoded, however small the first pieces come.
Status decodeFrame(ZSTD_DCtx* dctx, EntryReader& patch, const ManifestFile& file, char* out, size_t outSize) {
  const std::string& path = file.path;
  ZSTD_outBuffer output{out, outSize, 0};
  size_t left = 1;  // what the frame still wants: 0 once it is whole
  auto feed = [&](std::string_view bytes) -> Status {
    if (left == 0) return patchError(path, "the patch is not one whole frame");
    ZSTD_inBuffer input{bytes.data(), bytes.size(), 0};
    Status decoded = platform::guardMappedAccess([&]() -> Status {
      while (input.pos < input.size && left != 0) {
        left = ZSTD_decompressStream(dctx, &output, &input);
        if (ZSTD_isError(left)) {
          return patchError(path, std::string("the patch does not apply (") + ZSTD_getErrorName(left) + ")");
        }
      }
      return Status::ok();
    });
    if (!decoded) return decoded;
    // The loop also stops when the frame ends inside this piece; input left over then means there
    // is data behind the frame.
    if (input.pos < input.size) return patchError(path, "the patch is not one whole frame");
    return Status::ok();
  };
  std::string head;  // the first bytes, until they hold the frame's header
  bool checked = false;
  char room[32 * 1024];
  for (;;) {
    auto piece = patch.next(room, sizeof room);
    if (!piece) return piece.error();
    std::string_view bytes(piece->data(), piece->size());
    const bool end = bytes.empty();
    if (!checked) {
      head.append(bytes);
      // With pieces of 10 bytes the first only goes into head; the second brings it to 20, past
      // the 18 needed, and all 20 are checked and then fed. An entry that ends sooner is checked
      // with what it has.
      if (head.size() < kPatchHeaderBytes && !end) continue;
      if (Status st = checkPatchFrame(head, file); !st) return st;
      checked = true;
      // None of the gathered bytes has been decoded yet, so all of head is fed, not just this
      // piece. Head stays unchanged from here on, which keeps the view valid.
      bytes = head;
    }
    if (!bytes.empty()) {
      if (Status st = feed(bytes); !st) return st;
    }
    if (end) break;
  }
  // A frame cut short leaves `left` above 0; the position check makes sure that no tail of the
  // output stays unwritten.
  if (left != 0 || output.pos != outSize) return patchError(path, "the patch is not one whole frame");
  return Status::ok();
}

}  // namespace

Status decodePatch(const char* base, size_t baseSize, EntryReader& patch, const ManifestFile& file, char* out,
                   size_t outSize) {
  std::unique_ptr<ZSTD_DCtx, DctxFree> dctx(ZSTD_createDCtx());
  if (!dctx) return patchError(file.path, "the patch does not apply (no memory for its decoder)");
  size_t set = ZSTD_DCtx_setParameter(dctx.get(), ZSTD_d_windowLogMax, kPatchWindowLogMax);
  // With a stable output buffer the decoder uses the output itself as its history, so decodeFrame
  // must pass the same ZSTD_outBuffer, over the same memory, on each call.
  if (!ZSTD_isError(set)) set = ZSTD_DCtx_setParameter(dctx.get(), ZSTD_d_stableOutBuffer, 1);
  // The prefix is referenced, not copied, and applies to the next frame only, which suits a patch
  // of exactly one frame.
  if (!ZSTD_isError(set)) set = ZSTD_DCtx_refPrefix(dctx.get(), base, baseSize);
  if (ZSTD_isError(set)) {
    return patchError(file.path, std::string("the patch does not apply (") + ZSTD_getErrorName(set) + ")");
  }
  return decodeFrame(dctx.get(), patch, file, out, outSize);
}

Status applyPatch(platform::FileSystem& fs, const std::string& basePath, const ManifestPatch& base,
                  const ManifestFile& file, EntryReader& patch, const std::string& outPath, uint32_t perm, bool flush) {
  // The installed file first: a base that is not the one the patch was made against ends the
  // run as a package that does not fit, whatever the patch holds.
  auto mapped = fs.mapForReading(basePath);
  if (!mapped || (*mapped)->size() != base.baseSize) return doesNotFit(file.path);
  auto baseHash = sha256Of((*mapped)->data(), (*mapped)->size());
  // A hash that could not be taken says nothing about the fit, so its own error is passed on.
  if (!baseHash) return baseHash.error();
  if (*baseHash != base.baseSha256) return doesNotFit(file.path);

  auto out = fs.createMapped(outPath, file.size, perm);
  if (!out) return out.error();
  if (Status decoded = decodePatch((*mapped)->data(), (*mapped)->size(), patch, file, (*out)->data(), (*out)->size());
      !decoded) {
    return decoded;
  }
  auto result = sha256Of((*out)->data(), (*out)->size());
  if (!result) return result.error();
  if (*result != file.sha256) return patchError(file.path, "SHA-256 differs from the listed one");
  if (flush) {
    if (Status flushed = (*out)->flush(); !flushed) return flushed;
  }
  (*out)->close();
  return Status::ok();
}

}  // namespace ht::updater
