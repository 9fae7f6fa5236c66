#include "recovery.h"

#include <vector>

#include "install.h"
#include "journal.h"
#include "loaded_journal.h"
#include "logger.h"
#include "messages.h"

namespace ht::updater {
namespace {

// How a journal that can be read is to be dealt with.
enum class RecoveryWay { Undo, RollForward, Refuse, CantTell };

struct RecoveryPlan {
  RecoveryWay way;
  std::vector<std::string> missingOldVersions;  // what a refusal names
};

// Old files gone from the backup (a clean-up tool, a user): putting back the rest would mix the
// versions, so the install is finished instead when the extraction still holds all of it.
RecoveryPlan planRecovery(platform::FileSystem& fs, const InstallFolders& folders, const LoadedJournal& journal) {
  auto missing = missingOldVersions(fs, folders, journal);
  if (!missing) return {RecoveryWay::CantTell, {}};
  if (missing->empty()) return {RecoveryWay::Undo, {}};
  auto forward = canRollForward(fs, folders, journal);
  if (forward && *forward) return {RecoveryWay::RollForward, {}};
  return {RecoveryWay::Refuse, std::move(*missing)};
}

RecoveryOutcome carryOut(platform::FileSystem& fs, const InstallFolders& folders, LoadedJournal& journal,
                         const RecoveryPlan& plan, platform::WaitClock& clock) {
  HeldFileWait wait(clock);
  switch (plan.way) {
    case RecoveryWay::CantTell:
      return {Recovery::Incomplete, ""};
    case RecoveryWay::Refuse:
      logMissingOldVersions(plan.missingOldVersions);
      return {Recovery::Refused, ""};
    case RecoveryWay::RollForward:
      logger().infof(msg::kRecoverForward, {folders.unzipDir, folders.installDir});
      if (Status done = rollForwardInstall(fs, folders, wait, journal); !done) return {Recovery::Incomplete, ""};
      return {Recovery::RolledForward, ""};
    case RecoveryWay::Undo:
      break;
  }
  logger().infof(msg::kRecoverBack, {folders.backupDir, folders.installDir});
  if (Status undone = undoInstall(fs, folders, wait, journal); !undone) return {Recovery::Incomplete, ""};
  return {Recovery::Undone, ""};
}

}  // namespace

RecoveryOutcome recoverInterruptedInstall(platform::FileSystem& fs, const InstallFolders& folders,
                                          platform::WaitClock& clock) {
  auto found = fs.lstat(folders.journal);
  if (!found && found.error().kind() == ErrorKind::NotFound) return {Recovery::NothingLeft, ""};
  if (!found) return {Recovery::JournalUnusable, found.error().text()};
  // The whole journal is read before anything is done by it, and only once: one that is cut
  // short or damaged is no plan of what happened.
  auto journal = loadJournal(fs, folders);
  if (!journal) return {Recovery::JournalUnusable, journal.error().text()};
  return carryOut(fs, folders, *journal, planRecovery(fs, folders, *journal), clock);
}

}  // namespace ht::updater
