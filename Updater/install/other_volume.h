// Files in a folder of the installation on another volume than update/ (a linked folder), where
// no rename or link from the extraction folder or the backup reaches: the new file is staged
// beside its target, flushed before the journal names it, and the old one kept beside it; both
// names go when the change is made or undone.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/result.h"
#include "journal.h"
#include "journal_files.h"
#include "loaded_journal.h"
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

// Removes what the planning made when no journal came of it: nothing names it any more. False
// when some of it stays.
bool dropMadeBeside(platform::FileSystem& fs, const MadeBeside& made);

// A token for the names of one run's files beside their targets (see stagedName): 16 lower-case
// hex digits from the clock and the extraction folder's identity, which each run makes anew.
std::string newStageToken(platform::FileSystem& fs, const InstallFolders& folders);

// The list of what the planning stages before a journal names it (update/install.staged): the
// run's stage token, then each staged file's and each new folder's path relative to the
// installation folder, on the disk before that file or folder is made. So a run stopped before
// its journal existed leaves nothing beside its targets that the next run can't find:
//   "HTSTAGED <token>\n", then "F <path>\n" for a staged file and "D <path>\n" for a folder.
class StagedList {
 public:
  StagedList(platform::FileSystem& fs, const InstallFolders& folders) : fs_(fs), folders_(folders) {}
  // Appends a file's (`folder` false) or a folder's line, the list made at the first, and
  // flushes it.
  Status add(const std::string& rel, bool folder);
  // Done with: the journal names what is staged, or it was all removed again.
  void remove();

 private:
  platform::FileSystem& fs_;
  const InstallFolders& folders_;
  std::unique_ptr<platform::File> file_;
};

// Removes what a run stopped before its journal existed left beside targets on another volume:
// each file update/install.staged names (by its staged name, so never a file of the package's
// or the user's), each folder it names that is empty, deepest first, then the list. A line whose
// path is no plain path inside the installation is passed over. Called where no journal is.
void sweepStagedLeftovers(platform::FileSystem& fs, const InstallFolders& folders);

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
// staged and kept names beside them deleted. Fails only where the journal can't be read again
// (see LoadedJournal::forEach), before the names of the records after that point are deleted.
Status finishBeside(platform::FileSystem& fs, const InstallFolders& folders, const LoadedJournal& journal);

}  // namespace ht::updater
