// The ends of an update run: every way it ends, the exit status of each, and the refusals that
// log their reason and give the line for standard error.
#pragma once

#include <cstdint>
#include <string>

namespace ht::updater {

// Every way the updater ends.
enum class RunEnd {
  HelpShown,
  OptionError,
  Installed,            // the install succeeded (with or without a restart)
  RolledBack,           // the install failed and the installation folder is exactly as before
  ExtractionFailed,     // the package could not be extracted; nothing was stopped or touched
  RollbackIncomplete,   // the install failed and not everything could be undone
  RecoveryFailed,       // an interrupted install was found and could not be undone (or read)
  AnotherRun,           // another update of the same folder holds its lock; nothing was touched
  NoRoom,               // no room on the volume for the backup and the package; nothing stopped or touched
  LinkedWorkingFolder,  // the working folder is a link; nothing was opened or touched
  SignatureRefused,     // the package is not signed by a trusted key, or is older; nothing touched
  WorkingFolderIsFile,  // a file has the working folder's name; nothing was opened or touched
  DoesNotFit,           // a delta package made against other files than those installed; nothing stopped or touched
};

// The exit status of each end (see runUpdater).
int exitStatus(RunEnd end);

// The ends that refuse the package before the backup is made: nothing of the update exists yet.
bool refusedBeforeBackup(RunEnd end);

// How a run ended, with the line for standard error (none when empty).
struct RunOutcome {
  RunEnd end;
  std::string failure;
};

// What standard error says of the ends that are not logged where they happen.
inline constexpr const char* kRollbackIncomplete = "the install failed and the rollback is incomplete; see update.log";
inline constexpr const char* kRecoveryIncomplete = "an interrupted update could not be undone; see update.log";
inline constexpr const char* kJournalUnusable =
    "the journal of an interrupted update can't be used, nothing was changed: ";
inline constexpr const char* kAnotherRun = "another update of this folder is running";
inline constexpr const char* kSignatureRefused = "package signature: ";

// The refusal of a run that needs `needed` bytes on the volume of `installDir` where `free` are,
// and of a package whose signature or release is refused for `reason`: both logged.
RunOutcome noRoom(const std::string& installDir, uint64_t needed, uint64_t free);
RunOutcome signatureRefused(const std::string& reason);
// The refusal of a delta package that does not fit the installed files, `why` naming the first
// that doesn't (patch_apply.h's doesNotFit): logged.
RunOutcome doesNotFitRefused(const std::string& why);

// The refusals of a working folder `updateDir` that is a link, or a file; not logged (there is
// no log to write where they stand).
RunOutcome linkedWorkingFolder(const std::string& updateDir);
RunOutcome workingFolderIsFile(const std::string& updateDir);

}  // namespace ht::updater
