// libFuzzer target: arbitrary bytes opened as an archive, every entry read to its end into a sink.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "zip_reader.h"

namespace {

// Deflate can expand about a thousandfold and many entries may share one body, so one input is
// allowed this much output; past it the rest is skipped to keep the runs quick.
constexpr uint64_t kOutputBudget = 64ull << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ht::updater;
  MemorySource source(std::string_view(reinterpret_cast<const char*>(data), size));
  auto zip = ZipReader::open(source);
  if (!zip) return 0;
  static std::vector<char> sink(32 * 1024);
  uint64_t budget = kOutputBudget;
  for (const ZipEntry& entry : zip->entries()) {
    auto content = zip->openEntry(entry);
    if (!content) continue;
    for (;;) {
      auto n = (*content)->read(sink.data(), sink.size());
      if (!n) {
        // A failure is sticky.
        auto again = (*content)->read(sink.data(), sink.size());
        if (again || again.error().text() != n.error().text()) __builtin_trap();
        break;
      }
      if (*n == 0) break;
      if (*n > sink.size()) __builtin_trap();
      if (*n >= budget) return 0;
      budget -= *n;
    }
  }
  return 0;
}
