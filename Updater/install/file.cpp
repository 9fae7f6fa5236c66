// The folder copy. Entry paths inside a copy are built with the system join, so on Windows
// they come out with backslashes whatever the caller's folders look like.
#include "file.h"

#include <zlib.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include "common/paths.h"
#include "common/text.h"
#include "common/walk_path.h"
#include "logger.h"
#include "messages.h"

namespace ht::updater {
namespace {

using platform::FileSystem;

bool isSep(char c) {
  return c == '/' || c == '\\';
}

// Deletes a file, a link or a junction. A read-only file goes without a change of its attributes
// where the system can do that: the name may be a hard link of a file that keeps other names in
// the installation, and they share the attribute. Elsewhere its attribute is cleared first.
// `at` is a FileSystem with `where` a path, or a RemovalWalk with `where` a name in its folder.
template <typename At>
Status removeEntry(At& at, const std::string& where) {
  Status removed = at.removeFile(where);
  if (removed || removed.error().kind() != ErrorKind::AccessDenied) return removed;
  auto info = at.stat(where);
  if (!info || (info->mode & platform::mode::OwnerWrite) != 0) return removed;
  Status kept = at.removeKeepingAttributes(where);
  if (kept || kept.error().kind() != ErrorKind::NotSupported) return kept;
  if (!at.chmod(where, info->mode | platform::mode::OwnerWrite)) return removed;
  return at.removeFile(where);
}

// Removes the walk's emptied current folder; one that refuses for lack of permission loses its
// read-only attribute and is tried once more. `first` is the first failure met below it.
Status removeEmptied(platform::RemovalWalk& walk, const Status& first) {
  Status removed = walk.removeCurrent();
  if (!removed && removed.error().kind() == ErrorKind::AccessDenied &&
      walk.chmodCurrent(platform::mode::Dir | platform::mode::Perm)) {
    removed = walk.removeCurrent();
  }
  if (removed) return Status::ok();
  return first ? removed : first;
}

// Removes a real folder: its contents depth first, then the folder itself. The walk keeps its
// own stack, since the depth of the tree comes from outside (a package, an installation); the
// file system does each step, by path or relative to the folders it holds open.
Status removeTree(FileSystem& fs, const std::string& path) {
  struct Level {
    std::vector<platform::DirEntry> entries;
    size_t next = 0;
    Status first;  // the first failure met in this folder
  };
  std::unique_ptr<platform::RemovalWalk> walk = fs.walkForRemoval(path);
  std::vector<Level> levels;
  auto open = [&walk, &levels]() {
    Level level;
    auto entries = walk->list();
    if (entries) {
      level.entries = std::move(*entries);
    } else {
      level.first = entries.error();
    }
    levels.push_back(std::move(level));
  };
  open();
  for (;;) {
    Level& level = levels.back();
    if (level.next < level.entries.size()) {
      const platform::DirEntry& entry = level.entries[level.next++];
      if (entry.isDir) {
        walk->enter(entry.name);
        open();
        continue;
      }
      Status st = removeEntry(*walk, entry.name);
      if (!st && level.first) level.first = st;
      continue;
    }
    Status done = removeEmptied(*walk, level.first);
    levels.pop_back();
    if (levels.empty()) return done;
    walk->leave();
    if (!done && levels.back().first) levels.back().first = done;
  }
}

// One folder being copied: its listing in byte order and the next entry to take.
struct CopyLevel {
  std::vector<platform::DirEntry> entries;
  size_t next = 0;
};

// Starts the copy of the folder `source` into `destination`: queries the source, creates the
// destination and lists the source. A failure here is the folder's failure.
Status openCopyLevel(FileSystem& fs, const std::string& source, const std::string& destination,
                     std::vector<CopyLevel>& levels) {
  auto sourceInfo = fs.stat(source);
  if (!sourceInfo) return sourceInfo.error();
  if (Status st = mkdirAll(fs, destination, sourceInfo->mode); !st) return st;
  auto entries = fs.readDir(source);
  if (!entries) return entries.error();
  // std::string compares its chars as unsigned bytes: the byte order of UTF-8 names.
  std::sort(entries->begin(), entries->end(),
            [](const platform::DirEntry& a, const platform::DirEntry& b) { return a.name < b.name; });
  levels.push_back({std::move(*entries), 0});
  return Status::ok();
}

}  // namespace

// On a file system that ignores letter case, "Update" on disk is the folder "update".
bool isExcepted(FileSystem& fs, const std::string& source, const std::string& name, const std::string& except) {
  if (except.empty()) return false;
  if (name == except) return true;
  if (!equalsIgnoringAsciiCase(name, except)) return false;
  auto same = fs.sameFile(systemJoin(source, name), systemJoin(source, except));
  return same && *same;
}

Status mkdirAll(FileSystem& fs, const std::string& path, uint32_t perm, std::vector<std::string>* created) {
  // The folders to consider, deepest first: `path`, then each parent by the system's rules.
  // Only their lengths are kept, since every one is a prefix of `path`.
  std::vector<size_t> levels;
  for (size_t length = path.size();;) {
    levels.push_back(length);
    size_t end = length;
    while (end > 0 && isSep(path[end - 1])) --end;
    size_t start = end;
    while (start > 0 && !isSep(path[start - 1])) --start;
    if (start <= 1) break;
    length = start - 1;
    // "C:" alone is the drive's current folder; the parent of "C:\x" is its root.
    if (length == 2 && path[1] == ':') length = 3;
  }

  // Find the deepest one that exists. Up one level at a time first, which is all a package
  // usually needs; past a few levels, halve the range instead: a folder exists only where its
  // parent does, and the depth comes from the package (a query per level of a path 16,000
  // folders deep would take minutes).
  constexpr size_t kSteps = 8;
  size_t found = levels.size();  // index of the deepest existing one; levels.size(): none
  std::optional<platform::FileInfo> foundInfo;
  for (size_t i = 0; i < levels.size() && i < kSteps; ++i) {
    if (auto info = fs.stat(path.substr(0, levels[i]))) {
      found = i;
      foundInfo = *info;
      break;
    }
  }
  if (found == levels.size() && levels.size() > kSteps) {
    size_t low = kSteps;  // the answer lies in [low, high]; high: none exists
    size_t high = levels.size();
    while (low < high) {
      const size_t mid = low + (high - low) / 2;
      if (auto info = fs.stat(path.substr(0, levels[mid]))) {
        high = mid;
        foundInfo = *info;
        found = mid;
      } else {
        low = mid + 1;
      }
    }
  }
  if (found < levels.size() && !foundInfo->isDir()) {
    return pathError("mkdir", path.substr(0, levels[found]), "not a directory", ErrorKind::NotDirectory);
  }

  // Down again, creating each missing folder.
  for (size_t i = found; i-- > 0;) {
    const std::string current = path.substr(0, levels[i]);
    Status made = fs.mkdir(current, perm);
    if (made) {
      if (created != nullptr) created->push_back(current);
      continue;
    }
    // Someone else may have made it in between.
    if (auto info = fs.stat(current); info && info->isDir()) continue;
    return made;
  }
  return Status::ok();
}

Status removeFileClearingReadOnly(FileSystem& fs, const std::string& path) {
  return removeEntry(fs, path);
}

Status removeAll(FileSystem& fs, const std::string& path) {
  auto info = fs.stat(path);
  if (!info) {
    // Nothing there, or a link whose target is gone: the link itself still goes.
    Status removed = fs.removeFile(path);
    if (removed || removed.error().kind() == ErrorKind::NotFound) return Status::ok();
    return info.error();
  }
  if (!info->isDir()) return removeEntry(fs, path);
  // A link or junction to a folder goes by itself and its target stays; a real folder
  // refuses this and is emptied first.
  if (fs.removeFile(path)) return Status::ok();
  return removeTree(fs, path);
}

void initNewDir(FileSystem& fs, const std::string& path) {
  if (fs.stat(path)) (void)removeAll(fs, path);
  (void)mkdirAll(fs, path, platform::mode::Perm);
}

Status CopyFolder(FileSystem& fs, const std::string& source, const std::string& destination, bool strict,
                  const std::string& except, bool link, BackupCopies* copies) {
  const bool flushEach = copies != nullptr && !fs.syncsWholeVolume(destination);
  // Depth first with a stack of our own: the depth of the tree comes from outside.
  std::vector<CopyLevel> levels;
  if (Status st = openCopyLevel(fs, source, destination, levels); !st) return st;
  WalkPath from(source);
  WalkPath to(destination);
  // A link to a folder is copied as the folder it stands for. Each folder is copied once, so a
  // link to an ancestor ends there; the left-out folder is never entered by any way.
  std::set<std::tuple<uint64_t, uint64_t, uint64_t>> visited;
  auto firstVisit = [&fs, &visited](const std::string& path) {
    auto id = fs.fileId(path);
    return !id || visited.emplace(id->volume, id->index, id->indexHigh).second;
  };
  (void)firstVisit(source);
  if (!except.empty()) (void)firstVisit(systemJoin(source, except));
  while (!levels.empty()) {
    CopyLevel& level = levels.back();
    if (level.next == level.entries.size()) {
      levels.pop_back();
      if (!levels.empty()) {
        from.leave();
        to.leave();
      }
      continue;
    }
    const platform::DirEntry entry = level.entries[level.next++];
    bool isDir = entry.isDir;
    if (!isDir) {
      const std::string path = systemJoin(from.str(), entry.name);
      if (auto own = fs.lstat(path); own && (own->mode & platform::mode::Symlink) != 0) {
        auto target = fs.stat(path);
        isDir = target && target->isDir();
      }
    }
    if (isDir) {
      if (levels.size() == 1 && isExcepted(fs, source, entry.name, except)) continue;
      if (!firstVisit(systemJoin(from.str(), entry.name))) continue;
      from.enter(entry.name);
      to.enter(entry.name);
      if (Status st = openCopyLevel(fs, from.str(), to.str(), levels); !st) {
        // Not strict: a folder that can't be copied is passed over without a word.
        if (strict) return st;
        from.leave();
        to.leave();
      }
      continue;
    }
    const std::string sourcePath = systemJoin(from.str(), entry.name);
    const std::string destinationPath = systemJoin(to.str(), entry.name);
    std::optional<CopiedFile> copied;
    Status st = link ? LinkOrCopyFile(fs, sourcePath, destinationPath, copies ? &copied : nullptr, flushEach)
                     : CopyFile(fs, sourcePath, destinationPath);
    if (st && copied) {
      std::string rel = destinationPath.substr(std::min(destination.size() + 1, destinationPath.size()));
      std::replace(rel.begin(), rel.end(), '\\', '/');
      copies->files[rel] = *copied;
    }
    if (!st) {
      logger().errorf(msg::kCopyFailed, {sourcePath});
      if (strict) return st;
    }
  }
  return Status::ok();
}

Status LinkOrCopyFile(FileSystem& fs, const std::string& source, const std::string& destination,
                      std::optional<CopiedFile>* copied, bool durable) {
  // A symbolic link is copied through, as ever: a hard link would be one of the link itself.
  auto own = fs.lstat(source);
  if (own && (own->mode & platform::mode::Symlink) == 0) {
    // Nothing may be at the new name; a copy from an earlier backup there is no longer wanted
    // (its own file: its attribute is nobody else's).
    if (auto there = fs.lstat(destination); there) {
      auto same = fs.sameFile(source, destination);
      if (same && *same) return Status::ok();
      (void)removeFileClearingReadOnly(fs, destination);
    }
    if (fs.link(source, destination)) return Status::ok();
  }
  if (copied == nullptr) return CopyFile(fs, source, destination);
  auto counted = CopyFileCounting(fs, source, destination, durable);
  if (!counted) return counted.error();
  *copied = *counted;
  return Status::ok();
}

Status CopyFile(FileSystem& fs, const std::string& source, const std::string& destination, bool durable) {
  auto src = fs.openRead(source);
  if (!src) return src.error();
  auto dst = fs.openWrite(destination, 0666);
  if (!dst) return dst.error();  // `src` closes as it goes out of scope

  if (Status st = (*src)->copyTo(**dst); !st) return st;
  if (durable) {
    if (Status st = (*dst)->sync(); !st) return st;
  }

  auto sourceInfo = fs.stat(source);
  if (!sourceInfo) return sourceInfo.error();
  // By path while the destination is open: the attribute is set on the file that was written.
  Status applied = fs.chmod(destination, sourceInfo->mode);
  (*dst)->close();
  (*src)->close();
  return applied;
}

Result<CopiedFile> CopyFileCounting(FileSystem& fs, const std::string& source, const std::string& destination,
                                    bool durable) {
  auto src = fs.openRead(source);
  if (!src) return src.error();
  auto dst = fs.openWrite(destination, 0666);
  if (!dst) return dst.error();

  constexpr size_t kBlock = 256 * 1024;
  const auto block = std::make_unique_for_overwrite<char[]>(kBlock);
  CopiedFile counted;
  uLong crc = ::crc32(0, nullptr, 0);
  for (;;) {
    auto got = (*src)->read(block.get(), kBlock);
    if (!got) return got.error();
    if (*got == 0) break;
    if (Status st = (*dst)->write(block.get(), *got); !st) return st.error();
    crc = ::crc32(crc, reinterpret_cast<const Bytef*>(block.get()), static_cast<uInt>(*got));
    counted.size += *got;
  }
  counted.crc = static_cast<uint32_t>(crc);
  if (durable) {
    if (Status st = (*dst)->sync(); !st) return st.error();
  }
  auto sourceInfo = fs.stat(source);
  if (!sourceInfo) return sourceInfo.error();
  Status applied = fs.chmod(destination, sourceInfo->mode);
  (*dst)->close();
  (*src)->close();
  if (!applied) return applied.error();
  return counted;
}

}  // namespace ht::updater
