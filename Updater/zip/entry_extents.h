// The check that no two entries of an archive share bytes: the defence against zip bombs whose
// directory records all name one compressed stream (or streams inside each other), which real
// archives never do. It works on extents alone and knows nothing of records or sources; the
// central directory feeds it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ht::updater {

// Bytes of the source an entry surely takes: [start, end).
struct Extent {
  uint64_t start = 0;
  uint64_t end = 0;
};

// The extent of an entry from its central-directory record: its local header's fixed 30 bytes
// and its compressed data, at least (see entry_extents.cpp); all ones where it would overflow.
Extent entryExtent(uint64_t headerOffset, uint64_t compressedSize);

// Whether two extents share a byte.
inline bool overlaps(const Extent& a, const Extent& b) { return a.start < b.end && b.start < a.end; }

// The check for extents that come in order of their starts, as every tool writes its central
// directory: constant memory, one look at each. It gives up on the first extent that comes
// out of order, which the sweep must then settle.
class OrderedOverlapCheck {
 public:
  void add(const Extent& e);
  bool inOrder() const { return inOrder_; }
  // Two of the extents added so far (while they came in order) overlap.
  bool overlapFound() const { return overlap_; }

 private:
  bool inOrder_ = true;
  bool overlap_ = false;
  bool any_ = false;
  uint64_t lastStart_ = 0;
  uint64_t reach_ = 0;  // the furthest end so far
};

// The check for extents in any order, in passes over all of them with at most `held` extents
// kept (16 bytes each): a pass keeps the extents with the lowest starts not yet swept, sorts
// them and sweeps them in order of their starts, so `n` extents take ceil(n / held) passes and
// O(n log held) work each.
//
//   OverlapSweep sweep(n);
//   do { for each extent e: sweep.add(e); } while (!sweep.endPass());
class OverlapSweep {
 public:
  static constexpr size_t kHeld = size_t{512} * 1024;  // 8 MiB, twice that between trims

  explicit OverlapSweep(uint64_t count, size_t held = kHeld);
  void add(const Extent& e);
  // Ends a pass over every extent. True when the check is done: all swept, or an overlap found.
  bool endPass();
  bool overlapFound() const { return overlap_; }

 private:
  void trim();

  size_t held_;
  std::vector<Extent> kept_;
  uint64_t from_ = 0;    // this pass keeps starts from here on
  bool capped_ = false;  // extents were dropped: this pass keeps starts up to capStart_ only
  uint64_t capStart_ = 0;
  uint64_t reach_ = 0;  // the furthest end of the extents swept so far
  bool overlap_ = false;
};

}  // namespace ht::updater
