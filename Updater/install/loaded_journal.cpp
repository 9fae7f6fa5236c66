#include "loaded_journal.h"

#include <algorithm>
#include <string>

#include "common/paths.h"

namespace ht::updater {

Result<LoadedJournal> loadJournal(platform::FileSystem& fs, const InstallFolders& folders) {
  std::vector<JournalRecord> records;
  JournalVolume volume;
  Status read = readJournal(
      fs, folders.journal,
      [&records](const JournalRecord& rec) {
        records.push_back(rec);
        return Status::ok();
      },
      &volume);
  if (!read) return read.error();
  JournalFiles files = JournalFiles::of(fs, volume, records, folders.installDir);
  return LoadedJournal{std::move(records), std::move(files), volume.stageToken};
}

namespace {

void addOnce(std::vector<std::string>& dirs, std::string dir) {
  if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) dirs.push_back(std::move(dir));
}

}  // namespace

Status removeJournal(platform::FileSystem& fs, const InstallFolders& folders, const LoadedJournal& journal,
                     JournalEnd end) {
  const bool whole = fs.syncsWholeVolume(folders.installDir);
  if (whole) (void)fs.syncVolume(folders.installDir);
  std::vector<std::string> asides;
  std::vector<std::string> targets;
  for (const auto& rec : journal.records) {
    if (whole && !rec.beside) continue;
    const bool replaced = hasOldFile(rec);
    const Places at = placesOf(fs, folders, replaced ? rec.diskPath : rec.path, rec.beside);
    addOnce(targets, systemDir(at.target));
    if (!replaced || rec.beside) continue;
    // The backup's folders, made for this run, with the names of the old files in them: each up
    // to update/ itself.
    for (std::string dir = systemDir(at.aside); dir.size() > folders.updateDir.size(); dir = systemDir(dir)) {
      addOnce(asides, dir);
    }
  }
  if (end == JournalEnd::Installed && !whole) {
    for (const auto& dir : asides) (void)fs.syncFolder(dir);
    if (fs.lstat(folders.heldDir)) (void)fs.syncFolder(folders.heldDir);
  }
  for (const auto& dir : targets) (void)fs.syncFolder(dir);
  if (Status st = fs.removeFile(folders.journal); !st) return st;
  (void)fs.syncFolder(folders.updateDir);
  return Status::ok();
}

}  // namespace ht::updater
