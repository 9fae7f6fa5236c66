// Removing a folder tree, or one file that may be read-only.
#pragma once

#include <string>

#include "common/result.h"
#include "platform/fs.h"

namespace ht::updater {

// Removes `path` with everything below it. Files that refuse deletion because they are
// read-only are deleted without a change of attributes where the system allows
// (FileSystem::removeKeepingAttributes: the name may be a hard link of an installed file),
// elsewhere have the attribute cleared and are deleted then; a folder that refuses
// removal for lack of permission has its read-only attribute cleared and is tried once
// more. Symbolic links and junctions are removed themselves, never their targets.
// Returns the first failure; whatever resists removal stays. A missing path is success.
Status removeAll(platform::FileSystem& fs, const std::string& path);

// Deletes a file, a symbolic link or a junction; one refused because it is read-only goes as in
// removeAll. Returns the deletion's failure (NotFound when missing).
Status removeFileClearingReadOnly(platform::FileSystem& fs, const std::string& path);

}  // namespace ht::updater
