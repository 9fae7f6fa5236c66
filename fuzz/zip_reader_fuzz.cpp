// libFuzzer target: arbitrary bytes opened as an archive, every entry read to its end, once in
// small reads and once in large ones. Both must deliver the same bytes and end the same way.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// Reads the entry with `bufSize`-byte reads; nothing when the budget ran out.
std::optional<Outcome> readAll(ht::updater::ZipReader& zip, const ht::updater::ZipEntry& entry, size_t bufSize,
                               uint64_t& budget) {
  static std::vector<char> sink(1 << 20);
  Outcome out;
  auto content = zip.openEntry(entry);
  if (!content) {
    out.error = content.error().text();
    return out;
  }
  for (;;) {
    auto n = (*content)->read(sink.data(), bufSize);
    if (!n) {
      // A failure is sticky.
      auto again = (*content)->read(sink.data(), bufSize);
      if (again || again.error().text() != n.error().text()) __builtin_trap();
      out.error = n.error().text();
      return out;
    }
    if (*n == 0) return out;
    if (*n > bufSize) __builtin_trap();
    if (*n >= budget) return std::nullopt;
    budget -= *n;
    out.count += *n;
    out.crc = static_cast<uint32_t>(crc32(out.crc, reinterpret_cast<const Bytef*>(sink.data()), static_cast<uInt>(*n)));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ht::updater;
  MemorySource source(std::string_view(reinterpret_cast<const char*>(data), size));
  auto zip = ZipReader::open(source);
  if (!zip) return 0;
  uint64_t budget = kOutputBudget;
  for (const ZipEntry& entry : zip->entries()) {
    auto small = readAll(*zip, entry, 32 * 1024, budget);
    if (!small) return 0;
    auto large = readAll(*zip, entry, 1 << 20, budget);
    if (!large) return 0;
    if (small->count != large->count || small->crc != large->crc || small->error != large->error) __builtin_trap();
  }
  return 0;
}
