#include "install.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "common/paths.h"
#include "file.h"
#include "journal.h"
#include "logger.h"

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
  std::string extracted;  // in the extraction folder
  std::string aside;      // in the backup folder
};

Places placesOf(const InstallFolders& folders, const std::string& rel) {
  return {systemJoin(folders.installDir, rel), systemJoin(folders.unzipDir, rel), systemJoin(folders.backupDir, rel)};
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

// Clears the read-only attribute of the file at `path` when it has one.
Status makeWritable(FileSystem& fs, const std::string& path) {
  auto info = fs.stat(path);
  if (!info) return info.error();
  if ((info->mode & platform::mode::OwnerWrite) != 0) return Status::ok();
  return fs.chmod(path, kWritable);
}

// ---- planning ------------------------------------------------------------------------------

struct PlanLevel {
  std::vector<platform::DirEntry> entries;
  size_t next = 0;
  size_t relLength = 0;       // length of the folder's relative path
  bool targetNew = false;     // the install creates this folder: nothing below it exists yet
  bool backupReady = false;   // its folder in the backup exists
};

Status listSorted(FileSystem& fs, const std::string& path, PlanLevel& level) {
  auto entries = fs.readDir(path);
  if (!entries) return entries.error();
  // std::string compares its chars as unsigned bytes: the byte order of UTF-8 names.
  std::sort(entries->begin(), entries->end(),
            [](const platform::DirEntry& a, const platform::DirEntry& b) { return a.name < b.name; });
  level.entries = std::move(*entries);
  return Status::ok();
}

// ---- undo ----------------------------------------------------------------------------------

// Moves the file at `path`, which a running program holds, out of the way into update/held
// (Windows lets a running program's file be renamed, not replaced or deleted).
Status moveAside(FileSystem& fs, const InstallFolders& folders, const std::string& path) {
  if (Status st = mkdirAll(fs, folders.heldDir, platform::mode::Perm); !st) return st;
  const std::string name = path.substr(path.find_last_of("/\\") + 1);
  for (int n = 1;; ++n) {
    const std::string to = systemJoin(folders.heldDir, std::to_string(n) + "." + name);
    auto taken = exists(fs, to);
    if (!taken) return taken.error();
    if (!*taken) return fs.rename(path, to);
  }
}

// Puts the old file from the backup back in place, over the new one if it is there.
Status putBack(FileSystem& fs, const InstallFolders& folders, HeldFileWait& wait, const Places& at) {
  auto there = exists(fs, at.target);
  if (!there) return there.error();
  if (*there) {
    if (Status st = makeWritable(fs, at.target); !st) return st;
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

// A replaced file: the new file is in place when it is gone from the extraction folder; the old
// one is in the backup until it is put back. Then the old read-only attribute.
Status undoReplaced(FileSystem& fs, const InstallFolders& folders, HeldFileWait& wait, const JournalRecord& rec,
                    std::string& failedAt) {
  const Places at = placesOf(folders, rec.path);
  auto extracted = exists(fs, at.extracted);
  auto target = exists(fs, at.target);
  auto aside = exists(fs, at.aside);
  for (const auto* r : {&extracted, &target, &aside}) {
    if (!*r) {
      failedAt = at.target;
      return r->error();
    }
  }
  failedAt = at.aside;
  if (*aside && (!*extracted || !*target)) {
    if (Status st = putBack(fs, folders, wait, at); !st) return st;
  } else if (!*target) {
    return pathError("rename", at.aside, "the old file is neither in place nor in the backup", ErrorKind::NotFound);
  }
  failedAt = at.target;
  auto info = fs.stat(at.target);
  if (!info) return info.error();
  const bool readOnly = (info->mode & platform::mode::OwnerWrite) == 0;
  if (readOnly == rec.readOnly) return Status::ok();
  return fs.chmod(at.target, rec.readOnly ? kReadOnly : kWritable);
}

// A created file: it is the install's when it is gone from the extraction folder.
Status undoCreated(FileSystem& fs, const InstallFolders& folders, HeldFileWait& wait, const JournalRecord& rec,
                   std::string& failedAt) {
  const Places at = placesOf(folders, rec.path);
  failedAt = at.target;
  auto extracted = exists(fs, at.extracted);
  if (!extracted) return extracted.error();
  if (*extracted) return Status::ok();
  auto target = exists(fs, at.target);
  if (!target) return target.error();
  if (!*target) return Status::ok();
  if (Status st = makeWritable(fs, at.target); !st) return st;
  return wait.run([&]() -> Status {
    Status removed = fs.removeFile(at.target);
    if (removed || removed.error().kind() == ErrorKind::NotFound) return Status::ok();
    if (!isHeld(removed)) return removed;
    return moveAside(fs, folders, at.target).isOk() ? Status::ok() : removed;
  });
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

// Walks the extraction folder and writes a record for each change into `writer`.
Status planInstall(FileSystem& fs, const InstallFolders& folders, JournalWriter& writer) {
  std::vector<PlanLevel> levels(1);
  if (Status st = listSorted(fs, folders.unzipDir, levels[0]); !st) return st;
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
    const Places at = placesOf(folders, path);
    std::optional<platform::FileInfo> existing;
    if (!level.targetNew) {
      auto info = fs.stat(at.target);
      if (info) {
        existing = *info;
      } else if (info.error().kind() != ErrorKind::NotFound) {
        if (!entry.isDir) logger().errorf("复制文件出错:%s", {at.extracted});
        return info.error();
      }
    }
    JournalRecord record;
    record.path = path;
    if (entry.isDir) {
      if (existing && !existing->isDir()) return pathError("mkdir", at.target, "not a directory", ErrorKind::NotDirectory);
      PlanLevel inner;
      inner.targetNew = !existing.has_value();
      inner.relLength = path.size();
      if (Status st = listSorted(fs, at.extracted, inner); !st) return st;
      if (inner.targetNew) {
        record.kind = Kind::CreateFolder;
        if (Status st = writer.add(record); !st) return st;
      }
      levels.push_back(std::move(inner));
      rel = path;
      continue;
    }
    if (existing && existing->isDir()) {
      logger().errorf("复制文件出错:%s", {at.extracted});
      return pathError("rename", at.target, "is a directory", ErrorKind::IsDirectory);
    }
    if (existing) {
      // The old file will be moved into the backup's folder of the same name.
      if (!levels.back().backupReady) {
        if (Status st = mkdirAll(fs, systemDir(at.aside), platform::mode::Perm); !st) {
          logger().errorf("复制文件出错:%s", {at.extracted});
          return st;
        }
        levels.back().backupReady = true;
      }
      record.kind = Kind::ReplaceFile;
      record.readOnly = (existing->mode & platform::mode::OwnerWrite) == 0;
    } else {
      record.kind = Kind::CreateFile;
    }
    if (Status st = writer.add(record); !st) return st;
  }
  return Status::ok();
}

}  // namespace

Status writeInstallJournal(FileSystem& fs, const InstallFolders& folders) {
  // The installation folder itself, as the copy made it when it was missing.
  if (Status st = mkdirAll(fs, folders.installDir, platform::mode::Perm); !st) return st;
  auto writer = JournalWriter::create(fs, folders.journal);
  if (!writer) return writer.error();
  Status written = planInstall(fs, folders, *writer);
  if (written) written = writer->finish();
  if (!written) writer->discard();
  return written;
}

Status installFromJournal(FileSystem& fs, const InstallFolders& folders, HeldFileWait& wait) {
  Status done = readJournal(fs, folders.journal, [&](const JournalRecord& rec) -> Status {
    const Places at = placesOf(folders, rec.path);
    switch (rec.kind) {
      case Kind::CreateFolder: {
        Status made = fs.mkdir(at.target, platform::mode::Perm);
        if (made) return made;
        auto info = fs.stat(at.target);
        return info && info->isDir() ? Status::ok() : made;
      }
      case Kind::CreateFile: {
        Status moved = wait.run([&] { return fs.rename(at.extracted, at.target); });
        if (!moved) logger().errorf("复制文件出错:%s", {at.extracted});
        return moved;
      }
      case Kind::ReplaceFile: {
        // The copy the backup made goes; the very file takes its place, with whatever the
        // application wrote to it since.
        Status st = deleteFile(fs, at.aside);
        if (st && rec.readOnly) st = fs.chmod(at.target, kWritable);
        if (st) st = wait.run([&] { return fs.rename(at.target, at.aside); });
        if (!st) {
          logger().errorf("复制文件出错:%s", {at.target});
          return st;
        }
        st = wait.run([&] { return fs.rename(at.extracted, at.target); });
        if (!st) logger().errorf("复制文件出错:%s", {at.extracted});
        return st;
      }
    }
    return Status::ok();
  });
  if (!done) return done;
  // Every rename must be on the disk before the journal goes.
  (void)fs.syncVolume(folders.installDir);
  if (Status st = fs.removeFile(folders.journal); !st) return st;
  (void)fs.syncFolder(folders.updateDir);
  return Status::ok();
}

Status undoInstall(FileSystem& fs, const InstallFolders& folders, HeldFileWait& wait) {
  auto present = exists(fs, folders.journal);
  if (!present) return present.error();
  if (!*present) return Status::ok();

  std::vector<std::string> createdFolders;  // in the journal's order: parents first
  std::optional<Error> first;
  auto failed = [&first](const Error& e, const std::string& path) {
    logger().errorf("复制文件出错:%s", {path});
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
        st = undoCreated(fs, folders, wait, rec, failedAt);
        break;
      case Kind::ReplaceFile:
        st = undoReplaced(fs, folders, wait, rec, failedAt);
        break;
    }
    if (!st) failed(st.error(), failedAt);
    return Status::ok();
  });
  if (!read) return read;
  for (auto it = createdFolders.rbegin(); it != createdFolders.rend(); ++it) {
    const std::string target = systemJoin(folders.installDir, *it);
    Status removed = wait.run([&] { return fs.removeDir(target); });
    if (!removed && removed.error().kind() != ErrorKind::NotFound) failed(removed.error(), target);
  }
  if (first) return *first;
  (void)fs.syncVolume(folders.installDir);
  if (Status st = fs.removeFile(folders.journal); !st) return st;
  (void)fs.syncFolder(folders.updateDir);
  return Status::ok();
}

}  // namespace ht::updater
