/*
 * Turns an installation folder and a relative path into the full paths an install works on, with
 * other places for the new and old file when the target's folder is on another volume.
 */
#include "places.h"

#include "common/paths.h"
#include "journal.h"

namespace ht::updater {

// Members are initialized in declaration order, so updateDir is set before the four paths built
// from it.
InstallFolders::InstallFolders(const std::string& dir)
    : installDir(dir),
      updateDir(slashJoin({dir, "update"})),
      backupDir(slashJoin({updateDir, "backup"})),
      unzipDir(slashJoin({updateDir, "unzip"})),
      journal(slashJoin({updateDir, "install.journal"})),
      heldDir(slashJoin({updateDir, "held"})) {}

std::string joinFor(const platform::FileSystem& fs, const std::string& dir, const std::string& rel) {
  return fs.pathRules() == platform::PathRules::Posix ? slashJoin({dir, rel}) : systemJoin(dir, rel);
}

Places placesOf(const platform::FileSystem& fs, const InstallFolders& folders, const std::string& rel, bool beside) {
  std::string target = joinFor(fs, folders.installDir, rel);
  if (beside) {
    // Both names are built from target before it is moved into the result.
    std::string staged = target + std::string(kStagedSuffix);
    std::string kept = target + std::string(kKeptSuffix);
    return {std::move(target), std::move(staged), std::move(kept)};
  }
  return {std::move(target), joinFor(fs, folders.unzipDir, rel), joinFor(fs, folders.backupDir, rel)};
}

}  // namespace ht::updater
