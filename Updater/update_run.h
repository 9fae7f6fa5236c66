// The update run: the whole of the updater from its command line to its exit status.
#pragma once

#include <string>
#include <vector>

namespace ht::updater {

// Runs one update with `args` (the first being the program name) and returns the exit status.
int runUpdater(const std::vector<std::string>& args);

}  // namespace ht::updater
