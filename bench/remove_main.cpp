// bench_remove <folder>...: removes each folder tree with removeAll, as the update run's clean-up
// does, and prints the time taken for all of them together:
//   removal <wall s> <user s> <sys s>
// bench/removal.sh sets it beside `rm -rf` on the same trees.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "remove_tree.h"

namespace {

double seconds(const timeval& tv) {
  return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_remove <folder>...\n");
    return 2;
  }
  auto& fs = ht::platform::realFileSystem();
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  const auto start = std::chrono::steady_clock::now();
  int status = 0;
  for (int i = 1; i < argc; ++i) {
    if (ht::Status st = ht::updater::removeAll(fs, argv[i]); !st) {
      std::fprintf(stderr, "%s\n", st.error().text().c_str());
      status = 1;
    }
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  std::printf("removal %.4f %.4f %.4f\n", wall, seconds(after.ru_utime) - seconds(before.ru_utime),
              seconds(after.ru_stime) - seconds(before.ru_stime));
  return status;
}
