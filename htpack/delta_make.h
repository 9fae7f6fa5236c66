// One file of a delta's release that the release before has too (the same name, letter case
// aside): left out when its content is the same, a patch made against the old file when that is
// fewer bytes than the file's own entry would be, or else whole, as in a full package. The
// file's line goes to the manifest whatever its way; a patch's line records the old file's size
// and SHA-256. Files over kMostPatchedFile (before or after) go whole.
#pragma once

#include <string>

#include "common/result.h"
#include "manifest.h"
#include "package_writer.h"
#include "platform/fs.h"

namespace ht::htpack {

enum class DeltaWay { Whole, Patched, Unchanged };

struct DeltaFile {
  std::string name;     // as the package and the manifest name it: the new release's spelling
  std::string newPath;  // in the file system
  std::string oldPath;
  bool readOnly = false;
};

// Adds `file` to `writer` (its patch as the stored entry kPatchEntryPrefix + name) and its lines
// to `manifest`; how it went.
Result<DeltaWay> addDeltaFile(platform::FileSystem& fs, PackageWriter& writer, const DeltaFile& file,
                              updater::Manifest& manifest);

}  // namespace ht::htpack
