// The patches of a delta: a frame made against the old content gives the new one back, says its
// size and a window that covers the larger file, and what is not such a frame is refused.
#define ZSTD_STATIC_LINKING_ONLY
#include "zstd_patch.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <string>

#include "noise.h"

namespace ht::htpack {
namespace {

using test::noise;

TEST(ZstdPatch, MakesTheNewContentOfTheOld) {
  const std::string big = noise(3 << 20, 1);
  const struct {
    const char* name;
    std::string before;
    std::string after;
  } cases[] = {
      {"a few bytes put in", noise(50000, 2), noise(50000, 2).insert(25000, "new")},
      {"from nothing", "", "all of it new"},
      {"to nothing", "all of it gone", ""},
      // The old content's start lies megabytes behind the end of the new one: the window covers it.
      {"a large file's halves swapped", big, big.substr(big.size() / 2) + big.substr(0, big.size() / 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto patch = makePatch(c.before, c.after);
    ASSERT_TRUE(patch.isOk()) << patch.error().text();
    auto frame = patchFrameOf(*patch);
    ASSERT_TRUE(frame.isOk()) << frame.error().text();
    EXPECT_EQ(frame->contentSize, c.after.size());
    // A frame that makes nothing reads no window.
    if (!c.after.empty()) {
      EXPECT_GE(frame->windowSize, std::max(c.before.size(), c.after.size()));
    }
    EXPECT_LE(frame->windowSize, kMostPatchWindow);
    auto made = applyPatch(c.before, *patch, c.after.size());
    ASSERT_TRUE(made.isOk()) << made.error().text();
    EXPECT_EQ(*made, c.after);
    if (c.after.size() > 1000) {
      EXPECT_LT(patch->size(), c.after.size() / 20);
    }
  }
}

TEST(ZstdPatch, RefusesWhatIsNotThePatchOfTheFile) {
  const std::string before = noise(40000, 3);
  const std::string after = before.substr(0, 20000) + "changed" + before.substr(20000);
  const std::string patch = makePatch(before, after).value();
  std::string truncated = patch.substr(0, patch.size() - 5);
  // A frame without its content size: zstd's own, made with the flag off.
  std::string unsized(ZSTD_compressBound(after.size()), '\0');
  {
    ZSTD_CCtx* c = ZSTD_createCCtx();
    ASSERT_EQ(ZSTD_isError(ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 0)), 0u);
    unsized.resize(ZSTD_compress2(c, unsized.data(), unsized.size(), after.data(), after.size()));
    ZSTD_freeCCtx(c);
  }
  std::string otherBase = before;
  otherBase[100] = static_cast<char>(otherBase[100] ^ 1);
  const struct {
    const char* name;
    std::string base;
    std::string patch;
    uint64_t size;
    std::string error;  // its beginning
  } cases[] = {
      {"not a frame", before, "plain text, no frame", after.size(), "not a zstd frame"},
      {"no content size", before, unsized, after.size(), "no content size recorded"},
      {"another listed size", before, patch, after.size() + 1, "content size 40007, listed with 40008"},
      {"a second frame after it", before, patch + patch, after.size(), "more than one frame"},
      {"cut short", before, truncated, after.size(), "zstd: "},
      {"another base", otherBase, patch, after.size(), "zstd: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto made = applyPatch(c.base, c.patch, c.size);
    ASSERT_FALSE(made.isOk());
    EXPECT_EQ(made.error().text().substr(0, c.error.size()), c.error);
  }
  EXPECT_TRUE(applyPatch(before, patch, after.size()).isOk()) << "the cases' patch itself applies";
}

}  // namespace
}  // namespace ht::htpack
