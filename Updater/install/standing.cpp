/*
 * Decides, for each journal record that has an old file, whether that old version is still in
 * place, in the backup, or gone, or whether some other file has taken its place. One pass over the
 * journal sorts the last two cases into lists of target paths. Recovery undoes an install only
 * when the list of gone files is empty. Everything here only looks and logs, so it can run before
 * any change is decided on.
 */
#include "standing.h"

#include "install.h"
#include "logger.h"
#include "messages.h"

namespace ht::updater {

using platform::FileSystem;
using Kind = JournalRecord::Kind;

Result<Standing> standingOf(FileSystem& fs, const InstallFolders& folders, const JournalFiles& files,
                            const JournalRecord& rec) {
  const Places at = placesOf(fs, folders, rec.diskPath, rec.beside);
  const RecordedFile oldFile = oldFileOf(rec);
  FileAt target(fs, files, at.target);
  auto present = target.present();
  if (!present) return present.error();
  if (*present) {
    // The old version is tested before the new one, so a file whose two versions are identical
    // counts as in place and needs no backup.
    auto isOld = target.is(oldFile);
    if (!isOld) return isOld.error();
    if (*isOld) return Standing::OldInPlace;
    // In a removed file's place, anything is someone else's.
    if (rec.kind == Kind::RemoveFile) return Standing::Foreign;
    auto isNew = target.is(newFileOf(rec));
    if (!isNew) return isNew.error();
    if (!*isNew) return Standing::Foreign;
  }
  // Reached when the target is empty or holds the new version: only the backup can still supply
  // the old file.
  FileAt aside(fs, files, at.aside);
  auto kept = aside.is(oldFile);
  if (!kept) return kept.error();
  return *kept ? Standing::OldInBackup : Standing::OldGone;
}

// Uses the folders as given, so the caller applies the journal's stage token first.
Result<Unprovable> unprovableFiles(FileSystem& fs, const InstallFolders& folders, const LoadedJournal& journal) {
  Unprovable out;
  Status looked = journal.forEach([&](const JournalRecord& rec) -> Status {
    if (!hasOldFile(rec)) return Status::ok();
    auto standing = standingOf(fs, folders, journal.files, rec);
    if (!standing) return standing.error();
    const std::string target = placesOf(fs, folders, rec.diskPath, rec.beside).target;
    if (*standing == Standing::OldGone) out.missing.push_back(target);
    if (*standing == Standing::Foreign) out.foreign.push_back(target);
    return Status::ok();
  });
  // A failed query discards both lists, since a partial one could pass for nothing missing.
  if (!looked) return looked.error();
  return out;
}

void logForeignFiles(const std::vector<std::string>& foreign) {
  for (const auto& path : foreign) logger().errorf(msg::kNeitherVersion, {path});
}

Error foreignError(const std::string& path) {
  return pathError("rename", path, "the file is neither the old version nor the new one", ErrorKind::Other);
}

Result<std::vector<std::string>> missingOldVersions(FileSystem& fs, const InstallFolders& given,
                                                    const LoadedJournal& journal) {
  const InstallFolders folders = withStageToken(given, journal.stageToken);
  auto unprovable = unprovableFiles(fs, folders, journal);
  if (!unprovable) return unprovable.error();
  // Foreign files are left out, so an empty result says only that no old version is gone.
  return std::move(unprovable->missing);
}

Result<std::vector<std::string>> missingOldVersions(FileSystem& fs, const InstallFolders& folders) {
  auto journal = loadJournal(fs, folders);
  if (!journal) return journal.error();
  return missingOldVersions(fs, folders, *journal);
}

void logMissingOldVersions(const std::vector<std::string>& missing) {
  for (const auto& path : missing) logger().errorf(msg::kOldVersionGone, {path});
}

}  // namespace ht::updater
