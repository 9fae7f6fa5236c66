// libFuzzer target: arbitrary bytes opened as an archive, every entry read to its end, once in
// small reads copied out and once in large ones taken where the reader holds them, as the
// extraction takes them. Both must deliver the same bytes and end the same way. An archive that
// opens must have no two entries that overlap.
#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "entry_extents.h"
#include "signature_block.h"
#include "zip_reader.h"

namespace {

// Deflate can expand about a thousandfold and many entries may share one body, so one input is
// allowed this much output; past it the rest is skipped to keep the runs quick.
constexpr uint64_t kOutputBudget = 64ull << 20;

struct Outcome {
  uint64_t count = 0;
  uint32_t crc = 0;
  std::string error;  // empty: read to its end
};

// Reads the entry with `bufSize`-byte reads, copied out or (`lent`) taken where the reader
// holds them; nothing when the budget ran out.
std::optional<Outcome> readAll(ht::updater::ZipReader& zip, const ht::updater::ZipEntry& entry, size_t bufSize,
                               bool lent, uint64_t& budget) {
  static std::vector<char> sink(1 << 20);
  Outcome out;
  auto content = zip.openEntry(entry);
  if (!content) {
    out.error = content.error().text();
    return out;
  }
  for (;;) {
    std::optional<ht::Error> failure;
    std::string_view bytes;
    if (lent) {
      auto r = (*content)->next(sink.data(), bufSize);
      if (r) bytes = std::string_view(r->data(), r->size());
      else failure = r.error();
    } else {
      auto r = (*content)->read(sink.data(), bufSize);
      if (r) bytes = std::string_view(sink.data(), *r);
      else failure = r.error();
    }
    if (failure) {
      // A failure is sticky.
      auto again = (*content)->read(sink.data(), bufSize);
      if (again || again.error().text() != failure->text()) __builtin_trap();
      out.error = failure->text();
      return out;
    }
    if (bytes.empty()) return out;
    if (bytes.size() > bufSize) __builtin_trap();
    if (bytes.size() >= budget) return std::nullopt;
    budget -= bytes.size();
    out.count += bytes.size();
    out.crc = static_cast<uint32_t>(
        crc32(out.crc, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ht::updater;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // The signature block at the end is read before the archive is: what it accepts sits where a
  // block belongs, and its fields read back into the same bytes.
  const std::string_view tail = bytes.substr(bytes.size() - std::min(bytes.size(), kSignedTailSize));
  if (auto block = parseSignatureBlock(tail)) {
    if (tail.size() != kSignedTailSize || tail.substr(0, 4) != "PK\x05\x06" ||
        tail.substr(kEndRecordSize, 8) != kBlockTag) {
      __builtin_trap();
    }
    const std::string head = blockHead(block->keyId, block->release);
    if (tail.substr(kEndRecordSize, head.size()) != head) __builtin_trap();
    if (tail.substr(tail.size() - kSignatureSize) !=
        std::string_view(reinterpret_cast<const char*>(block->signature.data()), kSignatureSize)) {
      __builtin_trap();
    }
  }
  MemorySource source(bytes);
  auto zip = ZipReader::open(source);
  if (!zip) return 0;
  // An archive that opened has no two entries whose extents overlap; the directory reads
  // again as it did, with as many records as counted.
  std::vector<Extent> extents;
  uint64_t records = 0;
  auto cursor = zip->entries();
  for (;;) {
    auto entry = cursor.next();
    if (!entry) __builtin_trap();
    if (*entry == nullptr) break;
    ++records;
    const Extent e = entryExtent((*entry)->headerOffset, (*entry)->compressedSize);
    if (extents.size() < 2000) {
      for (const Extent& before : extents) {
        if (overlaps(before, e)) __builtin_trap();
      }
      extents.push_back(e);
    }
  }
  if (records != zip->entryCount()) __builtin_trap();

  uint64_t budget = kOutputBudget;
  auto entries = zip->entries();
  for (;;) {
    auto next = entries.next();
    if (!next || *next == nullptr) break;
    const ZipEntry entry = **next;
    auto small = readAll(*zip, entry, 32 * 1024, false, budget);
    if (!small) return 0;
    auto large = readAll(*zip, entry, 1 << 20, true, budget);
    if (!large) return 0;
    if (small->count != large->count || small->crc != large->crc || small->error != large->error) __builtin_trap();
  }
  return 0;
}
