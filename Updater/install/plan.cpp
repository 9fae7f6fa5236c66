// The install's planning: the extraction folder walked, each change decided and checked, the old
// files made safe in the backup, the journal written whole.
#include <algorithm>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/paths.h"
#include "common/text.h"
#include "copy_file.h"
#include "copy_tree.h"
#include "file_steps.h"
#include "install.h"
#include "journal.h"
#include "journal_files.h"
#include "logger.h"
#include "make_folders.h"
#include "messages.h"
#include "other_volume.h"
#include "tree_walk.h"

namespace ht::updater {

using platform::FileSystem;
using Kind = JournalRecord::Kind;

namespace {

// What the planning knows of one folder of the extraction folder while the walk is in it.
struct PlanLevel {
  bool targetNew = false;    // the install creates this folder: nothing below it exists yet
  bool beside = false;       // the folder is on another volume than the extraction folder
  bool keepsIds = true;      // its volume keeps file ids (platform::VolumeInfo::idsLast)
  bool backupReady = false;  // its folder in the backup exists
  std::string diskRel;       // the folder's relative path as spelled on disk
  bool namesRead = false;    // whether `diskNames` holds the installation folder's names
  std::unordered_map<std::string, std::string> diskNames;  // by name in lower case
};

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

// The installation's volume as the journal records it. One that can't be asked is taken to keep
// no ids, so that the journal records what tells its files by their content.
platform::VolumeInfo installationVolume(FileSystem& fs, const InstallFolders& folders) {
  if (auto volume = fs.volumeInfo(folders.installDir)) return *volume;
  platform::VolumeInfo unknown;
  if (auto id = fs.fileId(folders.installDir)) unknown.number = id->volume;
  return unknown;
}

// Walks the extraction folder in the copy's order (names in byte order, depth first: TreeWalk)
// and writes
// a record for each change; notes what it puts in folders on other volumes and the backup's
// folders that took copies made now.
class Planner {
 public:
  Planner(FileSystem& fs, const InstallFolders& folders, const PackageFiles& package, const BackupCopies& copies,
          JournalWriter& writer)
      : staged(fs, folders),
        fs_(fs),
        folders_(folders),
        package_(package),
        copies_(copies),
        writer_(writer),
        // Copies made now are flushed as the backup's were: each one, unless one flush of the
        // volume can stand for them all before the journal is written.
        flushEach_(!fs.syncsWholeVolume(folders.backupDir)),
        unzipId_(fs.fileId(folders.unzipDir)) {}

  Status run(bool idsLast);
  Status planRemovals(const std::vector<std::string>& removals, bool idsLast);
  Status planEmptiedFolders(const std::vector<std::string>& removed);

  MadeBeside made;
  StagedList staged;
  std::vector<std::string> copyFolders;

 private:
  bool onOtherVolume(const std::string& dir);
  std::string diskNameOf(PlanLevel& level, const std::string& name);
  std::string diskPathOf(PlanLevel& level, const std::string& name);
  Status planFolder(TreeWalk& walk, PlanLevel& level, const std::string& path,
                    const std::optional<platform::FileInfo>& existing);
  Status planFile(PlanLevel& level, const std::string& name, const std::string& path,
                  const std::optional<platform::FileInfo>& existing);
  Result<std::optional<JournalRecord>> removalOf(const std::string& rel, bool idsLast);
  Status readNewFile(const std::string& path, const std::string& extracted, JournalRecord& record);
  Status planReplaced(PlanLevel& level, const std::string& name, const platform::FileInfo& existing,
                      JournalRecord& record);

