// bench_phases <package> <installation>: the update run's file work phase by phase (backup,
// extraction, install with its journal, clean-up), with the same calls in the same order as the
// run makes them but without the log, taskkill and restart, so each phase can be timed on its own and
// set beside the same step done by the peers. Prints one line per phase:
//   <phase> <wall s> <user s> <sys s>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "common/paths.h"
#include "copy_tree.h"
#include "install.h"
#include "make_folders.h"
#include "platform/clock.h"
#include "remove_tree.h"
#include "unzip.h"

namespace {

struct Mark {
  std::chrono::steady_clock::time_point wall;
  double user;
  double sys;
};

double seconds(const timeval& tv) {
  return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

Mark now() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return {std::chrono::steady_clock::now(), seconds(ru.ru_utime), seconds(ru.ru_stime)};
}

void report(const char* phase, const Mark& from, const Mark& to) {
  const double wall = std::chrono::duration<double>(to.wall - from.wall).count();
  std::printf("%s %.4f %.4f %.4f\n", phase, wall, to.user - from.user, to.sys - from.sys);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bench_phases <package> <installation>\n");
    return 2;
  }
  using namespace ht::updater;
  auto& fs = ht::platform::realFileSystem();
  const std::string installDir = argv[2];
  const std::string updateDir = ht::slashJoin({installDir, "update"});
  const std::string backupDir = ht::slashJoin({updateDir, "backup"});
  const std::string unzipDir = ht::slashJoin({updateDir, "unzip"});

  const Mark start = now();
  initNewDir(fs, backupDir);
  (void)CopyFolder(fs, installDir, backupDir, {.strict = false, .except = "update", .link = true});
  const Mark backedUp = now();
  initNewDir(fs, unzipDir);
  if (ht::Status s = unzip(fs, argv[1], unzipDir, durableFlushFor(fs, unzipDir), extractionWorkers()); !s) {
    std::fprintf(stderr, "%s\n", s.error().text().c_str());
    return 2;
  }
  const Mark extracted = now();
  const InstallFolders folders(installDir);
  HeldFileWait wait(ht::platform::realWaitClock());
  ht::Status s = writeInstallJournal(fs, folders);
  if (s) s = installFromJournal(fs, folders, wait);
  if (!s) {
    std::fprintf(stderr, "%s\n", s.error().text().c_str());
    return 2;
  }
  const Mark installed = now();
  (void)removeAll(fs, unzipDir);
  (void)removeAll(fs, backupDir);
  const Mark cleaned = now();

  report("backup", start, backedUp);
  report("extraction", backedUp, extracted);
  report("install", extracted, installed);
  report("cleanup", installed, cleaned);
  return 0;
}
