#include "recovery.h"

#include <vector>

#include "journal.h"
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

// The whole journal is read before anything is done by it: one that is cut short or damaged is
// no plan of what happened.
Status journalUsable(platform::FileSystem& fs, const InstallFolders& folders) {
  return readJournal(fs, folders.journal, [](const JournalRecord&) { return Status::ok(); });
}

// Old files gone from the backup (a clean-up tool, a user): putting back the rest would mix the
// versions, so the install is finished instead when the extraction still holds all of it.
RecoveryPlan planRecovery(platform::FileSystem& fs, const InstallFolders& folders) {
  auto missing = missingOldVersions(fs, folders);
  if (!missing) return {RecoveryWay::CantTell, {}};
  if (missing->empty()) return {RecoveryWay::Undo, {}};
  auto forward = canRollForward(fs, folders);
  if (forward && *forward) return {RecoveryWay::RollForward, {}};
  return {RecoveryWay::Refuse, std::move(*missing)};
}

RecoveryOutcome carryOut(platform::FileSystem& fs, const InstallFolders& folders, const RecoveryPlan& plan,
                         platform::WaitClock& clock) {
  HeldFileWait wait(clock);
  switch (plan.way) {
    case RecoveryWay::CantTell:
      return {Recovery::Incomplete, ""};
    case RecoveryWay::Refuse:
      logMissingOldVersions(plan.missingOldVersions);
      return {Recovery::Refused, ""};
    case RecoveryWay::RollForward:
      logger().infof(msg::kRecoverForward, {folders.unzipDir, folders.installDir});
      if (Status done = rollForwardInstall(fs, folders, wait); !done) return {Recovery::Incomplete, ""};
      return {Recovery::RolledForward, ""};
    case RecoveryWay::Undo:
      break;
  }
  logger().infof(msg::kRecoverBack, {folders.backupDir, folders.installDir});
  if (Status undone = undoInstall(fs, folders, wait); !undone) return {Recovery::Incomplete, ""};
  return {Recovery::Undone, ""};
}

}  // namespace

RecoveryOutcome recoverInterruptedInstall(platform::FileSystem& fs, const InstallFolders& folders,
                                          platform::WaitClock& clock) {
  auto found = fs.lstat(folders.journal);
  if (!found && found.error().kind() == ErrorKind::NotFound) return {Recovery::NothingLeft, ""};
  Status usable = found.status();
  if (usable) usable = journalUsable(fs, folders);
  if (!usable) return {Recovery::JournalUnusable, usable.error().text()};
  return carryOut(fs, folders, planRecovery(fs, folders), clock);
}

}  // namespace ht::updater
