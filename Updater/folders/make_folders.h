// Making folders: a folder with its missing parents, and an emptied working folder.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/result.h"
#include "platform/fs.h"

namespace ht::updater {

// Creates `path` as a folder together with its missing parents. Nothing happens when it
// already names a folder (links followed); when it names anything else the result is
// "mkdir <path>: not a directory". A creation that loses a race to another creator counts
// as success. `perm` is passed to each new folder (no effect on Windows). With `created`, the
// folders this call made are added to it, parents first (not those another creator made).
Status mkdirAll(platform::FileSystem& fs, const std::string& path, uint32_t perm,
                std::vector<std::string>* created = nullptr);

// Leaves an empty folder at `path`: whatever is there is removed first (removeAll), then
// the folder is created with its parents. Reports nothing; leftovers that resist removal
// stay in the folder.
void initNewDir(platform::FileSystem& fs, const std::string& path);

}  // namespace ht::updater
