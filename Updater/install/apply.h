// Making the change one journal record names: the install makes each in the journal's order, the
// roll-forward each it finds not made yet.
#pragma once

#include "common/result.h"
#include "file_steps.h"
#include "journal.h"
#include "places.h"
#include "platform/fs.h"

namespace ht::updater {

// Makes the change of `rec`: a folder created (one that is there already counts), a new file
// moved in, a replaced file's new version put under its name with the old one in the backup (or
// kept beside it), a removed file moved into the backup (or kept beside it). The old file is never changed: not its
// content, not its attribute, since the backup's second name of it shares both. A read-only old file, or one a running
// program holds, takes no rename over it, so its name goes aside first. Each failed step is logged as
// "复制文件出错:<path the step moved from>".
Status applyRecord(platform::FileSystem& fs, const InstallFolders& folders, HeldFileWait& wait,
                   const JournalRecord& rec);

// Moves the new file of `at` into its place, where nothing is.
Status moveIn(platform::FileSystem& fs, HeldFileWait& wait, const Places& at);

}  // namespace ht::updater
