#include "make_folders.h"

#include <optional>

#include "common/paths.h"
#include "remove_tree.h"

namespace ht::updater {
namespace {

using platform::FileSystem;

bool isSep(char c) {
  return c == '/' || c == '\\';
}

// The folders mkdirAll considers, deepest first: `path`, then each parent by the system's rules.
// Only their lengths are kept, since every one is a prefix of `path`.
std::vector<size_t> levelsOf(const std::string& path) {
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
  return levels;
}

}  // namespace

Status mkdirAll(FileSystem& fs, const std::string& path, uint32_t perm, std::vector<std::string>* created) {
  const std::vector<size_t> levels = levelsOf(path);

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

void initNewDir(FileSystem& fs, const std::string& path) {
  if (fs.stat(path)) (void)removeAll(fs, path);
  (void)mkdirAll(fs, path, platform::mode::Perm);
}

}  // namespace ht::updater
