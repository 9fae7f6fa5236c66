// Delta packages for tests: a file's patch against its base, made as htpack makes one (a zstd
// frame with the base as its prefix), and the stored entry that carries it. Header only: the
// including binary links ht_zstd.
#pragma once

#include <gtest/gtest.h>
#include <zstd.h>

#include <string>

#include "manifest.h"
#include "zip_writer.h"

namespace ht::test {

inline std::string zstdPatch(const std::string& base, const std::string& target) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  EXPECT_NE(cctx, nullptr);
  std::string out(ZSTD_compressBound(target.size()), '\0');
  size_t made = ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, 19);
  if (!ZSTD_isError(made)) made = ZSTD_CCtx_refPrefix(cctx, base.data(), base.size());
  if (!ZSTD_isError(made)) made = ZSTD_compress2(cctx, out.data(), out.size(), target.data(), target.size());
  ZSTD_freeCCtx(cctx);
  EXPECT_FALSE(ZSTD_isError(made)) << ZSTD_getErrorName(made);
  out.resize(ZSTD_isError(made) ? 0 : made);
  return out;
}

// The stored entry of the patch of `path` from `base` to `target`.
inline EntryToWrite patchEntry(const std::string& path, const std::string& base, const std::string& target) {
  return {.name = std::string(updater::kPatchEntryPrefix) + path, .content = zstdPatch(base, target), .method = 0};
}

}  // namespace ht::test
