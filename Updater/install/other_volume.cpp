#include "other_volume.h"

#include <algorithm>

#include "common/paths.h"
#include "file.h"
#include "file_steps.h"

namespace ht::updater {

using platform::FileSystem;
using Kind = JournalRecord::Kind;

Status stageBeside(FileSystem& fs, const std::string& extracted, const std::string& staged) {
  if (Status st = deleteFile(fs, staged); !st) return st;
  return CopyFile(fs, extracted, staged, true);
}

void dropMadeBeside(FileSystem& fs, const MadeBeside& made) {
  for (const auto& file : made.files) (void)deleteFile(fs, file);
  for (auto it = made.folders.rbegin(); it != made.folders.rend(); ++it) (void)fs.removeDir(*it);
}

Status takeKeptName(FileSystem& fs, const Places& old) {
  if (Status st = deleteFile(fs, old.aside); !st) return st;
  return fs.rename(old.target, old.aside);
}

void dropBesideNames(FileSystem& fs, const InstallFolders& folders, const JournalFiles& files, const JournalRecord& rec,
                     bool installed) {
  if (!rec.beside) return;
  const Places at = placesOf(fs, folders, rec.path, true);
  if (FileAt staged(fs, files, at.extracted); surely(staged.is(newFileOf(rec)))) {
    (void)deleteFile(fs, at.extracted);
  }
  if (rec.kind != Kind::ReplaceFile) return;
  const Places old = placesOf(fs, folders, rec.diskPath, true);
  FileAt kept(fs, files, old.aside);
  if (!surely(kept.is(oldFileOf(rec)))) return;
  FileAt target(fs, files, old.target);
  // The name goes, never the attribute its other names share.
  if (surely(target.is(oldFileOf(rec))) || (installed && surely(target.is(newFileOf(rec))))) {
    (void)deleteFile(fs, old.aside);
  }
}

void finishBeside(FileSystem& fs, const InstallFolders& folders, const JournalFiles& files) {
  std::vector<JournalRecord> beside;
  std::vector<std::string> dirs;
  (void)readJournal(fs, folders.journal, [&](const JournalRecord& rec) -> Status {
    if (!rec.beside) return Status::ok();
    std::string dir = systemDir(placesOf(fs, folders, rec.path, true).target);
    if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) dirs.push_back(std::move(dir));
    beside.push_back(rec);
    return Status::ok();
  });
  for (const auto& dir : dirs) (void)fs.syncFolder(dir);
  for (const auto& rec : beside) dropBesideNames(fs, folders, files, rec, true);
}

}  // namespace ht::updater
