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

// What a journal's end closes: its install (or the roll-forward that finished it), or its undo.
enum class JournalEnd { Installed, Undone };

// The end of an install, an undo or a roll-forward of `journal`: every change of a folder's
// entries that it made is on the disk before the journal that could still put it right goes. That
// is one flush of the installation's volume where one covers everything
// (FileSystem::syncsWholeVolume), otherwise a flush of each folder its records name; and the
// folders on other volumes, which no flush of the installation's volume reaches, each. A file
// moved from one folder to another is never lost between the two flushes: the folder it went to
// is flushed first (for an install the backup's folders, each up to update/, and update/held,
// which took the old files, before
// the installation's folders; for an undo the installation's folders only). Then the journal is
// removed and its folder flushed.
Status removeJournal(platform::FileSystem& fs, const InstallFolders& folders, const LoadedJournal& journal,
                     JournalEnd end);

}  // namespace ht::updater
