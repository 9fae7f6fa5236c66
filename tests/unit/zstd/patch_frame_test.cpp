// libzstd as the binary patches use it: a zstd frame of the new file made with the old file as
// its prefix (what `zstd --patch-from` makes), decoded against the same old file into a buffer of
// exactly the frame's content size. The same tests run against the system's libzstd natively and
// against the build's own under Wine.
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_d_stableOutBuffer
#include <gtest/gtest.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes randomBytes(size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  Bytes bytes(size);
  for (auto& byte : bytes) byte = static_cast<uint8_t>(random());
  return bytes;
}

// The base with a few scattered changes: bytes overwritten, some inserted, some dropped.
Bytes changedCopy(const Bytes& base) {
  Bytes changed = base;
  for (size_t at : {1000u, 40000u, 90000u, 150000u}) {
    for (size_t i = 0; i < 32; ++i) changed[at + i] ^= 0x5a;
  }
  const Bytes inserted = randomBytes(300, 7);
  changed.insert(changed.begin() + 120000, inserted.begin(), inserted.end());
  changed.erase(changed.begin() + 60000, changed.begin() + 60200);
  return changed;
}

struct CCtxFree {
  void operator()(ZSTD_CCtx* context) const { ZSTD_freeCCtx(context); }
};
struct DCtxFree {
  void operator()(ZSTD_DCtx* context) const { ZSTD_freeDCtx(context); }
};

// A frame of `content`, with `prefix` as the content it refers back to (none when empty).
Bytes compress(const Bytes& content, const Bytes& prefix) {
  std::unique_ptr<ZSTD_CCtx, CCtxFree> context(ZSTD_createCCtx());
  EXPECT_FALSE(ZSTD_isError(ZSTD_CCtx_setParameter(context.get(), ZSTD_c_compressionLevel, 19)));
  EXPECT_FALSE(ZSTD_isError(ZSTD_CCtx_setParameter(context.get(), ZSTD_c_enableLongDistanceMatching, 1)));
  if (!prefix.empty()) {
    EXPECT_FALSE(ZSTD_isError(ZSTD_CCtx_refPrefix(context.get(), prefix.data(), prefix.size())));
  }
  Bytes frame(ZSTD_compressBound(content.size()));
  const size_t size = ZSTD_compress2(context.get(), frame.data(), frame.size(), content.data(), content.size());
  EXPECT_FALSE(ZSTD_isError(size)) << ZSTD_getErrorName(size);
  frame.resize(ZSTD_isError(size) ? 0 : size);
  return frame;
}

struct Decoded {
  size_t status = 0;  // 0, or libzstd's error code
  Bytes content;
};

// Decodes `frame` against `prefix` into a buffer of exactly the frame's declared content size,
// which the decoder writes in place (ZSTD_d_stableOutBuffer): no copy of the result is held.
Decoded decompress(const Bytes& frame, const Bytes& prefix) {
  Decoded decoded;
  const unsigned long long declared = ZSTD_getFrameContentSize(frame.data(), frame.size());
  if (declared == ZSTD_CONTENTSIZE_ERROR || declared == ZSTD_CONTENTSIZE_UNKNOWN) {
    decoded.status = static_cast<size_t>(-ZSTD_error_prefix_unknown);
    return decoded;
  }
  decoded.content.resize(declared);
  std::unique_ptr<ZSTD_DCtx, DCtxFree> context(ZSTD_createDCtx());
  EXPECT_FALSE(ZSTD_isError(ZSTD_DCtx_setParameter(context.get(), ZSTD_d_stableOutBuffer, 1)));
  if (!prefix.empty()) {
    EXPECT_FALSE(ZSTD_isError(ZSTD_DCtx_refPrefix(context.get(), prefix.data(), prefix.size())));
  }
  ZSTD_inBuffer in{frame.data(), frame.size(), 0};
  ZSTD_outBuffer out{decoded.content.data(), decoded.content.size(), 0};
  for (;;) {
    const size_t left = ZSTD_decompressStream(context.get(), &out, &in);
    if (ZSTD_isError(left)) {
      decoded.status = left;
      return decoded;
    }
    if (left == 0) break;
    if (in.pos == in.size) {  // the frame ends before its content does
      decoded.status = static_cast<size_t>(-ZSTD_error_srcSize_wrong);
      return decoded;
    }
  }
  EXPECT_EQ(out.pos, decoded.content.size());
  return decoded;
}

