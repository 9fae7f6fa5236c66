// The folder copy. Entry paths inside a copy are built with the system join, so on Windows
// they come out with backslashes whatever the caller's folders look like.
#include "file.h"

#include <algorithm>
#include <vector>

#include "common/paths.h"
#include "logger.h"

namespace ht::updater {
namespace {

using platform::FileSystem;

bool isSep(char c) { return c == '/' || c == '\\'; }

// Deletes a file, a link or a junction; a read-only file has its attribute cleared first.
Status removeEntry(FileSystem& fs, const std::string& path) {
  Status removed = fs.removeFile(path);
  if (removed || removed.error().kind() != ErrorKind::AccessDenied) return removed;
  auto info = fs.stat(path);
  if (!info || (info->mode & platform::mode::OwnerWrite) != 0) return removed;
  if (!fs.chmod(path, info->mode | platform::mode::OwnerWrite)) return removed;
  return fs.removeFile(path);
}

// Removes a real folder: its contents depth first, then the folder itself.
Status removeTree(FileSystem& fs, const std::string& path) {
  Status first;
  auto entries = fs.readDir(path);
  if (!entries) {
    first = entries.error();
  } else {
    for (const auto& e : *entries) {
      const std::string child = systemJoin(path, e.name);
      Status st = e.isDir ? removeTree(fs, child) : removeEntry(fs, child);
      if (!st && first) first = st;
    }
  }
  Status removed = fs.removeDir(path);
  if (!removed && removed.error().kind() == ErrorKind::AccessDenied &&
      fs.chmod(path, platform::mode::Dir | platform::mode::Perm)) {
    removed = fs.removeDir(path);
  }
  if (removed) return Status::ok();
  return first ? removed : first;
}

}  // namespace

Status mkdirAll(FileSystem& fs, const std::string& path, uint32_t perm) {
  if (auto info = fs.stat(path)) {
    if (info->isDir()) return Status::ok();
    return pathError("mkdir", path, "not a directory", ErrorKind::NotDirectory);
  }
  size_t end = path.size();
  while (end > 0 && isSep(path[end - 1])) --end;
  size_t start = end;
  while (start > 0 && !isSep(path[start - 1])) --start;
  if (start > 1) {
    std::string parent = path.substr(0, start - 1);
    // "C:" alone is the drive's current folder; the parent of "C:\x" is its root.
    if (parent.size() == 2 && parent[1] == ':') parent += path[start - 1];
    if (Status st = mkdirAll(fs, parent, perm); !st) return st;
  }
  Status made = fs.mkdir(path, perm);
  if (!made) {
    // Someone else may have made it in between.
    if (auto info = fs.stat(path); info && info->isDir()) return Status::ok();
  }
  return made;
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
                  const std::string& except) {
  auto sourceInfo = fs.stat(source);
  if (!sourceInfo) return sourceInfo.error();
  if (Status st = mkdirAll(fs, destination, sourceInfo->mode); !st) return st;
  auto entries = fs.readDir(source);
  if (!entries) return entries.error();
  // std::string compares its chars as unsigned bytes: the byte order of UTF-8 names.
  std::sort(entries->begin(), entries->end(),
            [](const platform::DirEntry& a, const platform::DirEntry& b) { return a.name < b.name; });

  for (const auto& entry : *entries) {
    const std::string sourcePath = systemJoin(source, entry.name);
    const std::string destinationPath = systemJoin(destination, entry.name);
    if (entry.isDir) {
      if (entry.name == except) continue;
      Status st = CopyFolder(fs, sourcePath, destinationPath, strict, "");
      if (!st && strict) return st;
      continue;
    }
    Status st = CopyFile(fs, sourcePath, destinationPath);
    if (!st) {
      logger().errorf("复制文件出错:%s", {sourcePath});
      if (strict) return st;
    }
  }
  return Status::ok();
}

Status CopyFile(FileSystem& fs, const std::string& source, const std::string& destination) {
  auto src = fs.openRead(source);
  if (!src) return src.error();
  auto dst = fs.openWrite(destination, 0666);
  if (!dst) return dst.error();  // `src` closes as it goes out of scope

  if (Status st = (*src)->copyTo(**dst); !st) return st;

  auto sourceInfo = fs.stat(source);
  if (!sourceInfo) return sourceInfo.error();
  // By path while the destination is open: the attribute is set on the file that was written.
  Status applied = fs.chmod(destination, sourceInfo->mode);
  (*dst)->close();
  (*src)->close();
  return applied;
}

}  // namespace ht::updater
