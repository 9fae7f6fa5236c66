#include "places.h"

#include "common/paths.h"
#include "journal.h"

namespace ht::updater {

InstallFolders::InstallFolders(const std::string& dir)
    : installDir(dir),
      updateDir(slashJoin({dir, "update"})),
      backupDir(slashJoin({updateDir, "backup"})),
      unzipDir(slashJoin({updateDir, "unzip"})),
      journal(slashJoin({updateDir, "install.journal"})),
      heldDir(slashJoin({updateDir, "held"})),
      stagedList(slashJoin({updateDir, "install.staged"})) {}

InstallFolders withStageToken(const InstallFolders& folders, const std::string& token) {
  InstallFolders out = folders;
  out.stageToken = token;
  return out;
}

Places placesOf(const platform::FileSystem& fs, const InstallFolders& folders, const std::string& rel, bool beside) {
  std::string target = joinFor(fs, folders.installDir, rel);
  if (beside) {
    std::string staged = stagedName(target, folders.stageToken);
    std::string kept = keptName(target, folders.stageToken);
    return {std::move(target), std::move(staged), std::move(kept)};
  }
  return {std::move(target), joinFor(fs, folders.unzipDir, rel), joinFor(fs, folders.backupDir, rel)};
}

}  // namespace ht::updater
