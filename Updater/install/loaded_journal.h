// The install journal read once, whole and checked, before anything acts on it: every decision
// and every step of an install, an undo, a roll-forward or a recovery works from this one copy.
#pragma once

#include <vector>

#include "common/result.h"
#include "journal.h"
#include "journal_files.h"
#include "places.h"
#include "platform/fs.h"

namespace ht::updater {

struct LoadedJournal {
  std::vector<JournalRecord> records;  // in the journal's order
  JournalFiles files;                  // what tells the journal's files on disk now
  std::string stageToken;              // names the files beside their targets (see stagedName)
};

// Reads the journal of `folders` whole. Fails as readJournal does: nothing of a journal that
// can't be read whole (cut short, damaged, of an unknown version) is acted on.
Result<LoadedJournal> loadJournal(platform::FileSystem& fs, const InstallFolders& folders);

}  // namespace ht::updater
