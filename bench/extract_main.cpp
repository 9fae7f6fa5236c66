// bench_extract <package> <folder>: the update run's extraction step alone, so its CPU time
// can be set beside zlib's floor (bench_inflate_baseline) for the same package.
#include <cstdio>

#include "file.h"
#include "zip.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bench_extract <package> <folder>\n");
    return 2;
  }
  auto& fs = ht::platform::realFileSystem();
  ht::updater::initNewDir(fs, argv[2]);
  if (ht::Status s = ht::updater::unzip(fs, argv[1], argv[2]); !s) {
    std::fprintf(stderr, "%s\n", s.error().text().c_str());
    return 2;
  }
  return 0;
}
