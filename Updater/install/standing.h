// Where each file a journal replaces stands on disk, which decides whether its install can be
// undone or finished at all.
#pragma once

#include <string>
#include <vector>

#include "common/result.h"
#include "journal.h"
#include "journal_files.h"
#include "loaded_journal.h"
#include "places.h"
#include "platform/fs.h"

namespace ht::updater {

// Where a replaced or removed file stands: the old file in place (the install never moved it, or
// the undo put it back), the old file in the backup with the new one or nothing in place, the old
// file gone from both, or in place a file that is neither (never the install's to touch; for a
// removed file, anything there but the old one).
enum class Standing { OldInPlace, OldInBackup, OldGone, Foreign };

Result<Standing> standingOf(platform::FileSystem& fs, const InstallFolders& folders, const JournalFiles& files,
                            const JournalRecord& rec);

// The replaced files the undo can't put right: old versions gone from their place and from the
// backup, and names that hold neither version; their installation paths in the journal's order.
struct Unprovable {
  std::vector<std::string> missing;
  std::vector<std::string> foreign;
};
Result<Unprovable> unprovableFiles(platform::FileSystem& fs, const InstallFolders& folders,
                                   const LoadedJournal& journal);

// A name that holds neither the old file nor the new one: nothing the journal recorded says
// what it is, so neither an undo nor a roll-forward may put anything in its place. Logs each as
// "文件既非旧版也非新版:<path>" at error level.
void logForeignFiles(const std::vector<std::string>& foreign);
Error foreignError(const std::string& path);

}  // namespace ht::updater
