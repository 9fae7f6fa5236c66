// The folder copy on the real file system: a tree of small files (the cost per file: listing,
// sorting, opens, attribute queries) and one large file (the 32 KiB streaming).
#include <benchmark/benchmark.h>

#include <cstdio>

#include "bench_files.h"
#include "copy_tree.h"

namespace {

using ht::bench::ScratchFolder;

void BM_CopyFolder_SmallFiles(benchmark::State& state) {
  const int files = static_cast<int>(state.range(0));
  ScratchFolder scratch;
  const std::string source = scratch.join("source");
  for (int i = 0; i < files; ++i) {
    char name[64];
    // Spreads the files over ten folders by the last digit: i = 123 gives /d3/f123.txt.
    std::snprintf(name, sizeof name, "/d%d/f%d.txt", i % 10, i);
    ht::bench::writeBytes(source + name, ht::bench::textBytes(static_cast<uint32_t>(i), 1500));
  }
  auto& fs = ht::platform::realFileSystem();
  int round = 0;
  for (auto _ : state) {
    // Every round copies into a folder that doesn't exist yet, so no round meets files left by the
    // one before.
    const std::string destination = scratch.join("copy") + std::to_string(round++);
    if (!ht::updater::CopyFolder(fs, source, destination, {.strict = true})) state.SkipWithError("copy failed");
    // Removal is kept out of the timing, and done in each round so that copies don't pile up on
    // the disk.
    state.PauseTiming();
    ht::bench::removeTree(destination);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * files);
}

void BM_CopyFile_Large(benchmark::State& state) {
  // The argument is in MiB: 64 << 20 is 67108864 bytes.
  const size_t size = static_cast<size_t>(state.range(0)) << 20;
  ScratchFolder scratch;
  const std::string source = scratch.join("big.bin");
  ht::bench::writeBytes(source, ht::bench::randomBytes(2, size));
  auto& fs = ht::platform::realFileSystem();
  for (auto _ : state) {
    // The destination name stays the same, so from the second round on the copy goes onto an
    // existing file.
    if (!ht::updater::CopyFile(fs, source, scratch.join("copy.bin"))) state.SkipWithError("copy failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

BENCHMARK(BM_CopyFolder_SmallFiles)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopyFile_Large)->Arg(64)->Unit(benchmark::kMillisecond);

}  // namespace