  FileSystem& fs_;
  const InstallFolders& folders_;
  const PackageFiles& package_;
  const BackupCopies& copies_;
  JournalWriter& writer_;
  const bool flushEach_;
  const Result<platform::FileId> unzipId_;
  std::vector<PlanLevel> levels_;  // the folders the walk is in, the extraction folder first
};

// A folder of the installation on another volume (a linked folder) takes no rename from the
// extraction folder; where its identity can't be read, the renames meet whatever is wrong.
bool Planner::onOtherVolume(const std::string& dir) {
  if (!unzipId_) return false;
  auto id = fs_.fileId(dir);
  return id && id->volume != unzipId_->volume;
}

// The name `name` of the level's folder in the installation as spelled on disk: on a file
// system that ignores letter case the package may spell it otherwise.
std::string Planner::diskNameOf(PlanLevel& level, const std::string& name) {
  if (fs_.pathRules() != platform::PathRules::Windows) return name;
  if (!level.namesRead) {
    level.namesRead = true;
    const std::string dir =
        level.diskRel.empty() ? folders_.installDir : joinFor(fs_, folders_.installDir, level.diskRel);
    if (auto entries = fs_.readDir(dir)) {
      for (const auto& entry : *entries) level.diskNames.emplace(asciiLower(entry.name), entry.name);
    }
  }
  auto it = level.diskNames.find(asciiLower(name));
  return it == level.diskNames.end() ? name : it->second;
}

std::string Planner::diskPathOf(PlanLevel& level, const std::string& name) {
  const std::string disk = diskNameOf(level, name);
  return level.diskRel.empty() ? disk : level.diskRel + "/" + disk;
}

Status Planner::run(bool idsLast) {
  TreeWalk walk(fs_, folders_.unzipDir);
  levels_.assign(1, PlanLevel{});
  levels_[0].keepsIds = idsLast;
  if (Status st = walk.start(); !st) return st;
  for (auto step = walk.next(); step != TreeWalk::Step::Done; step = walk.next()) {
    if (step == TreeWalk::Step::Leave) {
      levels_.pop_back();
      continue;
    }
    PlanLevel& level = levels_.back();
    const bool isDir = walk.kind() == EntryKind::Folder;
    const std::string path = walk.relative();
    std::optional<platform::FileInfo> existing;
    if (!level.targetNew) {
      const Places at = placesOf(fs_, folders_, path);
      auto info = fs_.stat(at.target);
      if (info) {
        existing = *info;
      } else if (info.error().kind() != ErrorKind::NotFound) {
        if (!isDir) logger().errorf(msg::kCopyFailed, {at.extracted});
        return info.error();
      }
    }
    Status planned = isDir ? planFolder(walk, level, path, existing) : planFile(level, walk.name(), path, existing);
    if (!planned) return planned;
  }
  return Status::ok();
}

// A folder of the package: created where the installation has none, then walked.
Status Planner::planFolder(TreeWalk& walk, PlanLevel& level, const std::string& path,
                           const std::optional<platform::FileInfo>& existing) {
  const Places at = placesOf(fs_, folders_, path);
  if (existing && !existing->isDir()) return pathError("mkdir", at.target, "not a directory", ErrorKind::NotDirectory);
  PlanLevel inner;
  inner.targetNew = !existing.has_value();
  inner.beside = existing ? onOtherVolume(at.target) : level.beside;
  inner.keepsIds = level.keepsIds;
  if (inner.beside && !level.beside) {
    auto other = fs_.volumeInfo(at.target);
    inner.keepsIds = other && other->idsLast;
  }
  if (existing) inner.diskRel = diskPathOf(level, walk.name());
  if (Status st = walk.descend(); !st) return st;
  levels_.push_back(std::move(inner));
  const PlanLevel& entered = levels_.back();
  if (entered.targetNew) {
    JournalRecord record;
    record.path = path;
    record.kind = Kind::CreateFolder;
    if (Status st = writer_.add(record); !st) return st;
    // A new folder on another volume takes the staged copies of its files: it is made now
    // (the install then finds it there, and the undo removes it as any folder it created).
    if (entered.beside) {
      if (Status st = staged.add(path, true); !st) return st;
      if (Status st = fs_.mkdir(at.target, platform::mode::Perm); !st) return st;
      made.folders.push_back(at.target);
    }
  }
  return Status::ok();
}

// A file of the package: a new one, or one that replaces the installation's file of its name.
Status Planner::planFile(PlanLevel& level, const std::string& name, const std::string& path,
                         const std::optional<platform::FileInfo>& existing) {
  const Places at = placesOf(fs_, folders_, path);
  if (existing && existing->isDir()) {
    logger().errorf(msg::kCopyFailed, {at.extracted});
    return pathError("rename", at.target, "is a directory", ErrorKind::IsDirectory);
  }
  JournalRecord record;
  record.path = path;
  record.beside = level.beside;
  if (Status st = readNewFile(path, at.extracted, record); !st) return st;
  if (existing) {
    if (Status st = planReplaced(level, name, *existing, record); !st) return st;
  } else {
    record.kind = Kind::CreateFile;
  }
  return writer_.add(record);
}

// The extracted file: its identity (which the rename into place keeps) and what the package says
// of it. On another volume, the copy of it staged beside its target.
Status Planner::readNewFile(const std::string& path, const std::string& extracted, JournalRecord& record) {
  const std::string moved = record.beside ? placesOf(fs_, folders_, path, true).extracted : extracted;
  if (record.beside) {
    made.files.push_back(moved);
    Status st = staged.add(path, false);
    if (st) st = stageBeside(fs_, extracted, moved);
    if (!st) {
      logger().errorf(msg::kCopyFailed, {extracted});
      return st;
    }
  }
  auto newId = fs_.fileId(moved);
  if (!newId) {
    logger().errorf(msg::kCopyFailed, {extracted});
    return newId.error();
  }
  record.newId = *newId;
  record.newFile = package_.find(path);
  if (!record.newFile.crcKnown) {
    // A file the package does not list (the release record the run adds): its content is
    // what tells it where its id can't, so it is read.
    auto info = fs_.stat(extracted);
    if (!info) return info.error();
    record.newFile.size = info->size;
    if (auto crc = crcOfFile(fs_, extracted)) {
      record.newFile.crc = *crc;
      record.newFile.crcKnown = true;
    }
  }
  return Status::ok();
}

// The installation's file that the new one replaces: what tells it later, and its old version
// made safe in the backup before the journal names it.
Status Planner::planReplaced(PlanLevel& level, const std::string& name, const platform::FileInfo& existing,
                             JournalRecord& record) {
  const Places at = placesOf(fs_, folders_, record.path);
  record.diskPath = diskPathOf(level, name);
  auto oldId = fs_.fileId(at.target);
  auto own = fs_.lstat(at.target);
  if (!oldId || !own) {
    logger().errorf(msg::kCopyFailed, {at.extracted});
    return oldId ? own.error() : oldId.error();
  }
  record.oldId = *oldId;
  record.oldSize = existing.size;
  // The old file will be moved into the backup's folder of the same name (or kept beside).
  if (!record.beside && !level.backupReady) {
    if (Status st = mkdirAll(fs_, systemDir(at.aside), platform::mode::Perm); !st) {
      logger().errorf(msg::kCopyFailed, {at.extracted});
      return st;
    }
    level.backupReady = true;
  }
  record.kind = Kind::ReplaceFile;
  // A link's own attribute: the link is what the install moves, never its target.
  record.readOnly = (own->mode & (platform::mode::OwnerWrite | platform::mode::Symlink)) == 0;
  if (!record.beside && (own->mode & platform::mode::Symlink) == 0) {
    const std::string aside = placesOf(fs_, folders_, record.diskPath).aside;
    keepInBackup(fs_, at.target, aside, copies_, flushEach_, record);
    if (record.copied) {
      std::string dir = systemDir(aside);
      if (copyFolders.empty() || copyFolders.back() != dir) copyFolders.push_back(std::move(dir));
    }
  }
  // On a volume whose ids don't last, the old file's content is all that will tell it after a
  // remount, or once it moved into the backup.
  if (!record.oldCrcKnown && !level.keepsIds) {
    if (auto crc = crcOfFile(fs_, at.target)) {
      record.oldCrc = *crc;
      record.oldCrcKnown = true;
    }
  }
  return Status::ok();
}

// The files the release drops, after the package's: each a record that moves the very file into
// the backup, where it is a removal the install may make. One that is not (see removalOf) stays,
// logged as "不删除文件:<path>".
Status Planner::planRemovals(const std::vector<std::string>& removals, bool idsLast) {
  std::vector<std::string> removed;  // as spelled on disk
  for (const std::string& rel : removals) {
    auto record = removalOf(rel, idsLast);
    if (!record) return record.error();
    if (!*record) {
      // One that is gone already needs no word.
      const std::string target = placesOf(fs_, folders_, rel).target;
      if (surely(exists(fs_, target))) logger().infof(msg::kRemovalSkipped, {target});
      continue;
    }
    const Places at = placesOf(fs_, folders_, (*record)->diskPath);
    if (Status st = mkdirAll(fs_, systemDir(at.aside), platform::mode::Perm); !st) {
      logger().errorf(msg::kCopyFailed, {at.target});
      return st;
    }
    if (Status st = writer_.add(**record); !st) return st;
    removed.push_back((*record)->diskPath);
  }
  return planEmptiedFolders(removed);
}

// The folders that hold nothing but files removed (and folders emptied) before them: each goes
// too, deepest first, unless the package has a folder of that name.
Status Planner::planEmptiedFolders(const std::vector<std::string>& removed) {
  std::unordered_set<std::string> gone;  // in lower case: what the install takes away
  std::vector<std::string> candidates;
  for (const std::string& path : removed) {
    gone.insert(asciiLower(path));
    for (size_t slash = path.rfind('/'); slash != std::string::npos && slash > 0; slash = path.rfind('/', slash - 1)) {
      candidates.push_back(path.substr(0, slash));
    }
  }
  std::sort(candidates.begin(), candidates.end(), [](const std::string& a, const std::string& b) {
    const auto depth = [](const std::string& s) { return std::count(s.begin(), s.end(), '/'); };
    return depth(a) != depth(b) ? depth(a) > depth(b) : a < b;
  });
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  for (const std::string& folder : candidates) {
    if (gone.count(asciiLower(folder))) continue;
    const Places at = placesOf(fs_, folders_, folder);
    if (surely(exists(fs_, at.extracted))) continue;
    auto entries = fs_.readDir(at.target);
    if (!entries) continue;
    const bool emptied = std::all_of(entries->begin(), entries->end(), [&](const platform::DirEntry& entry) {
      return gone.count(asciiLower(folder + "/" + entry.name)) != 0;
    });
    if (!emptied) continue;
    JournalRecord record;
    record.kind = Kind::RemoveFolder;
    record.path = folder;
    if (Status st = writer_.add(record); !st) return st;
    gone.insert(asciiLower(folder));
  }
  return Status::ok();
}

// The record that removes `rel`, or nothing where the install may not remove it: a path that no
// package could name, a name the package itself installs, anything but a regular file (a folder,
// a link, a junction: never followed), or a file below anything but real folders of the
// installation (a link or junction planted there could lead a removal outside). The file's
// spelling on disk is the one recorded.
Result<std::optional<JournalRecord>> Planner::removalOf(const std::string& rel, bool idsLast) {
  using Nothing = std::optional<JournalRecord>;
  if (!isInstallPath(rel)) return Nothing();
  if (auto packaged = fs_.lstat(placesOf(fs_, folders_, rel).extracted); packaged) return Nothing();
  std::string diskRel;
  for (size_t start = 0;;) {
    const size_t end = rel.find('/', start);
    const std::string name = rel.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const std::string parent = diskRel.empty() ? folders_.installDir : joinFor(fs_, folders_.installDir, diskRel);
    std::string disk = name;
    if (auto entries = fs_.readDir(parent)) {
      for (const auto& entry : *entries) {
        if (equalsIgnoringAsciiCase(entry.name, name)) disk = entry.name;
      }
    }
    diskRel = diskRel.empty() ? disk : diskRel + "/" + disk;
    auto info = fs_.lstat(joinFor(fs_, folders_.installDir, diskRel));
    if (!info) return info.error().kind() == ErrorKind::NotFound ? Result<Nothing>(Nothing()) : info.error();
    const bool link = (info->mode & platform::mode::Symlink) != 0;
    if (end == std::string::npos) {
      if (link || info->isDir()) return Nothing();
      JournalRecord record;
      record.kind = Kind::RemoveFile;
      record.path = rel;
      record.diskPath = diskRel;
      record.oldSize = info->size;
      record.readOnly = (info->mode & platform::mode::OwnerWrite) == 0;
      const std::string target = joinFor(fs_, folders_.installDir, diskRel);
      auto id = fs_.fileId(target);
      if (!id) return id.error();
      record.oldId = *id;
      // Where ids don't last, the content is what tells the file after a remount.
      if (!idsLast) {
        if (auto crc = crcOfFile(fs_, target)) {
          record.oldCrc = *crc;
          record.oldCrcKnown = true;
        }
      }
      return Nothing(std::move(record));
    }
    if (link || !info->isDir()) return Nothing();
    start = end + 1;
  }
}

// The copies that the install relies on are on the disk, and their names in their folders,
// before the journal that names them.
Status flushCopies(FileSystem& fs, const InstallFolders& folders, const std::vector<std::string>& copyFolders) {
  if (copyFolders.empty()) return Status::ok();
  if (fs.syncsWholeVolume(folders.backupDir)) return fs.syncVolume(folders.backupDir);
  for (const auto& dir : copyFolders) {
    if (Status st = fs.syncFolder(dir); !st) return st;
  }
  return Status::ok();
}

}  // namespace

Status writeInstallJournal(FileSystem& fs, const InstallFolders& given, const PackageFiles& package,
                           const BackupCopies& copies, const std::vector<std::string>& removals) {
  // The installation folder itself, as the copy made it when it was missing.
  if (Status st = mkdirAll(fs, given.installDir, platform::mode::Perm); !st) return st;
  sweepStagedLeftovers(fs, given);
  const InstallFolders folders = withStageToken(given, newStageToken(fs, given));
  const platform::VolumeInfo volume = installationVolume(fs, folders);
  auto writer = JournalWriter::create(fs, folders.journal, volume, folders.stageToken);
  if (!writer) return writer.error();
  Planner planner(fs, folders, package, copies, *writer);
  Status written = planner.run(volume.idsLast);
  if (written) written = planner.planRemovals(removals, volume.idsLast);
  if (written) written = flushCopies(fs, folders, planner.copyFolders);
  if (written) written = writer->finish();
  if (written) {
    // The journal names what was staged now.
    planner.staged.remove();
    return written;
  }
  writer->discard();
  // A failed finish removes the journal it wrote; one that stayed all the same still names the
  // staged copies, and the undo that follows removes them.
  if (auto journal = exists(fs, folders.journal); journal && !*journal && dropMadeBeside(fs, planner.made)) {
    planner.staged.remove();
  }
  return written;
}

}  // namespace ht::updater