uint32_t magicOf(const Bytes& frame) {
  if (frame.size() < 4) return 0;
  return frame[0] | frame[1] << 8 | frame[2] << 16 | static_cast<uint32_t>(frame[3]) << 24;
}

class PatchFrame : public testing::Test {
 protected:
  const Bytes base_ = randomBytes(200 * 1024, 1);
  const Bytes next_ = changedCopy(base_);
};

TEST_F(PatchFrame, IsSmallAndDecodesAgainstItsBaseToTheNewContent) {
  const Bytes frame = compress(next_, base_);
  ASSERT_FALSE(frame.empty());
  EXPECT_EQ(magicOf(frame), ZSTD_MAGICNUMBER);
  EXPECT_EQ(ZSTD_getFrameContentSize(frame.data(), frame.size()), next_.size());
  // Random bytes don't compress on their own: the frame is small only because it refers to the base.
  EXPECT_LT(frame.size(), next_.size() / 50);
  EXPECT_GT(compress(next_, {}).size(), next_.size() * 9 / 10);

  const Decoded decoded = decompress(frame, base_);
  ASSERT_EQ(decoded.status, 0u) << ZSTD_getErrorName(decoded.status);
  EXPECT_TRUE(decoded.content == next_);
}

// Decoded against anything but its base, a frame gives an error or other bytes, never the new
// content; often it gives other bytes without an error, which is why the result is hashed.
TEST_F(PatchFrame, AgainstAnotherBaseGivesAnErrorOrOtherBytes) {
  const Bytes frame = compress(next_, base_);
  ASSERT_FALSE(frame.empty());
  Bytes oneByteChanged = base_;
  oneByteChanged[100000] ^= 1;
  // Offsets count back from the end of the base: a base one byte short at its end shifts every
  // reference. (One short at its start decodes the same when nothing referred to its first byte.)
  const Bytes shorter(base_.begin(), base_.end() - 1);
  struct Case {
    const char* name;
    Bytes base;
    bool error;  // else: decodes, to other bytes
  };
  const Case cases[] = {
      {"no base", {}, true},
      {"another base of the same size", randomBytes(base_.size(), 2), false},
      {"the base with one byte changed", oneByteChanged, false},
      {"the base without its last byte", shorter, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Decoded decoded = decompress(frame, c.base);
    EXPECT_EQ(ZSTD_isError(decoded.status) != 0, c.error) << ZSTD_getErrorName(decoded.status);
    EXPECT_FALSE(decoded.content == next_);
  }
}

// A frame of zstd's legacy v0.7 format: its magic, then bytes that are no frame header at all.
TEST(LegacyFrame, IsRefused) {
  Bytes legacy = {0x27, 0xB5, 0x2F, 0xFD};
  const Bytes junk = randomBytes(64, 3);
  legacy.insert(legacy.end(), junk.begin(), junk.end());
  EXPECT_NE(magicOf(legacy), ZSTD_MAGICNUMBER);
#ifndef HT_ZSTD_NO_LEGACY
  if (ZSTD_isFrame(legacy.data(), legacy.size()))
    GTEST_SKIP() << "this libzstd (the system's) reads legacy frames; the build's own refuses them";
#endif
  EXPECT_EQ(ZSTD_isFrame(legacy.data(), legacy.size()), 0u);
  Bytes out(1024);
  const size_t status = ZSTD_decompress(out.data(), out.size(), legacy.data(), legacy.size());
  ASSERT_TRUE(ZSTD_isError(status));
  EXPECT_EQ(ZSTD_getErrorCode(status), ZSTD_error_prefix_unknown) << ZSTD_getErrorName(status);
  std::unique_ptr<ZSTD_DCtx, DCtxFree> context(ZSTD_createDCtx());
  ZSTD_inBuffer in{legacy.data(), legacy.size(), 0};
  ZSTD_outBuffer outBuffer{out.data(), out.size(), 0};
  EXPECT_EQ(ZSTD_getErrorCode(ZSTD_decompressStream(context.get(), &outBuffer, &in)), ZSTD_error_prefix_unknown);
}

}  // namespace
