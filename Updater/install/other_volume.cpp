/*
 * Handles files whose folder is on another volume than update/, where new and old files wait
 * beside their target under names that carry the run's token. stageBeside makes the new file's
 * copy, and StagedList writes such names down so that sweepStagedLeftovers can clear them after a
 * run that stopped. takeKeptName moves the old file aside in its own folder. Once the install is
 * done, finishBeside flushes the folders and then has dropBesideNames delete the spare names, each
 * only after checking which file it holds.
 */
#include "other_volume.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>

#include "common/paths.h"
#include "copy_file.h"
#include "entry_name.h"
#include "file_steps.h"
#include "platform/clock.h"

namespace ht::updater {

using platform::FileSystem;
using Kind = JournalRecord::Kind;

Status stageBeside(FileSystem& fs, const std::string& extracted, const std::string& staged) {
  // A leftover under this name goes first; if it can't be deleted, no copy is started.
  if (Status st = deleteFile(fs, staged); !st) return st;
  return CopyFile(fs, extracted, staged, true);
}

bool dropMadeBeside(FileSystem& fs, const MadeBeside& made) {
  bool all = true;
  // The deletion stands before `&& all` so that it still runs after an earlier failure.
  for (const auto& file : made.files) all = deleteFile(fs, file).isOk() && all;
  // Last made first, so that a folder listed after its parent is removed before it. A folder that
  // is already gone counts as removed.
  for (auto it = made.folders.rbegin(); it != made.folders.rend(); ++it) {
    Status removed = fs.removeDir(*it);
    all = (removed || removed.error().kind() == ErrorKind::NotFound) && all;
  }
  return all;
}

std::string newStageToken(FileSystem& fs, const InstallFolders& folders) {
  std::string identity;
  if (auto id = fs.fileId(folders.unzipDir)) {
    // The dots keep different identities apart: 1 and 23 would otherwise read the same as 12 and
    // 3.
    identity = std::to_string(id->volume) + "." + std::to_string(id->index) + "." + std::to_string(id->indexHigh);
  }
  const uint32_t mixed = static_cast<uint32_t>(
      crc32(0L, reinterpret_cast<const Bytef*>(identity.data()), static_cast<uInt>(identity.size())));
  char token[kStageTokenDigits + 1];
  // Eight digits of time and eight of the identity's CRC make 16. The width is fixed because
  // sweepStagedLeftovers refuses a token of any other length.
  std::snprintf(token, sizeof token, "%08x%08x", static_cast<uint32_t>(platform::nowUnixSeconds()), mixed);
  return token;
}

namespace {

constexpr std::string_view kStagedListHeader = "HTSTAGED ";

}  // namespace

// Returns only after the line is flushed, so a caller that adds a name before making the file or
// folder leaves nothing unlisted if it is stopped. The list file is created by the first call, so
// a run that adds nothing leaves none.
Status StagedList::add(const std::string& rel, bool folder) {
  if (!file_) {
    auto made = fs_.openWrite(folders_.stagedList, 0666);
    if (!made) return made.error();
    file_ = std::move(*made);
    const std::string header = std::string(kStagedListHeader) + folders_.stageToken + "\n";
    if (Status st = file_->write(header.data(), header.size()); !st) return st;
    // Its name on the disk too, before anything it names.
    if (Status st = file_->sync(); !st) return st;
    if (Status st = fs_.syncFolder(folders_.updateDir); !st) return st;
  }
  const std::string line = (folder ? "D " : "F ") + rel + "\n";
  if (Status st = file_->write(line.data(), line.size()); !st) return st;
  return file_->sync();
}

// Closed before it is removed, since Windows may refuse to delete an open file. Also works when
// nothing was ever added.
void StagedList::remove() {
  if (file_) file_->close();
  file_.reset();
  (void)fs_.removeFile(folders_.stagedList);
}

void sweepStagedLeftovers(FileSystem& fs, const InstallFolders& folders) {
  auto text = readWholeFile(fs, folders.stagedList, UINT64_MAX, "");
  if (!text) return;
  std::string_view rest = *text;
  auto nextLine = [&rest]() {
    const size_t end = rest.find('\n');
    // Without a newline `end` is npos, and substr then takes all that is left as the last line.
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    return line;
  };
  const std::string_view header = nextLine();
  if (header.substr(0, kStagedListHeader.size()) != kStagedListHeader) return;
  // The names are built with the token from the list, that of the run which wrote it, not with the
  // one in `folders`.
  const InstallFolders staged = withStageToken(folders, std::string(header.substr(kStagedListHeader.size())));
  if (staged.stageToken.size() != kStageTokenDigits) return;
  std::vector<std::string> madeFolders;
  bool all = true;
  while (!rest.empty()) {
    const std::string_view line = nextLine();
    if (line.size() < 3 || (line[0] != 'F' && line[0] != 'D') || line[1] != ' ') continue;
    const std::string rel(line.substr(2));
    // A line may lead to a deletion, so a path that would leave the installation folder is
    // skipped.
    if (!isInstallPath(rel)) continue;
    if (line[0] == 'D') {
      madeFolders.push_back(placesOf(fs, staged, rel).target);
    } else {
      all = deleteFile(fs, placesOf(fs, staged, rel, true).extracted).isOk() && all;
    }
  }
  // Folders go after the files staged in them, and inner ones before outer ones when they were
  // listed parent first.
  for (auto it = madeFolders.rbegin(); it != madeFolders.rend(); ++it) (void)fs.removeDir(*it);
  // The list stays while a file could not be deleted, so that the next sweep tries again. Folders
  // that stay don't count.
  if (all) (void)fs.removeFile(folders.stagedList);
}

// `old` must be made with `beside` set, so that both names are in one folder and the rename stays
// on its volume. If the earlier aside can't be deleted, the target is left untouched.
Status takeKeptName(FileSystem& fs, const Places& old) {
  if (Status st = deleteFile(fs, old.aside); !st) return st;
  return fs.rename(old.target, old.aside);
}

void dropBesideNames(FileSystem& fs, const InstallFolders& folders, const JournalFiles& files, const JournalRecord& rec,
                     bool installed) {
  if (!rec.beside) return;
  const Places at = placesOf(fs, folders, rec.path, true);
  const bool removed = rec.kind == Kind::RemoveFile;
  // A removal has no new file, so there is no staged copy to look for.
  if (FileAt staged(fs, files, at.extracted); !removed && surely(staged.is(newFileOf(rec)))) {
    (void)deleteFile(fs, at.extracted);
  }
  if (!hasOldFile(rec)) return;
  const Places old = placesOf(fs, folders, rec.diskPath, true);
  FileAt kept(fs, files, old.aside);
  if (!surely(kept.is(oldFileOf(rec)))) return;
  FileAt target(fs, files, old.target);
  // The name goes, never the attribute its other names share.
  const bool done =
      removed ? (target.present().isOk() && !target.present().value()) : surely(target.is(newFileOf(rec)));
  // The kept name goes if the target is the old file itself, or if the install is over and its
  // result is in place. With `installed` false and the new file at the target, it stays, as the
  // undo still needs it.
  if (surely(target.is(oldFileOf(rec))) || (installed && done)) {
    (void)deleteFile(fs, old.aside);
  }
}

// Makes two passes: the folders are flushed before any kept file is deleted, so that the new names
// reach the disk while the old files still exist. If the first pass fails, nothing is deleted.
Status finishBeside(FileSystem& fs, const InstallFolders& folders, const LoadedJournal& journal) {
  std::vector<std::string> dirs;
  Status named = journal.forEach([&](const JournalRecord& rec) {
    if (!rec.beside) return Status::ok();
    std::string dir = systemDir(placesOf(fs, folders, rec.path, true).target);
    if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) dirs.push_back(std::move(dir));
    return Status::ok();
  });
  if (!named) return named;
  for (const auto& dir : dirs) (void)fs.syncFolder(dir);
  return journal.forEach([&](const JournalRecord& rec) {
    dropBesideNames(fs, folders, journal.files, rec, true);
    return Status::ok();
  });
}

}  // namespace ht::updater
