// The files and folders below a release folder, as make packs them: paths relative to the
// folder, names joined by '/', in byte order. A folder appears only when it is empty (its
// files name the others). Refused, naming what is refused ("<dir>/<path>: <why>"): a symbolic
// link (or any other link or reparse point), anything that is neither file nor folder, a name
// that a manifest may not hold (isManifestPath: what the updater would refuse to extract, a '\',
// the manifest entry itself), two names that Windows takes for one (letter case aside).
#pragma once

#include <string>
#include <vector>

#include "common/result.h"
#include "platform/fs.h"

namespace ht::htpack {

struct TreeItem {
  std::string path;  // relative, '/'-joined
  bool folder = false;
  bool readOnly = false;
};

Result<std::vector<TreeItem>> releaseTree(platform::FileSystem& fs, const std::string& dir);

// The path of `item` in the file system, below `dir`.
std::string pathIn(const std::string& dir, const TreeItem& item);

}  // namespace ht::htpack
