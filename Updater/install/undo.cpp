// The one undo: for the rollback of a failed install and for the recovery of one that was stopped.
#include <optional>
#include <vector>

#include "file_steps.h"
#include "install.h"
#include "journal_files.h"
#include "logger.h"
#include "messages.h"
#include "other_volume.h"
#include "standing.h"

namespace ht::updater {

using platform::FileSystem;
using Kind = JournalRecord::Kind;

namespace {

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

// A created file: deleted only while it is still the file the install put there (the extracted
// file's identity and the recorded size, or its size and CRC-32).
Status undoCreated(FileSystem& fs, const InstallFolders& folders, const JournalFiles& files, HeldFileWait& wait,
                   const JournalRecord& rec, std::string& failedAt) {
  const Places at = placesOf(fs, folders, rec.path, rec.beside);
  failedAt = at.target;
  auto target = exists(fs, at.target);
  if (!target) return target.error();
  if (!*target) return Status::ok();
  auto ours = FileAt(fs, files, at.target).is(newFileOf(rec));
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

// Put back only when every old file can be, over files that are provably the install's: an
// undo that left some new files, or put an old one over someone else's, would mix the versions
// without a word.
Status checkUndoable(FileSystem& fs, const InstallFolders& folders, const LoadedJournal& journal) {
  auto unprovable = unprovableFiles(fs, folders, journal);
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
  return Status::ok();
}

// The undo's failures: each logged with its path, the first one kept for the caller.
class UndoFailures {
 public:
  void add(const Error& e, const std::string& path) {
    logger().errorf(msg::kCopyFailed, {path});
    if (!first_) first_ = e;
  }
  const std::optional<Error>& first() const { return first_; }

 private:
  std::optional<Error> first_;
};

// Undoes each file's record in the journal's order and gathers the folders the install created.
// A step that fails is one of `failures` and the undo goes on; only a journal that can't be read
// again ends it (the failure returned).
Status undoFiles(FileSystem& fs, const InstallFolders& folders, const LoadedJournal& journal, HeldFileWait& wait,
                 std::vector<std::string>& createdFolders, UndoFailures& failures) {
  const JournalFiles& files = journal.files;
  return journal.forEach([&](const JournalRecord& rec) {
    std::string failedAt;
    Status st;
    switch (rec.kind) {
      case Kind::CreateFolder:
        createdFolders.push_back(rec.path);
        return Status::ok();
      case Kind::RemoveFolder:
        return Status::ok();
      case Kind::CreateFile:
        st = undoCreated(fs, folders, files, wait, rec, failedAt);
        break;
      case Kind::ReplaceFile:
      case Kind::RemoveFile:
        st = undoReplaced(fs, folders, files, wait, rec, failedAt);
        break;
    }
    if (!st) {
      failures.add(st.error(), failedAt);
    } else {
      dropBesideNames(fs, folders, files, rec, false);
    }
    return Status::ok();
  });
}

}  // namespace

Status undoInstall(FileSystem& fs, const InstallFolders& folders, HeldFileWait& wait) {
  auto present = exists(fs, folders.journal);
  if (!present) return present.error();
  if (!*present) return Status::ok();
  auto journal = loadJournal(fs, folders);
  if (!journal) return journal.error();
  return undoInstall(fs, folders, wait, *journal);
}

Status undoInstall(FileSystem& fs, const InstallFolders& given, HeldFileWait& wait, LoadedJournal& journal) {
  const InstallFolders folders = withStageToken(given, journal.stageToken);
  if (Status st = checkUndoable(fs, folders, journal); !st) return st;
  std::vector<std::string> createdFolders;  // in the journal's order: parents first
  UndoFailures failures;
  // The folders the removals emptied come back first, parents before what they hold, so that
  // the removed files have their places again.
  // A journal that can't be read again ends the undo there, the journal kept: the next run's
  // recovery reads it anew.
  Status made = journal.forEach(
      [&](const JournalRecord& rec) {
        if (rec.kind != Kind::RemoveFolder) return Status::ok();
        const std::string target = joinFor(fs, folders.installDir, rec.path);
        Status st = fs.mkdir(target, platform::mode::Perm);
        if (!st && st.error().kind() != ErrorKind::Exists) failures.add(st.error(), target);
        return Status::ok();
      },
      LoadedJournal::Order::Reversed);
  if (!made) return made;
  if (Status st = undoFiles(fs, folders, journal, wait, createdFolders, failures); !st) return st;
  for (auto it = createdFolders.rbegin(); it != createdFolders.rend(); ++it) {
    const std::string target = joinFor(fs, folders.installDir, *it);
    Status removed = wait.run([&] { return fs.removeDir(target); });
    if (!removed && removed.error().kind() != ErrorKind::NotFound) failures.add(removed.error(), target);
  }
  if (failures.first()) return *failures.first();
  return removeJournal(fs, folders, journal, JournalEnd::Undone);
}

}  // namespace ht::updater
