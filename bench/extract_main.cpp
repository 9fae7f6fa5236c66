// bench_extract <package> <folder> [none|each|volume]: the update run's extraction step alone,
// so its CPU time can be set beside zlib's floor (bench_inflate_baseline) for the same package;
// with a flush (each file as it is written, or the volume once at the end) to compare what
// making the extracted files durable costs each way.
#include <cstdio>
#include <cstring>

#include "make_folders.h"
#include "unzip.h"

int main(int argc, char** argv) {
  using ht::updater::ExtractFlush;
  ExtractFlush flush = ExtractFlush::None;
  if (argc == 4 && std::strcmp(argv[3], "each") == 0) flush = ExtractFlush::EachFile;
  if (argc == 4 && std::strcmp(argv[3], "volume") == 0) flush = ExtractFlush::WholeVolume;
  if (argc < 3 || argc > 4 || (argc == 4 && flush == ExtractFlush::None && std::strcmp(argv[3], "none") != 0)) {
    std::fprintf(stderr, "usage: bench_extract <package> <folder> [none|each|volume]\n");
    return 2;
  }
  auto& fs = ht::platform::realFileSystem();
  ht::updater::initNewDir(fs, argv[2]);
  if (ht::Status s = ht::updater::unzip(fs, argv[1], argv[2], flush, ht::updater::extractionWorkers()); !s) {
    std::fprintf(stderr, "%s\n", s.error().text().c_str());
    return 2;
  }
  return 0;
}
