#include "run_end.h"

#include "log_line.h"
#include "logger.h"

namespace ht::updater {
namespace {

constexpr const char* kNoRoom = "not enough free space for the update: needs %s bytes, %s are free on the volume of %s";
constexpr const char* kLinkedWorkingFolder = "%s is a link, not a folder: refusing to work through it";
constexpr const char* kWorkingFolderIsFile =
    "%s is a file, not a folder: the update needs that name for its working folder";

}  // namespace

// The one place that decides exit statuses. A rolled-back install ends with 1, so that the
// caller can tell it from a successful one; 3 says the installation folder may not be whole
// (its state is in update.log and the journal that the next run undoes); 4 that another run is
// at work on the folder; 5 that a delta package does not fit the installed files (the full
// package will).
int exitStatus(RunEnd end) {
  switch (end) {
    case RunEnd::HelpShown:
    case RunEnd::Installed:
      return 0;
    case RunEnd::RolledBack:
      return 1;
    case RunEnd::OptionError:
    case RunEnd::ExtractionFailed:
    case RunEnd::NoRoom:
    case RunEnd::LinkedWorkingFolder:
    case RunEnd::SignatureRefused:
    case RunEnd::WorkingFolderIsFile:
      return 2;
    case RunEnd::RollbackIncomplete:
    case RunEnd::RecoveryFailed:
      return 3;
    case RunEnd::AnotherRun:
      return 4;
    case RunEnd::DoesNotFit:
      return 5;
  }
  return 2;
}

bool refusedBeforeBackup(RunEnd end) {
  return end == RunEnd::SignatureRefused || end == RunEnd::NoRoom || end == RunEnd::LinkedWorkingFolder ||
         end == RunEnd::WorkingFolderIsFile;
}

RunOutcome noRoom(const std::string& installDir, uint64_t needed, uint64_t free) {
  const std::string text = formatMessage(kNoRoom, {std::to_string(needed), std::to_string(free), installDir});
  logger().errorf("%s", {text});
  return RunOutcome{RunEnd::NoRoom, text};
}

RunOutcome signatureRefused(const std::string& reason) {
  const std::string text = kSignatureRefused + reason;
  logger().errorf("%s", {text});
  return RunOutcome{RunEnd::SignatureRefused, text};
}

RunOutcome doesNotFitRefused(const std::string& why) {
  logger().errorf("%s", {why});
  return RunOutcome{RunEnd::DoesNotFit, why};
}

RunOutcome linkedWorkingFolder(const std::string& updateDir) {
  return RunOutcome{RunEnd::LinkedWorkingFolder, formatMessage(kLinkedWorkingFolder, {updateDir})};
}

RunOutcome workingFolderIsFile(const std::string& updateDir) {
  return RunOutcome{RunEnd::WorkingFolderIsFile, formatMessage(kWorkingFolderIsFile, {updateDir})};
}

}  // namespace ht::updater
