// The extraction's inner loop: an entry's content decompressed and verified through reads of
// the size given as the argument (the extraction reads 256 KiB), beside zlib's raw inflate plus
// CRC-32 of the same bytes, the floor for that loop.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <vector>

#include "bench_files.h"
#include "zip_reader.h"
#include "zip_writer.h"

namespace {

constexpr size_t kContentSize = 8 << 20;
constexpr size_t kBlock = 32 * 1024;

struct Package {
  std::string content;
  std::string zip;
};

const Package& package(bool text, uint16_t method) {
  static std::vector<std::pair<int, Package>> made;
  const int key = (text ? 1 : 0) * 100 + method;
  for (auto& [k, p] : made) {
    if (k == key) return p;
  }
  Package p;
  p.content = text ? ht::bench::textBytes(1, kContentSize) : ht::bench::randomBytes(1, kContentSize);
  p.zip = ht::test::makeZip({{.name = "content", .content = p.content, .method = method}}).bytes;
  made.emplace_back(key, std::move(p));
  return made.back().second;
}

void readEntry(benchmark::State& state, bool text, uint16_t method) {
  const Package& p = package(text, method);
  std::vector<char> buf(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    ht::updater::MemorySource source(p.zip);
    auto zip = ht::updater::ZipReader::open(source);
    auto first = zip->entries().next();
    auto entry = zip->openEntry(**first);
    size_t total = 0;
    for (;;) {
      // As the extraction takes the content: where the reader holds it.
      auto bytes = (*entry)->next(buf.data(), buf.size());
      if (!bytes || bytes->empty()) break;
      benchmark::DoNotOptimize(bytes->data());
      total += bytes->size();
    }
    if (total != p.content.size()) state.SkipWithError("short content");
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * p.content.size()));
}

// zlib alone: raw inflate into a 32 KiB buffer and CRC-32 of what comes out.
void rawInflateCrc(benchmark::State& state, bool text) {
  const Package& p = package(text, 8);
  const std::string compressed = ht::test::deflateRaw(p.content);
  std::vector<unsigned char> out(kBlock);
  for (auto _ : state) {
    z_stream z{};
    inflateInit2(&z, -MAX_WBITS);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
    z.avail_in = static_cast<uInt>(compressed.size());
    uLong crc = crc32(0, nullptr, 0);
    int rc = Z_OK;
    while (rc == Z_OK) {
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      rc = inflate(&z, Z_NO_FLUSH);
      crc = crc32(crc, out.data(), static_cast<uInt>(out.size() - z.avail_out));
    }
    inflateEnd(&z);
    if (rc != Z_STREAM_END) state.SkipWithError("inflate failed");
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * p.content.size()));
}

// Wall time, and the CPU time of the whole process: a large entry is inflated on a second
// thread.
void readSizes(benchmark::internal::Benchmark* b) {
  for (int kib : {32, 64, 128, 256}) b->Arg(kib << 10);
  b->MeasureProcessCPUTime()->UseRealTime();
}

void BM_EntryReader_DeflateText(benchmark::State& s) { readEntry(s, true, 8); }
void BM_RawInflateCrc_Text(benchmark::State& s) { rawInflateCrc(s, true); }
void BM_EntryReader_DeflateRandom(benchmark::State& s) { readEntry(s, false, 8); }
void BM_RawInflateCrc_Random(benchmark::State& s) { rawInflateCrc(s, false); }
void BM_EntryReader_Stored(benchmark::State& s) { readEntry(s, false, 0); }

BENCHMARK(BM_EntryReader_DeflateText)->Apply(readSizes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawInflateCrc_Text)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EntryReader_DeflateRandom)->Apply(readSizes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawInflateCrc_Random)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EntryReader_Stored)->Apply(readSizes)->Unit(benchmark::kMillisecond);

}  // namespace
