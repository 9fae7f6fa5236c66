#include "apply.h"

#include "install.h"
#include "journal_files.h"
#include "logger.h"
#include "messages.h"
#include "other_volume.h"

namespace ht::updater {

using platform::FileSystem;
using Kind = JournalRecord::Kind;

namespace {

Status makeFolder(FileSystem& fs, const std::string& path) {
  Status made = fs.mkdir(path, platform::mode::Perm);
  if (made) return made;
  auto info = fs.stat(path);
  return info && info->isDir() ? Status::ok() : made;
}

// Replaces a file in two renames: `clearOld` takes the old name (`old.target`) out of the way,
// then the new file comes in. Each failure is logged with the path its step moved from.
Status inTwoRenames(FileSystem& fs, HeldFileWait& wait, const Places& old, const Places& at,
                    const std::function<Status()>& clearOld) {
  if (Status st = clearOld(); !st) {
    logger().errorf(msg::kCopyFailed, {old.target});
    return st;
  }
  return moveIn(fs, wait, at);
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

// The new file replaces the old name in one rename, the backup holding the old file already.
// Where the rename is refused as a held file's would be (a read-only old file, or one a running
// program holds: Windows renames it, but replaces it by no name), the old name goes out of the
// way by `clearOld` and the new file comes in, one rename after the other.
Status replaceInOneRename(FileSystem& fs, HeldFileWait& wait, const Places& old, const Places& at,
                          const std::function<Status()>& clearOld) {
  Status over = fs.rename(at.extracted, at.target);
  if (over || !isHeld(over)) {
    if (!over) logger().errorf(msg::kCopyFailed, {at.extracted});
    return over;
  }
  return inTwoRenames(fs, wait, old, at, clearOld);
}

Status replaceFile(FileSystem& fs, const InstallFolders& folders, HeldFileWait& wait, const JournalRecord& rec,
                   const Places& at) {
  const Places old = placesOf(fs, folders, rec.diskPath, rec.beside);
  // The backup holds a flushed copy of the old file (no links here). One that can't be
  // replaced goes into update/held.
  if (rec.copied) {
    return replaceInOneRename(fs, wait, old, at,
                              [&] { return wait.run([&] { return moveAside(fs, folders, old.target); }); });
  }
  // Where the volume has links, the backup holds the old file under a second name. On another
  // volume, which update/held is not on, the old name takes the place of its kept second name
  // instead of going into update/held.
  auto linked = linkAside(fs, old, rec);
  if (linked && *linked) {
    return replaceInOneRename(fs, wait, old, at, [&] {
      return wait.run([&] { return rec.beside ? takeKeptName(fs, old) : moveAside(fs, folders, old.target); });
    });
  }
  // No link: the copy the backup made goes; the very file takes its place, with whatever the
  // application wrote to it since, under the name it has on disk. A read-only file moves as it
  // is (only a read-only file at the destination refuses a rename).
  return inTwoRenames(fs, wait, old, at, [&] {
    Status st = deleteFile(fs, old.aside);
    return st ? wait.run([&] { return fs.rename(old.target, old.aside); }) : st;
  });
}

// A file the release dropped: the very file moves into the backup (or, on another volume, to its
// kept name beside it), whatever copy or second name of it the backup had going first. One
// rename: the file is whole under its name or under the backup's, and the undo renames it back.
// Neither its content nor its attribute is touched.
Status removeFile(FileSystem& fs, const InstallFolders& folders, HeldFileWait& wait, const JournalRecord& rec) {
  const Places old = placesOf(fs, folders, rec.diskPath, rec.beside);
  Status moved = wait.run([&] {
    if (rec.beside) return takeKeptName(fs, old);
    Status cleared = deleteFile(fs, old.aside);
    return cleared ? fs.rename(old.target, old.aside) : cleared;
  });
  if (!moved) logger().errorf(msg::kCopyFailed, {old.target});
  return moved;
}

}  // namespace

Status moveIn(FileSystem& fs, HeldFileWait& wait, const Places& at) {
  Status moved = wait.run([&] { return fs.rename(at.extracted, at.target); });
  if (!moved) logger().errorf(msg::kCopyFailed, {at.extracted});
  return moved;
}

Status applyRecord(FileSystem& fs, const InstallFolders& folders, HeldFileWait& wait, const JournalRecord& rec) {
  const Places at = placesOf(fs, folders, rec.path, rec.beside);
  switch (rec.kind) {
    case Kind::CreateFolder:
      return makeFolder(fs, at.target);
    case Kind::CreateFile:
      return moveIn(fs, wait, at);
    case Kind::ReplaceFile:
      return replaceFile(fs, folders, wait, rec, at);
    case Kind::RemoveFile:
      return removeFile(fs, folders, wait, rec);
    case Kind::RemoveFolder:
      // Emptied by the removals before it; one that someone filled since stays.
      (void)fs.removeDir(at.target);
      return Status::ok();
  }
  return Status::ok();
}

Status installFromJournal(FileSystem& fs, const InstallFolders& given, HeldFileWait& wait) {
  auto journal = loadJournal(fs, given);
  if (!journal) return journal.error();
  const InstallFolders folders = withStageToken(given, journal->stageToken);
  Status applied = journal->forEach([&](const JournalRecord& rec) { return applyRecord(fs, folders, wait, rec); });
  if (!applied) return applied;
  if (Status st = finishBeside(fs, folders, *journal); !st) return st;
  // Every rename must be on the disk before the journal goes.
  return removeJournal(fs, folders, *journal, JournalEnd::Installed);
}

}  // namespace ht::updater
