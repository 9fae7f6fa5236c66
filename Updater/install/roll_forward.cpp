// Finishing an install that was stopped part-way, from the extraction folder.
#include <string>
#include <vector>

#include "apply.h"
#include "file_steps.h"
#include "install.h"
#include "journal_files.h"
#include "other_volume.h"
#include "standing.h"

namespace ht::updater {

using platform::FileSystem;
using Kind = JournalRecord::Kind;

namespace {

// Whether the extracted file at `path` is still the package's: its declared size and CRC-32.
bool isPackageFile(FileSystem& fs, const std::string& path, const PackageFile& file) {
  if (!file.crcKnown) return false;
  auto info = fs.stat(path);
  if (!info || info->isDir() || info->size != file.size) return false;
  auto crc = crcOfFile(fs, path);
  return crc && *crc == file.crc;
}

// What a file's record finds in its place when the roll-forward comes to it.
enum class InPlace { New, Old, Nothing, Foreign };

Result<InPlace> inPlace(FileSystem& fs, const JournalFiles& files, const JournalRecord& rec, const Places& at) {
  FileAt target(fs, files, at.target);
  if (rec.kind == Kind::RemoveFile) {
    // Done once nothing is there; the old file still there is the change to make.
    auto present = target.present();
    if (!present) return present.error();
    if (!*present) return InPlace::New;
    auto old = target.is(oldFileOf(rec));
    if (!old) return old.error();
    return *old ? InPlace::Old : InPlace::Foreign;
  }
  auto installed = target.is(newFileOf(rec));
  if (!installed) return installed.error();
  if (*installed) return InPlace::New;
  auto present = target.present();
  if (!present) return present.error();
  if (!*present) return InPlace::Nothing;
  auto old = hasOldFile(rec) ? target.is(oldFileOf(rec)) : Result<bool>(false);
  if (!old) return old.error();
  return *old ? InPlace::Old : InPlace::Foreign;
}

}  // namespace

Result<bool> canRollForward(FileSystem& fs, const InstallFolders& folders) {
  auto journal = loadJournal(fs, folders);
  if (!journal) return journal.error();
  return canRollForward(fs, folders, *journal);
}

Result<bool> canRollForward(FileSystem& fs, const InstallFolders& given, const LoadedJournal& journal) {
  const InstallFolders folders = withStageToken(given, journal.stageToken);
  std::vector<std::string> foreign;
  bool missing = false;  // a new file that is neither in place nor as the package declared it
  Status looked = journal.forEach([&](const JournalRecord& rec) -> Status {
    if (!hasFileId(rec)) return Status::ok();
    const Places at = placesOf(fs, folders, rec.path, rec.beside);
    auto found = inPlace(fs, journal.files, rec, at);
    if (!found) return found.error();
    if (*found == InPlace::New) return Status::ok();
    if (rec.kind != Kind::RemoveFile && !isPackageFile(fs, at.extracted, rec.newFile)) {
      missing = true;
      return Error("no package file");  // ends the pass: the answer is known
    }
    // What the new file will replace: nothing, or the old file.
    if (*found == InPlace::Foreign) foreign.push_back(at.target);
    return Status::ok();
  });
  if (missing) return false;
  if (!looked) return looked.error();
  if (!foreign.empty()) {
    logForeignFiles(foreign);
    return false;
  }
  return true;
}

Status rollForwardInstall(FileSystem& fs, const InstallFolders& folders, HeldFileWait& wait) {
  auto journal = loadJournal(fs, folders);
  if (!journal) return journal.error();
  return rollForwardInstall(fs, folders, wait, *journal);
}

namespace {

// The change of one record that the install did not make yet, made now.
Status rollForwardRecord(FileSystem& fs, const InstallFolders& folders, HeldFileWait& wait, const JournalFiles& files,
                         const JournalRecord& rec) {
  if (!hasFileId(rec)) return applyRecord(fs, folders, wait, rec);
  const Places at = placesOf(fs, folders, rec.path, rec.beside);
  auto found = inPlace(fs, files, rec, at);
  if (!found) return found.error();
  switch (*found) {
    case InPlace::New:
      return Status::ok();
    case InPlace::Foreign:
      skipRecord(at.target);
      return Status::ok();
    case InPlace::Nothing:
      // A replaced file's old version is in the backup already.
      return moveIn(fs, wait, at);
    case InPlace::Old:
      // A removed file is not wanted again once the install is finished, nor is its backup.
      if (rec.kind == Kind::RemoveFile) return deleteFile(fs, at.target);
      // Unlike the install, which never touches the old file's attribute (the backup's second
      // name of it shares it, and an undo may still need it), the roll-forward clears it and
      // moves the new file in over the old one: the backup may be gone by now (nothing the
      // roll-forward needs), and the old file is not wanted again once the install is finished.
      if (Status st = makeWritable(fs, at.target); !st) return st;
      return moveIn(fs, wait, at);
  }
  return Status::ok();
}

}  // namespace

Status rollForwardInstall(FileSystem& fs, const InstallFolders& given, HeldFileWait& wait, LoadedJournal& journal) {
  const InstallFolders folders = withStageToken(given, journal.stageToken);
  Status done = journal.forEach(
      [&](const JournalRecord& rec) { return rollForwardRecord(fs, folders, wait, journal.files, rec); });
  if (!done) return done;
  if (Status st = finishBeside(fs, folders, journal); !st) return st;
  return removeJournal(fs, folders, journal, JournalEnd::Installed);
}

}  // namespace ht::updater
