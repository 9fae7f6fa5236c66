// The update run: the whole of the updater from its command line to its exit status.
#pragma once

#include <string>
#include <vector>

#include "platform/fs.h"

namespace ht::updater {

// Runs one update with `args` (the first being the program name) and returns the exit status:
// 0 when the install succeeded and for the help request, 1 when the install failed and the
// backup was copied back, 2 for an option error and for a package that can't be extracted.
// Reports only through the update log (standard error until it is open) and the exit status.
int runUpdater(const std::vector<std::string>& args);
int runUpdater(const std::vector<std::string>& args, platform::FileSystem& fs);

}  // namespace ht::updater
