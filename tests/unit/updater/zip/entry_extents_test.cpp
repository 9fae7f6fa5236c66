#include "entry_extents.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace ht::updater {
namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

bool bruteForceOverlap(const std::vector<Extent>& extents) {
  for (size_t i = 0; i < extents.size(); ++i) {
    for (size_t j = i + 1; j < extents.size(); ++j) {
      if (overlaps(extents[i], extents[j])) return true;
    }
  }
  return false;
}

// Runs the sweep over `extents` as the directory feeds it: every extent, pass after pass.
struct SweepOutcome {
  bool overlap;
  size_t passes;
};
SweepOutcome sweep(const std::vector<Extent>& extents, size_t held) {
  OverlapSweep s(extents.size(), held);
  size_t passes = 0;
  do {
    ++passes;
    for (const Extent& e : extents) s.add(e);
  } while (!s.endPass());
  return {s.overlapFound(), passes};
}

bool ordered(const std::vector<Extent>& extents, bool* inOrder = nullptr) {
  OrderedOverlapCheck check;
  for (const Extent& e : extents) check.add(e);
  if (inOrder != nullptr) *inOrder = check.inOrder();
  return check.overlapFound();
}

TEST(EntryExtents, LocalHeaderAndCompressedData) {
  EXPECT_EQ(entryExtent(0, 0).start, 0u);
  EXPECT_EQ(entryExtent(0, 0).end, 30u);
  EXPECT_EQ(entryExtent(100, 5).end, 135u);
  // Where the end would overflow, it is the largest offset.
  EXPECT_EQ(entryExtent(kMax - 10, 0).end, kMax);
  EXPECT_EQ(entryExtent(kMax - 40, 10).end, kMax);
  EXPECT_EQ(entryExtent(kMax - 41, 10).end, kMax - 1);
  EXPECT_EQ(entryExtent(5, kMax).end, kMax);
  EXPECT_EQ(entryExtent(kMax, kMax).start, kMax);
}

TEST(EntryExtents, KnownLayouts) {
  struct Case {
    const char* name;
    std::vector<Extent> extents;
    bool overlap;
  };
  const std::vector<Case> cases = {
      {"none", {}, false},
      {"one", {{0, 30}}, false},
      {"back to back", {{0, 30}, {30, 70}, {70, 100}}, false},
      {"one byte shared", {{0, 31}, {30, 70}}, true},
      {"same start", {{0, 30}, {0, 30}}, true},
      {"one inside another", {{0, 1000}, {500, 530}}, true},
      {"inside one that ended earlier in order", {{0, 1000}, {100, 130}, {900, 930}}, true},
      {"gaps between", {{0, 30}, {100, 130}, {5000, 6000}}, false},
      {"reversed, back to back", {{70, 100}, {30, 70}, {0, 30}}, false},
      {"reversed, shared", {{60, 100}, {30, 70}, {0, 30}}, true},
      {"any order, same start as the first", {{50, 80}, {0, 30}, {50, 80}}, true},
      {"at the largest offsets", {{kMax - 40, kMax - 10}, {kMax - 10, kMax}, {kMax, kMax}}, false},
      {"both run to the largest offset", {{kMax - 40, kMax}, {kMax - 10, kMax}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(bruteForceOverlap(c.extents), c.overlap);
    bool inOrder = false;
    const bool orderedVerdict = ordered(c.extents, &inOrder);
    if (inOrder) {
      EXPECT_EQ(orderedVerdict, c.overlap);
    }
    for (size_t held : {size_t{1}, size_t{2}, size_t{3}, size_t{1000}}) {
      SCOPED_TRACE("held " + std::to_string(held));
      EXPECT_EQ(sweep(c.extents, held).overlap, c.overlap);
    }
  }
}

// The ordered check stands aside at the first extent out of order; what it found before that
// is real.
TEST(EntryExtents, OrderedCheckGivesUpOutOfOrder) {
  bool inOrder = true;
  EXPECT_FALSE(ordered({{0, 30}, {30, 60}, {0, 30}}, &inOrder));
  EXPECT_FALSE(inOrder);
  EXPECT_TRUE(ordered({{0, 40}, {30, 60}, {0, 30}}, &inOrder));
  EXPECT_FALSE(inOrder);
  EXPECT_TRUE(ordered({{0, 30}, {0, 30}}, &inOrder));
  EXPECT_TRUE(inOrder);
}

// Many small layouts, with few distinct starts so that equal starts and trims at equal starts
// are common, against the pairwise check; and the passes stay ceil(n / held) at most.
TEST(EntryExtents, SweepAgreesWithThePairwiseCheck) {
  std::mt19937_64 random(20240611);
  for (int round = 0; round < 3000; ++round) {
    const size_t n = random() % 24;
    const uint64_t span = 1 + random() % 400;
    std::vector<Extent> extents;
    for (size_t i = 0; i < n; ++i) {
      const uint64_t start = random() % span;
      extents.push_back({start, start + 1 + random() % 40});
    }
    // Half of the rounds without overlaps: back to back with gaps, in a shuffled order.
    if (round % 2 == 0) {
      uint64_t at = random() % 10;
      for (Extent& e : extents) {
        const uint64_t length = e.end - e.start;
        e = {at, at + length};
        at += length + random() % 3;
      }
      std::shuffle(extents.begin(), extents.end(), random);
    }
    const bool expected = bruteForceOverlap(extents);
    for (size_t held : {size_t{1}, size_t{2}, size_t{3}, size_t{5}, size_t{64}}) {
      SCOPED_TRACE("round " + std::to_string(round) + ", held " + std::to_string(held));
      const SweepOutcome got = sweep(extents, held);
      ASSERT_EQ(got.overlap, expected);
      if (!expected) {
        EXPECT_LE(got.passes, std::max<size_t>(1, (n + held - 1) / held));
      }
    }
  }
}

}  // namespace
}  // namespace ht::updater
