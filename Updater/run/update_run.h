// The update run: the whole of the updater from its command line to its exit status.
#pragma once

#include <string>
#include <vector>

#include "package_trust.h"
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
// With keys in `trust`, a package without a valid signature by one of them, or of an older
// release than the installed one, is refused with status 2 before anything else is done with it;
// without keys (the forms that take none), any package is installed.
int runUpdater(const std::vector<std::string>& args, const BuiltInKeys& keys);
int runUpdater(const std::vector<std::string>& args, platform::FileSystem& fs);
int runUpdater(const std::vector<std::string>& args, platform::FileSystem& fs, platform::WaitClock& clock);
int runUpdater(const std::vector<std::string>& args, platform::FileSystem& fs, platform::WaitClock& clock,
               const PackageTrust& trust);

}  // namespace ht::updater
