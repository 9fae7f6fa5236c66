#include "entry_extents.h"

#include <algorithm>
#include <limits>

namespace ht::updater {
namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kLocalHeaderLen = 30;

bool byStart(const Extent& a, const Extent& b) { return a.start < b.start; }

}  // namespace

// An entry really takes its local header (30 fixed bytes, then the local name and extra field,
// whose lengths only the local header gives), its compressed data, and a data descriptor when
// it has one. The central directory's name length is not counted: it usually equals the local
// one, but nothing in the format makes it so, and an archive whose two names differ in length
// must not be taken for overlapping. So the extent is a lower bound of what the entry takes,
// known from the directory alone, without reading every local header at open: two extents
// that overlap mean entries that really overlap, and no honest archive is refused.
//
// That is enough against bombs: disjoint extents each hold their entry's compressed size, so
// the compressed sizes of all entries add up to no more than the archive, and together they
// inflate to no more than one honest entry as large as the archive would (Deflate's limit is
// about 1032:1). A bomb's records share one stream, so its compressed sizes add up to many
// times the archive and its extents overlap. What the bound lets through is only data shared
// within reach of a local name and extra field (at most 2 x 65,535 bytes).
Extent entryExtent(uint64_t headerOffset, uint64_t compressedSize) {
  uint64_t end = kMax;
  if (headerOffset <= kMax - kLocalHeaderLen && compressedSize <= kMax - kLocalHeaderLen - headerOffset) {
    end = headerOffset + kLocalHeaderLen + compressedSize;
  }
  return {headerOffset, end};
}

void OrderedOverlapCheck::add(const Extent& e) {
  if (!inOrder_) return;
  if (any_ && e.start < lastStart_) {
    inOrder_ = false;
    return;
  }
  // In order of their starts, an extent overlaps one before it exactly when it starts before
  // the furthest end so far.
  if (e.start < reach_) overlap_ = true;
  reach_ = std::max(reach_, e.end);
  lastStart_ = e.start;
  any_ = true;
}

OverlapSweep::OverlapSweep(uint64_t count, size_t held) : held_(std::max<size_t>(held, 1)) {
  kept_.reserve(static_cast<size_t>(std::min<uint64_t>(count, 2 * held_)));
}

void OverlapSweep::add(const Extent& e) {
  if (overlap_ || e.start < from_) return;
  if (capped_) {
    if (e.start > capStart_) return;
    // An extent that starts where a kept one does overlaps it; it can't be kept now.
    if (e.start == capStart_) {
      overlap_ = true;
      return;
    }
  }
  kept_.push_back(e);
  if (kept_.size() == 2 * held_) trim();
}

// Keeps the held_ lowest starts; the rest come in a later pass.
void OverlapSweep::trim() {
  const auto last = kept_.begin() + static_cast<ptrdiff_t>(held_ - 1);
  std::nth_element(kept_.begin(), last, kept_.end(), byStart);
  capStart_ = last->start;
  capped_ = true;
  for (auto it = last + 1; it != kept_.end(); ++it) {
    if (it->start == capStart_) overlap_ = true;
  }
  kept_.resize(held_);
}

bool OverlapSweep::endPass() {
  if (overlap_) return true;
  std::sort(kept_.begin(), kept_.end(), byStart);
  for (const Extent& e : kept_) {
    if (e.start < reach_) {
      overlap_ = true;
      return true;
    }
    reach_ = std::max(reach_, e.end);
  }
  kept_.clear();
  // Every extent that starts from from_ to capStart_ was kept and swept; the next pass goes on
  // after them. Nothing can start after the largest offset.
  if (!capped_ || capStart_ == kMax) return true;
  from_ = capStart_ + 1;
  capped_ = false;
  return false;
}

}  // namespace ht::updater
