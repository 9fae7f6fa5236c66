// Files in a folder of the installation on another volume than update/ (a linked folder), where
// no rename or link from the extraction folder or the backup reaches: the new file is staged
// beside its target, flushed before the journal names it, and the old one kept beside it; both
// names go when the change is made or undone.
#pragma once

#include <string>
#include <vector>

#include "common/result.h"
#include "journal.h"
#include "journal_files.h"
#include "places.h"
#include "platform/fs.h"

namespace ht::updater {

// Copies the extracted file to `staged`, beside its target on another volume, its content on the
// disk before the journal names it. A leftover of a run stopped before its journal was written
// goes first.
Status stageBeside(platform::FileSystem& fs, const std::string& extracted, const std::string& staged);

// What the planning made in folders on other volumes before the journal existed: the staged
// copies and the new folders that take them.
struct MadeBeside {
  std::vector<std::string> folders;  // parents first
  std::vector<std::string> files;
};

// Removes what the planning made when no journal came of it: nothing names it any more.
void dropMadeBeside(platform::FileSystem& fs, const MadeBeside& made);

// Beside a target on another volume: the kept second name of the old file goes, and the old
// name itself takes it (a rename within the folder, which neither a read-only file nor one
// that a running program holds refuses). Until the rename the old file is in place, after it
// in the kept name.
Status takeKeptName(platform::FileSystem& fs, const Places& old);

// Deletes what a `beside` record leaves next to its target once its change is made or undone:
// the staged copy while it is still the install's new file, and the kept old file while the
// old file is also in place (a second name) or, with `installed`, once the new file is.
void dropBesideNames(platform::FileSystem& fs, const InstallFolders& folders, const JournalFiles& files,
                     const JournalRecord& rec, bool installed);

// The end of an install or a roll-forward for the files in folders on other volumes: their
// renames made durable (the flush of the installation's volume does not reach there), then the
// staged and kept names beside them deleted.
void finishBeside(platform::FileSystem& fs, const InstallFolders& folders, const JournalFiles& files);

}  // namespace ht::updater
