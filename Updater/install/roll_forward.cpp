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
  auto installed = target.is(newFileOf(rec));
  if (!installed) return installed.error();
  if (*installed) return InPlace::New;
  auto present = target.present();
  if (!present) return present.error();
  if (!*present) return InPlace::Nothing;
  auto old = rec.kind == Kind::ReplaceFile ? target.is(oldFileOf(rec)) : Result<bool>(false);
  if (!old) return old.error();
  return *old ? InPlace::Old : InPlace::Foreign;
}

}  // namespace

Result<bool> canRollForward(FileSystem& fs, const InstallFolders& folders) {
  auto files = JournalFiles::read(fs, folders.journal, folders.installDir);
  if (!files) return files.error();
  bool possible = true;
  std::vector<std::string> foreign;
  Status read = readJournal(fs, folders.journal, [&](const JournalRecord& rec) -> Status {
    if (rec.kind == Kind::CreateFolder) return Status::ok();
    const Places at = placesOf(fs, folders, rec.path, rec.beside);
    auto found = inPlace(fs, *files, rec, at);
    if (!found) return found.error();
    if (*found == InPlace::New) return Status::ok();
    if (!isPackageFile(fs, at.extracted, rec.newFile)) {
      possible = false;
      return Error("stop");
    }
    // What the new file will replace: nothing, or the old file.
    if (*found == InPlace::Foreign) foreign.push_back(at.target);
    return Status::ok();
  });
  if (!possible) return false;
  if (!read) return read.error();
  if (!foreign.empty()) {
    logForeignFiles(foreign);
    return false;
  }
  return true;
}

Status rollForwardInstall(FileSystem& fs, const InstallFolders& folders, HeldFileWait& wait) {
  auto files = JournalFiles::read(fs, folders.journal, folders.installDir);
  if (!files) return files.error();
  Status done = readJournal(fs, folders.journal, [&](const JournalRecord& rec) -> Status {
    if (rec.kind == Kind::CreateFolder) return applyRecord(fs, folders, wait, rec);
    const Places at = placesOf(fs, folders, rec.path, rec.beside);
    auto found = inPlace(fs, *files, rec, at);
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
        // Unlike the install, which never touches the old file's attribute (the backup's second
        // name of it shares it, and an undo may still need it), the roll-forward clears it and
        // moves the new file in over the old one: the backup may be gone by now (nothing the
        // roll-forward needs), and the old file is not wanted again once the install is finished.
        if (Status st = makeWritable(fs, at.target); !st) return st;
        return moveIn(fs, wait, at);
    }
    return Status::ok();
  });
  if (!done) return done;
  finishBeside(fs, folders, *files);
  return removeJournal(fs, folders);
}

}  // namespace ht::updater
