#include "install.h"

#include <zlib.h>

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <vector>

#include "common/paths.h"
#include "copy_file.h"
#include "make_folders.h"
#include "remove_tree.h"
#include "journal.h"
#include "journal_files.h"
#include "logger.h"
#include "messages.h"
#include "package_files.h"

namespace ht::updater {
namespace {

using platform::FileSystem;
using Kind = JournalRecord::Kind;

constexpr uint32_t kWritable = 0666;
constexpr uint32_t kReadOnly = 0444;

bool isHeld(const Status& st) {
  return !st && (st.error().kind() == ErrorKind::AccessDenied || st.error().kind() == ErrorKind::Busy);
}

// The three places of one journaled path.
struct Places {
  std::string target;     // in the installation folder
  std::string extracted;  // in the extraction folder, or staged beside the target
  std::string aside;      // in the backup folder, or kept beside the target
};

// A path below `dir` as this file system writes paths: natively '/' throughout, as the rest of
// the log (a '\' there names no such path); on Windows by the system join.
std::string joinFor(const FileSystem& fs, const std::string& dir, const std::string& rel) {
  return fs.pathRules() == platform::PathRules::Posix ? slashJoin({dir, rel}) : systemJoin(dir, rel);
}

Places placesOf(const FileSystem& fs, const InstallFolders& folders, const std::string& rel, bool beside = false) {
  std::string target = joinFor(fs, folders.installDir, rel);
  if (beside) {
    std::string staged = target + std::string(kStagedSuffix);
    std::string kept = target + std::string(kKeptSuffix);
    return {std::move(target), std::move(staged), std::move(kept)};
  }
  return {std::move(target), joinFor(fs, folders.unzipDir, rel), joinFor(fs, folders.backupDir, rel)};
}

// True only for a yes; a failure can't tell, so it counts as no.
bool surely(const Result<bool>& answer) {
  return answer.isOk() && answer.value();
}

// Whether something is at `path`; a failure other than "not found" can't tell.
Result<bool> exists(FileSystem& fs, const std::string& path) {
  auto info = fs.lstat(path);
  if (info) return true;
  if (info.error().kind() == ErrorKind::NotFound || info.error().kind() == ErrorKind::NotDirectory) return false;
  return info.error();
}

// Deletes a file, clearing its read-only attribute when that is what refuses it. Missing is
// success.
Status deleteFile(FileSystem& fs, const std::string& path) {
  Status removed = removeFileClearingReadOnly(fs, path);
  if (!removed && removed.error().kind() == ErrorKind::NotFound) return Status::ok();
  return removed;
}

// Clears the read-only attribute of the file at `path` when it has one. A link keeps its
// target's attribute: the link itself is what moves.
Status makeWritable(FileSystem& fs, const std::string& path) {
  auto info = fs.lstat(path);
  if (!info) return info.error();
  if ((info->mode & (platform::mode::OwnerWrite | platform::mode::Symlink)) != 0) return Status::ok();
  return fs.chmod(path, kWritable);
}

// Gives the file at `path` the read-only attribute `readOnly`; a link is left as it is.
Status restoreAttribute(FileSystem& fs, const std::string& path, bool readOnly) {
  auto info = fs.lstat(path);
  if (!info) return info.error();
  if ((info->mode & platform::mode::Symlink) != 0) return Status::ok();
  if (((info->mode & platform::mode::OwnerWrite) == 0) == readOnly) return Status::ok();
  return fs.chmod(path, readOnly ? kReadOnly : kWritable);
}

// The identity of the file at `path`; nothing when nothing is there.
Result<std::optional<platform::FileId>> idAt(FileSystem& fs, const std::string& path) {
  auto id = fs.fileId(path);
  if (id) return std::optional<platform::FileId>(*id);
  if (id.error().kind() == ErrorKind::NotFound || id.error().kind() == ErrorKind::NotDirectory) {
    return std::optional<platform::FileId>();
  }
  return id.error();
}

// A record that does not match what is on disk is never acted on: after a kill, a record the
// install never reached, or a file rewritten since; or a journal edited by hand.
void skipRecord(const std::string& path) {
  logger().infof(msg::kSkippedRecord, {path});
}

// ---- planning ------------------------------------------------------------------------------

struct PlanLevel {
  std::vector<platform::DirEntry> entries;
  size_t next = 0;
  size_t relLength = 0;      // length of the folder's relative path
  bool targetNew = false;    // the install creates this folder: nothing below it exists yet
  bool beside = false;       // the folder is on another volume than the extraction folder
  bool keepsIds = true;      // its volume keeps file ids (platform::VolumeInfo::idsLast)
  bool backupReady = false;  // its folder in the backup exists
  std::string diskRel;       // the folder's relative path as spelled on disk
  bool namesRead = false;    // whether `diskNames` holds the installation folder's names
  std::unordered_map<std::string, std::string> diskNames;  // by name in lower case
};

std::string lowerAscii(std::string name) {
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return name;
}

// The name `name` of the level's folder in the installation as spelled on disk: on a file
// system that ignores letter case the package may spell it otherwise.
std::string diskNameOf(FileSystem& fs, const InstallFolders& folders, PlanLevel& level, const std::string& name) {
  if (fs.pathRules() != platform::PathRules::Windows) return name;
  if (!level.namesRead) {
    level.namesRead = true;
    const std::string dir = level.diskRel.empty() ? folders.installDir : joinFor(fs, folders.installDir, level.diskRel);
    if (auto entries = fs.readDir(dir)) {
      for (const auto& entry : *entries) level.diskNames.emplace(lowerAscii(entry.name), entry.name);
    }
  }
  auto it = level.diskNames.find(lowerAscii(name));
  return it == level.diskNames.end() ? name : it->second;
}

Status listSorted(FileSystem& fs, const std::string& path, PlanLevel& level) {
  auto entries = fs.readDir(path);
  if (!entries) return entries.error();
  // std::string compares its chars as unsigned bytes: the byte order of UTF-8 names.
  std::sort(entries->begin(), entries->end(),
            [](const platform::DirEntry& a, const platform::DirEntry& b) { return a.name < b.name; });
  level.entries = std::move(*entries);
  return Status::ok();
}

// Copies the extracted file to `staged`, beside its target on another volume, its content on the
// disk before the journal names it. A leftover of a run stopped before its journal was written
// goes first.
Status stageBeside(FileSystem& fs, const std::string& extracted, const std::string& staged) {
  if (Status st = deleteFile(fs, staged); !st) return st;
  return CopyFile(fs, extracted, staged, true);
}

// Makes sure the backup holds the old file of `record` (at `target`) at `aside` before the
// journal names it: a second name of that very file (the backup's, or one made now), or else a
// whole copy, the backup's where it still has the old file's size or one made now, whose size
// and CRC-32 the journal records. A copy of a file that is not read-only is then what the
// install relies on (`copied`): the new file replaces the old name in one rename. Nothing
// changes where neither can be had: the install then moves the old file itself aside, as it
// does any read-only one (no rename replaces that).
void keepInBackup(FileSystem& fs, const std::string& target, const std::string& aside, const BackupCopies& copies,
                  bool flushEach, JournalRecord& record) {
  auto use = [&record](const CopiedFile& copy) {
    record.oldCrc = copy.crc;
    record.oldCrcKnown = true;
    record.copied = !record.readOnly;
  };
  if (auto linked = fs.fileId(aside); linked && *linked == record.oldId) return;
  if (auto copy = copies.files.find(record.diskPath);
      copy != copies.files.end() && copy->second.size == record.oldSize) {
    if (auto there = fs.stat(aside); there && !there->isDir() && there->size == copy->second.size) {
      use(copy->second);
      return;
    }
  }
  // A copy from an earlier backup, or half of one: its own file, whose attribute is nobody else's.
  if (!deleteFile(fs, aside)) return;
  if (fs.link(target, aside)) return;
  if (record.readOnly) return;
  auto copied = CopyFileCounting(fs, target, aside, flushEach);
  if (!copied) {
    (void)deleteFile(fs, aside);
    return;
  }
  use(*copied);
}

// What the planning made in folders on other volumes before the journal existed: the staged
// copies and the new folders that take them.
struct MadeBeside {
  std::vector<std::string> folders;  // parents first
  std::vector<std::string> files;
};

// Removes what the planning made when no journal came of it: nothing names it any more.
void dropMadeBeside(FileSystem& fs, const MadeBeside& made) {
  for (const auto& file : made.files) (void)deleteFile(fs, file);
  for (auto it = made.folders.rbegin(); it != made.folders.rend(); ++it) (void)fs.removeDir(*it);
}

// ---- undo ----------------------------------------------------------------------------------

// Moves the file at `path`, which a running program holds, out of the way into update/held
// (Windows lets a running program's file be renamed, not replaced or deleted).
Status moveAside(FileSystem& fs, const InstallFolders& folders, const std::string& path) {
  if (Status st = mkdirAll(fs, folders.heldDir, platform::mode::Perm); !st) return st;
  const std::string name = path.substr(path.find_last_of("/\\") + 1);
  for (int n = 1;; ++n) {
    const std::string to = joinFor(fs, folders.heldDir, std::to_string(n) + "." + name);
    auto taken = exists(fs, to);
    if (!taken) return taken.error();
    if (!*taken) return fs.rename(path, to);
  }
}

// Beside a target on another volume: the kept second name of the old file goes, and the old
// name itself takes it (a rename within the folder, which neither a read-only file nor one
// that a running program holds refuses). Until the rename the old file is in place, after it
// in the kept name.
Status takeKeptName(FileSystem& fs, const Places& old) {
  if (Status st = deleteFile(fs, old.aside); !st) return st;
  return fs.rename(old.target, old.aside);
}

// Replaces a file in two renames: `clearOld` takes the old name (`old.target`) out of the way,
// then the new file comes in. Each failure is logged with the path its step moved from.
Status inTwoRenames(FileSystem& fs, HeldFileWait& wait, const Places& old, const Places& at,
                    const std::function<Status()>& clearOld) {
  if (Status st = clearOld(); !st) {
    logger().errorf(msg::kCopyFailed, {old.target});
    return st;
  }
  Status st = wait.run([&] { return fs.rename(at.extracted, at.target); });
  if (!st) logger().errorf(msg::kCopyFailed, {at.extracted});
  return st;
}

// Puts the old file from the backup back in place, over the new one if it is there. When the
// package spelled the name otherwise, the new file goes first, so that the old one comes back
// under its own name (a rename over a file may keep the name of the file it replaces).
Status putBack(FileSystem& fs, const InstallFolders& folders, HeldFileWait& wait, const Places& at,
               bool otherSpelling) {
  auto there = exists(fs, at.target);
  if (!there) return there.error();
  if (*there) {
    if (Status st = makeWritable(fs, at.target); !st) return st;
    if (otherSpelling) {
      Status removed = wait.run([&]() -> Status {
        Status gone = fs.removeFile(at.target);
        if (gone || gone.error().kind() == ErrorKind::NotFound || !isHeld(gone)) return gone;
        return moveAside(fs, folders, at.target).isOk() ? Status::ok() : gone;
      });
      if (!removed && removed.error().kind() != ErrorKind::NotFound) return removed;
    }
  }
  return wait.run([&]() -> Status {
    Status moved = fs.rename(at.aside, at.target);
    if (!isHeld(moved)) return moved;
    auto still = exists(fs, at.target);
    if (!still || !*still) return moved;
    if (!moveAside(fs, folders, at.target)) return moved;
    return fs.rename(at.aside, at.target);
  });
}

// Where a replaced file stands: the old file in place (the install never moved it, or the undo
// put it back), the old file in the backup with the new one or nothing in place, the old file
// gone from both, or in place a file that is neither (never the install's to touch).
enum class Standing { OldInPlace, OldInBackup, OldGone, Foreign };

Result<Standing> standingOf(FileSystem& fs, const InstallFolders& folders, const JournalFiles& files,
                            const JournalRecord& rec) {
  const Places at = placesOf(fs, folders, rec.diskPath, rec.beside);
  const RecordedFile oldFile = oldFileOf(rec);
  FileAt target(fs, files, at.target);
  auto present = target.present();
  if (!present) return present.error();
  if (*present) {
    auto isOld = target.is(oldFile);
    if (!isOld) return isOld.error();
    if (*isOld) return Standing::OldInPlace;
    auto isNew = target.is(newFileOf(rec));
    if (!isNew) return isNew.error();
    if (!*isNew) return Standing::Foreign;
  }
  FileAt aside(fs, files, at.aside);
  auto kept = aside.is(oldFile);
  if (!kept) return kept.error();
  return *kept ? Standing::OldInBackup : Standing::OldGone;
}

// Makes sure the backup holds the old file of `rec` under a second name (a hard link) at
// `at.aside`: nothing to do when the backup linked it already; otherwise whatever is there (a
// copy) goes and the link is made. False where no link can be made (another volume, a file
// system without links) or the old name is a symbolic link: then the old file itself moves.
Result<bool> linkAside(FileSystem& fs, const Places& at, const JournalRecord& rec) {
  auto own = fs.lstat(at.target);
  if (!own) return own.error();
  if ((own->mode & platform::mode::Symlink) != 0) return false;
  auto target = idAt(fs, at.target);
  if (!target) return target.error();
  if (!*target || **target != rec.oldId) return false;
  auto aside = idAt(fs, at.aside);
  if (!aside) return aside.error();
  if (*aside && **aside == rec.oldId) return true;
  // A copy of the backup's: its own file, whose attribute is nobody else's.
  if (Status st = deleteFile(fs, at.aside); !st) return st.error();
  return fs.link(at.target, at.aside).isOk();
}

// A replaced file: the old one is put back when the new one (or nothing) is in its place, with
// its old read-only attribute. The old file in place and a file that is neither are not touched.
Status undoReplaced(FileSystem& fs, const InstallFolders& folders, const JournalFiles& files, HeldFileWait& wait,
                    const JournalRecord& rec, std::string& failedAt) {
  const Places at = placesOf(fs, folders, rec.diskPath, rec.beside);
  failedAt = at.target;
  auto standing = standingOf(fs, folders, files, rec);
  if (!standing) return standing.error();
  switch (*standing) {
    case Standing::Foreign:
      skipRecord(at.target);
      return Status::ok();
    case Standing::OldGone:
      failedAt = at.aside;
      return pathError("rename", at.aside, "the old file is neither in place nor in the backup", ErrorKind::NotFound);
    case Standing::OldInBackup:
      failedAt = at.aside;
      if (Status st = putBack(fs, folders, wait, at, rec.diskPath != rec.path); !st) return st;
      failedAt = at.target;
      return restoreAttribute(fs, at.target, rec.readOnly);
    case Standing::OldInPlace:
      // Never moved, so never changed: the install leaves the old file's attribute alone.
      return Status::ok();
  }
  return Status::ok();
}

// Whether the file at `target` is the one the install moved in: the extracted file's identity
// and the recorded size, or its size and CRC-32.
Result<bool> isInstalled(FileSystem& fs, const JournalFiles& files, const std::string& target,
                         const JournalRecord& rec) {
  FileAt at(fs, files, target);
  return at.is(newFileOf(rec));
}

// A created file: deleted only while it is still the file the install put there.
Status undoCreated(FileSystem& fs, const InstallFolders& folders, const JournalFiles& files, HeldFileWait& wait,
                   const JournalRecord& rec, std::string& failedAt) {
  const Places at = placesOf(fs, folders, rec.path, rec.beside);
  failedAt = at.target;
  auto target = exists(fs, at.target);
  if (!target) return target.error();
  if (!*target) return Status::ok();
  auto ours = isInstalled(fs, files, at.target, rec);
  if (!ours) return ours.error();
  if (!*ours) {
    skipRecord(at.target);
    return Status::ok();
  }
  if (Status st = makeWritable(fs, at.target); !st) return st;
  return wait.run([&]() -> Status {
    Status removed = fs.removeFile(at.target);
    if (removed || removed.error().kind() == ErrorKind::NotFound) return Status::ok();
    if (!isHeld(removed)) return removed;
    return moveAside(fs, folders, at.target).isOk() ? Status::ok() : removed;
  });
}

// Whether the extracted file at `path` is still the package's: its declared size and CRC-32.
bool isPackageFile(FileSystem& fs, const std::string& path, const PackageFile& file) {
  if (!file.crcKnown) return false;
  auto info = fs.stat(path);
  if (!info || info->isDir() || info->size != file.size) return false;
  auto crc = crcOfFile(fs, path);
  return crc && *crc == file.crc;
}

// Deletes what a `beside` record leaves next to its target once its change is made or undone:
// the staged copy while it is still the install's new file, and the kept old file while the
// old file is also in place (a second name) or, with `installed`, once the new file is.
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

// The end of an install or a roll-forward for the files in folders on other volumes: their
// renames made durable (the flush of the installation's volume does not reach there), then the
// staged and kept names beside them deleted.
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

// The installation's volume as the journal records it. One that can't be asked is taken to keep
// no ids, so that the journal records what tells its files by their content.
platform::VolumeInfo installationVolume(FileSystem& fs, const InstallFolders& folders) {
  if (auto volume = fs.volumeInfo(folders.installDir)) return *volume;
  platform::VolumeInfo unknown;
  if (auto id = fs.fileId(folders.installDir)) unknown.number = id->volume;
  return unknown;
}

Status removeJournal(FileSystem& fs, const InstallFolders& folders) {
  (void)fs.syncVolume(folders.installDir);
  if (Status st = fs.removeFile(folders.journal); !st) return st;
  (void)fs.syncFolder(folders.updateDir);
  return Status::ok();
}

}  // namespace

InstallFolders::InstallFolders(const std::string& dir)
    : installDir(dir),
      updateDir(slashJoin({dir, "update"})),
      backupDir(slashJoin({updateDir, "backup"})),
      unzipDir(slashJoin({updateDir, "unzip"})),
      journal(slashJoin({updateDir, "install.journal"})),
      heldDir(slashJoin({updateDir, "held"})) {}

Status HeldFileWait::run(const std::function<Status()>& step) {
  int64_t pause = 10;
  for (;;) {
    Status st = step();
    if (!isHeld(st)) return st;
    const int64_t now = clock_.nowMs();
    if (deadline_ < 0) deadline_ = now + budgetMs_;
    if (now >= deadline_) return st;
    clock_.sleepMs(std::min(pause, deadline_ - now));
    pause = std::min<int64_t>(pause * 2, 500);
  }
}

namespace {

// Walks the extraction folder and writes a record for each change into `writer`; notes in `made`
// what it puts in folders on other volumes.
Status planInstall(FileSystem& fs, const InstallFolders& folders, const PackageFiles& package,
                   const BackupCopies& copies, const platform::VolumeInfo& volume, JournalWriter& writer,
                   MadeBeside& made, std::vector<std::string>& copyFolders) {
  // Copies made now are flushed as the backup's were: each one, unless one flush of the volume
  // can stand for them all before the journal is written.
  const bool flushEach = !fs.syncsWholeVolume(folders.backupDir);
  std::vector<PlanLevel> levels(1);
  if (Status st = listSorted(fs, folders.unzipDir, levels[0]); !st) return st;
  levels[0].keepsIds = volume.idsLast;
  // A folder of the installation on another volume (a linked folder) takes no rename from the
  // extraction folder; where its identity can't be read, the renames meet whatever is wrong.
  auto unzipId = fs.fileId(folders.unzipDir);
  auto onOtherVolume = [&](const std::string& dir) {
    if (!unzipId) return false;
    auto id = fs.fileId(dir);
    return id && id->volume != unzipId->volume;
  };
  std::string rel;  // relative path of the current folder
  while (!levels.empty()) {
    PlanLevel& level = levels.back();
    if (level.next == level.entries.size()) {
      levels.pop_back();
      if (!levels.empty()) rel.resize(levels.back().relLength);
      continue;
    }
    const platform::DirEntry entry = level.entries[level.next++];
    const std::string path = rel.empty() ? entry.name : rel + "/" + entry.name;
    const Places at = placesOf(fs, folders, path);
    std::optional<platform::FileInfo> existing;
    if (!level.targetNew) {
      auto info = fs.stat(at.target);
      if (info) {
        existing = *info;
      } else if (info.error().kind() != ErrorKind::NotFound) {
        if (!entry.isDir) logger().errorf(msg::kCopyFailed, {at.extracted});
        return info.error();
      }
    }
    JournalRecord record;
    record.path = path;
    if (entry.isDir) {
      if (existing && !existing->isDir())
        return pathError("mkdir", at.target, "not a directory", ErrorKind::NotDirectory);
      PlanLevel inner;
      inner.targetNew = !existing.has_value();
      inner.beside = existing ? onOtherVolume(at.target) : level.beside;
      inner.keepsIds = level.keepsIds;
      if (inner.beside && !level.beside) {
        auto other = fs.volumeInfo(at.target);
        inner.keepsIds = other && other->idsLast;
      }
      inner.relLength = path.size();
      if (existing) {
        const std::string disk = diskNameOf(fs, folders, level, entry.name);
        inner.diskRel = level.diskRel.empty() ? disk : level.diskRel + "/" + disk;
      }
      if (Status st = listSorted(fs, at.extracted, inner); !st) return st;
      if (inner.targetNew) {
        record.kind = Kind::CreateFolder;
        if (Status st = writer.add(record); !st) return st;
        // A new folder on another volume takes the staged copies of its files: it is made now
        // (the install then finds it there, and the undo removes it as any folder it created).
        if (inner.beside) {
          if (Status st = fs.mkdir(at.target, platform::mode::Perm); !st) return st;
          made.folders.push_back(at.target);
        }
      }
      levels.push_back(std::move(inner));
      rel = path;
      continue;
    }
    if (existing && existing->isDir()) {
      logger().errorf(msg::kCopyFailed, {at.extracted});
      return pathError("rename", at.target, "is a directory", ErrorKind::IsDirectory);
    }
    // The extracted file: its identity (which the rename into place keeps) and what the package
    // says of it. On another volume, the copy of it staged beside its target.
    record.beside = level.beside;
    const std::string moved = record.beside ? placesOf(fs, folders, path, true).extracted : at.extracted;
    if (record.beside) {
      made.files.push_back(moved);
      if (Status st = stageBeside(fs, at.extracted, moved); !st) {
        logger().errorf(msg::kCopyFailed, {at.extracted});
        return st;
      }
    }
    auto newId = fs.fileId(moved);
    if (!newId) {
      logger().errorf(msg::kCopyFailed, {at.extracted});
      return newId.error();
    }
    record.newId = *newId;
    record.newFile = package.find(path);
    if (!record.newFile.crcKnown) {
      // A file the package does not list (the release record the run adds): its content is
      // what tells it where its id can't, so it is read.
      auto extracted = fs.stat(at.extracted);
      if (!extracted) return extracted.error();
      record.newFile.size = extracted->size;
      if (auto crc = crcOfFile(fs, at.extracted)) {
        record.newFile.crc = *crc;
        record.newFile.crcKnown = true;
      }
    }
    if (existing) {
      const std::string disk = diskNameOf(fs, folders, level, entry.name);
      record.diskPath = level.diskRel.empty() ? disk : level.diskRel + "/" + disk;
      auto oldId = fs.fileId(at.target);
      auto own = fs.lstat(at.target);
      if (!oldId || !own) {
        logger().errorf(msg::kCopyFailed, {at.extracted});
        return oldId ? own.error() : oldId.error();
      }
      record.oldId = *oldId;
      record.oldSize = existing->size;
      // The old file will be moved into the backup's folder of the same name (or kept beside).
      if (!record.beside && !levels.back().backupReady) {
        if (Status st = mkdirAll(fs, systemDir(at.aside), platform::mode::Perm); !st) {
          logger().errorf(msg::kCopyFailed, {at.extracted});
          return st;
        }
        levels.back().backupReady = true;
      }
      record.kind = Kind::ReplaceFile;
      // A link's own attribute: the link is what the install moves, never its target.
      record.readOnly = (own->mode & (platform::mode::OwnerWrite | platform::mode::Symlink)) == 0;
      if (!record.beside && (own->mode & platform::mode::Symlink) == 0) {
        keepInBackup(fs, at.target, placesOf(fs, folders, record.diskPath).aside, copies, flushEach, record);
        if (record.copied) {
          std::string dir = systemDir(placesOf(fs, folders, record.diskPath).aside);
          if (copyFolders.empty() || copyFolders.back() != dir) copyFolders.push_back(std::move(dir));
        }
      }
      // On a volume whose ids don't last, the old file's content is all that will tell it after
      // a remount, or once it moved into the backup.
      if (!record.oldCrcKnown && !levels.back().keepsIds) {
        if (auto crc = crcOfFile(fs, at.target)) {
          record.oldCrc = *crc;
          record.oldCrcKnown = true;
        }
      }
    } else {
      record.kind = Kind::CreateFile;
    }
    if (Status st = writer.add(record); !st) return st;
  }
  return Status::ok();
}

}  // namespace

Status writeInstallJournal(FileSystem& fs, const InstallFolders& folders, const PackageFiles& package,
                           const BackupCopies& copies) {
  // The installation folder itself, as the copy made it when it was missing.
  if (Status st = mkdirAll(fs, folders.installDir, platform::mode::Perm); !st) return st;
  const platform::VolumeInfo volume = installationVolume(fs, folders);
  auto writer = JournalWriter::create(fs, folders.journal, volume);
  if (!writer) return writer.error();
  MadeBeside made;
  std::vector<std::string> copyFolders;
  Status written = planInstall(fs, folders, package, copies, volume, *writer, made, copyFolders);
  // The copies that the install relies on are on the disk, and their names in their folders,
  // before the journal that names them.
  if (written && !copyFolders.empty()) {
    if (fs.syncsWholeVolume(folders.backupDir)) {
      written = fs.syncVolume(folders.backupDir);
    } else {
      for (const auto& dir : copyFolders) {
        if (written) written = fs.syncFolder(dir);
      }
    }
  }
  if (written) written = writer->finish();
  if (!written) {
    writer->discard();
    // A journal that made it to its name (its folder's flush failed) still names the staged
    // copies: the undo that follows removes them.
    if (auto journal = exists(fs, folders.journal); journal && !*journal) dropMadeBeside(fs, made);
  }
  return written;
}

Status installFromJournal(FileSystem& fs, const InstallFolders& folders, HeldFileWait& wait) {
  Status done = readJournal(fs, folders.journal, [&](const JournalRecord& rec) -> Status {
    const Places at = placesOf(fs, folders, rec.path, rec.beside);
    switch (rec.kind) {
      case Kind::CreateFolder: {
        Status made = fs.mkdir(at.target, platform::mode::Perm);
        if (made) return made;
        auto info = fs.stat(at.target);
        return info && info->isDir() ? Status::ok() : made;
      }
      case Kind::CreateFile: {
        Status moved = wait.run([&] { return fs.rename(at.extracted, at.target); });
        if (!moved) logger().errorf(msg::kCopyFailed, {at.extracted});
        return moved;
      }
      case Kind::ReplaceFile: {
        const Places old = placesOf(fs, folders, rec.diskPath, rec.beside);
        // The backup holds a flushed copy of the old file (no links here): the new file
        // replaces the old name in one rename, so the name never holds nothing. One that a
        // running program holds goes into update/held first, as below.
        if (rec.copied) {
          Status over = fs.rename(at.extracted, at.target);
          if (over || !isHeld(over)) {
            if (!over) logger().errorf(msg::kCopyFailed, {at.extracted});
            return over;
          }
          return inTwoRenames(fs, wait, old, at,
                              [&] { return wait.run([&] { return moveAside(fs, folders, old.target); }); });
        }
        // Where the volume has links, the backup holds the old file under a second name and the
        // new file replaces the old name in one rename: the name never holds nothing.
        auto linked = linkAside(fs, old, rec);
        if (linked && *linked) {
          Status over = fs.rename(at.extracted, at.target);
          if (over || !isHeld(over)) {
            if (!over) logger().errorf(msg::kCopyFailed, {at.extracted});
            return over;
          }
          // A read-only old file, or one a running program holds (Windows renames it, but
          // replaces it by no name): its name goes out of the way into update/held (the backup
          // already has the file) and the new one comes in, one rename after the other. On
          // another volume, which update/held is not on, the old name takes the place of its
          // kept second name instead.
          return inTwoRenames(fs, wait, old, at, [&] {
            return wait.run([&] { return rec.beside ? takeKeptName(fs, old) : moveAside(fs, folders, old.target); });
          });
        }
        // No link: the copy the backup made goes; the very file takes its place, with whatever
        // the application wrote to it since, under the name it has on disk.
        // A read-only file moves as it is (only a read-only file at the destination refuses a
        // rename): its attribute is never touched, nor a link's target's.
        return inTwoRenames(fs, wait, old, at, [&] {
          Status st = deleteFile(fs, old.aside);
          return st ? wait.run([&] { return fs.rename(old.target, old.aside); }) : st;
        });
      }
    }
    return Status::ok();
  });
  if (!done) return done;
  auto files = JournalFiles::read(fs, folders.journal, folders.installDir);
  if (files) finishBeside(fs, folders, *files);
  // Every rename must be on the disk before the journal goes.
  return removeJournal(fs, folders);
}

namespace {

// The replaced files the undo can't put right: old versions gone from their place and from the
// backup, and names that hold neither version.
struct Unprovable {
  std::vector<std::string> missing;
  std::vector<std::string> foreign;
};

Result<Unprovable> unprovableFiles(FileSystem& fs, const InstallFolders& folders, const JournalFiles& files) {
  Unprovable out;
  Status read = readJournal(fs, folders.journal, [&](const JournalRecord& rec) -> Status {
    if (rec.kind != Kind::ReplaceFile) return Status::ok();
    auto standing = standingOf(fs, folders, files, rec);
    if (!standing) return standing.error();
    const std::string target = placesOf(fs, folders, rec.diskPath, rec.beside).target;
    if (*standing == Standing::OldGone) out.missing.push_back(target);
    if (*standing == Standing::Foreign) out.foreign.push_back(target);
    return Status::ok();
  });
  if (!read) return read.error();
  return out;
}

// A name that holds neither the old file nor the new one: nothing the journal recorded says
// what it is, so neither an undo nor a roll-forward may put anything in its place.
void logForeignFiles(const std::vector<std::string>& foreign) {
  for (const auto& path : foreign) logger().errorf(msg::kNeitherVersion, {path});
}

Error foreignError(const std::string& path) {
  return pathError("rename", path, "the file is neither the old version nor the new one", ErrorKind::Other);
}

}  // namespace

Result<std::vector<std::string>> missingOldVersions(FileSystem& fs, const InstallFolders& folders) {
  auto files = JournalFiles::read(fs, folders.journal, folders.installDir);
  if (!files) return files.error();
  auto unprovable = unprovableFiles(fs, folders, *files);
  if (!unprovable) return unprovable.error();
  return std::move(unprovable->missing);
}

void logMissingOldVersions(const std::vector<std::string>& missing) {
  for (const auto& path : missing) logger().errorf(msg::kOldVersionGone, {path});
}

Status undoInstall(FileSystem& fs, const InstallFolders& folders, HeldFileWait& wait) {
  auto present = exists(fs, folders.journal);
  if (!present) return present.error();
  if (!*present) return Status::ok();

  auto files = JournalFiles::read(fs, folders.journal, folders.installDir);
  if (!files) return files.error();
  // Put back only when every old file can be, over files that are provably the install's: an
  // undo that left some new files, or put an old one over someone else's, would mix the
  // versions without a word.
  auto unprovable = unprovableFiles(fs, folders, *files);
  if (!unprovable) return unprovable.error();
  if (!unprovable->missing.empty()) {
    logMissingOldVersions(unprovable->missing);
    return pathError("rename", unprovable->missing.front(), "the old file is neither in place nor in the backup",
                     ErrorKind::NotFound);
  }
  if (!unprovable->foreign.empty()) {
    logForeignFiles(unprovable->foreign);
    return foreignError(unprovable->foreign.front());
  }
  std::vector<std::string> createdFolders;  // in the journal's order: parents first
  std::optional<Error> first;
  auto failed = [&first](const Error& e, const std::string& path) {
    logger().errorf(msg::kCopyFailed, {path});
    if (!first) first = e;
  };
  Status read = readJournal(fs, folders.journal, [&](const JournalRecord& rec) -> Status {
    std::string failedAt;
    Status st;
    switch (rec.kind) {
      case Kind::CreateFolder:
        createdFolders.push_back(rec.path);
        return Status::ok();
      case Kind::CreateFile:
        st = undoCreated(fs, folders, *files, wait, rec, failedAt);
        break;
      case Kind::ReplaceFile:
        st = undoReplaced(fs, folders, *files, wait, rec, failedAt);
        break;
    }
    if (!st) {
      failed(st.error(), failedAt);
    } else {
      dropBesideNames(fs, folders, *files, rec, false);
    }
    return Status::ok();
  });
  if (!read) return read;
  for (auto it = createdFolders.rbegin(); it != createdFolders.rend(); ++it) {
    const std::string target = joinFor(fs, folders.installDir, *it);
    Status removed = wait.run([&] { return fs.removeDir(target); });
    if (!removed && removed.error().kind() != ErrorKind::NotFound) failed(removed.error(), target);
  }
  if (first) return *first;
  return removeJournal(fs, folders);
}

Result<bool> canRollForward(FileSystem& fs, const InstallFolders& folders) {
  auto files = JournalFiles::read(fs, folders.journal, folders.installDir);
  if (!files) return files.error();
  bool possible = true;
  std::vector<std::string> foreign;
  Status read = readJournal(fs, folders.journal, [&](const JournalRecord& rec) -> Status {
    if (rec.kind == Kind::CreateFolder) return Status::ok();
    const Places at = placesOf(fs, folders, rec.path, rec.beside);
    FileAt target(fs, *files, at.target);
    auto done = target.is(newFileOf(rec));
    if (!done) return done.error();
    if (*done) return Status::ok();
    if (!isPackageFile(fs, at.extracted, rec.newFile)) {
      possible = false;
      return Error("stop");
    }
    // What the new file will replace: nothing, or the old file.
    auto present = target.present();
    if (!present) return present.error();
    if (!*present) return Status::ok();
    auto old = rec.kind == Kind::ReplaceFile ? target.is(oldFileOf(rec)) : Result<bool>(false);
    if (!old) return old.error();
    if (!*old) foreign.push_back(at.target);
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
    const Places at = placesOf(fs, folders, rec.path, rec.beside);
    if (rec.kind == Kind::CreateFolder) {
      Status made = fs.mkdir(at.target, platform::mode::Perm);
      if (made) return made;
      auto info = fs.stat(at.target);
      return info && info->isDir() ? Status::ok() : made;
    }
    FileAt target(fs, *files, at.target);
    auto installed = target.is(newFileOf(rec));
    if (!installed) return installed.error();
    if (*installed) return Status::ok();
    auto present = target.present();
    if (!present) return present.error();
    // In place: nothing, or the old file (for a replaced one); anything else is not ours.
    auto old = *present && rec.kind == Kind::ReplaceFile ? target.is(oldFileOf(rec)) : Result<bool>(false);
    if (!old) return old.error();
    if (*present && !*old) {
      skipRecord(at.target);
      return Status::ok();
    }
    if (*present) {
      if (Status st = makeWritable(fs, at.target); !st) return st;
    }
    Status moved = wait.run([&] { return fs.rename(at.extracted, at.target); });
    if (!moved) logger().errorf(msg::kCopyFailed, {at.extracted});
    return moved;
  });
  if (!done) return done;
  finishBeside(fs, folders, *files);
  return removeJournal(fs, folders);
}

}  // namespace ht::updater
