// The update run: the whole of the updater from its command line to its exit status.
#pragma once

#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/fs.h"

namespace ht::updater {

// Runs one update with `args` (the first being the program name) and returns the exit status:
// 0 when the install succeeded and for the help request, 1 when the install failed and the
// installation folder is exactly as before, 2 for an option error and for a package that can't
// be extracted, 3 when a failed or interrupted install could not be undone whole (the journal
// stays for the next run), 4 when another run holds the folder's lock.
// Reports through the update log (standard error until it is open), a line on standard error
// for statuses 2 to 4, and the exit status. `clock` paces the waits for held files.
int runUpdater(const std::vector<std::string>& args);
int runUpdater(const std::vector<std::string>& args, platform::FileSystem& fs);
int runUpdater(const std::vector<std::string>& args, platform::FileSystem& fs, platform::WaitClock& clock);

}  // namespace ht::updater
