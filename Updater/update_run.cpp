#include "update_run.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include "common/options.h"
#include "common/paths.h"
#include "copy_tree.h"
#include "install.h"
#include "journal.h"
#include "logger.h"
#include "make_folders.h"
#include "messages.h"
#include "package_check.h"
#include "platform/console.h"
#include "platform/process.h"
#include "release_record.h"
#include "remove_tree.h"
#include "retired.h"
#include "room.h"
#include "unzip.h"

namespace ht::updater {
namespace {

const std::array<OptionSpec, 3> kOptions = {{
    {"zip", OptionKind::String, "安装包路径"},
    {"dir", OptionKind::String, "升级路径"},
    {"restart", OptionKind::Int, "是否重启"},
}};

struct UpdateRequest {
  std::string updateZIP;
  std::string installDir;
  int64_t restart = 0;
};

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
};

// The one place that decides exit statuses. A rolled-back install ends with 1, so that the
// caller can tell it from a successful one; 3 says the installation folder may not be whole
// (its state is in update.log and the journal that the next run undoes); 4 that another run is
// at work on the folder.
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
  }
  return 2;
}

constexpr const char* kRollbackIncomplete = "the install failed and the rollback is incomplete; see update.log";
constexpr const char* kRecoveryIncomplete = "an interrupted update could not be undone; see update.log";
constexpr const char* kAnotherRun = "another update of this folder is running";
constexpr const char* kNoRoom = "not enough free space for the update: needs %s bytes, %s are free on the volume of %s";
constexpr const char* kLinkedWorkingFolder = "%s is a link, not a folder: refusing to work through it";
constexpr const char* kSignatureRefused = "package signature: ";
constexpr const char* kWorkingFolderIsFile =
    "%s is a file, not a folder: the update needs that name for its working folder";

struct StepsOutcome {
  RunEnd end;
  std::string failure;  // a text for standard error, if any
};

// Runs taskkill /F /IM harlowin.exe and returns what it wrote to standard output. taskkill is
// taken only from the absolute PATH entries, so a file of that name planted in the current
// folder (or a relative PATH entry) is never run. Failures are logged and passed over.
std::string stopManagerApplication() {
  auto taskkill = platform::findOnPath("taskkill");
  if (!taskkill) {
    logger().error({taskkill.error()});
    return "";
  }
  platform::ProcessSpec request;
  request.program = taskkill.value();
  request.args = {"/F", "/IM", "harlowin.exe"};
  request.stdoutMode = platform::StreamMode::Capture;
  request.stderrMode = platform::StreamMode::Inherit;
  auto outcome = platform::runProcess(request);
  if (!outcome) {
    logger().error({outcome.error()});
    return "";
  }
  if (!outcome->succeeded()) logger().error({Error(outcome->failureText())});
  return std::move(outcome->out);
}

// Starts the manager application with no arguments and every standard stream on the null
// device, in our folder and environment; the caller waits until it ends. Its outcome is not
// ours: nothing when it can't be started.
std::unique_ptr<platform::ChildProcess> restartManagerApplication(const std::string& installDir) {
  platform::ProcessSpec request;
  request.program = slashJoin({installDir, "harlowin.exe"});
  request.stdoutMode = platform::StreamMode::Null;
  request.stderrMode = platform::StreamMode::Null;
  auto started = platform::startProcess(request);
  return started ? std::move(*started) : nullptr;
}

// Undoes the install that a run stopped part-way left behind, before anything else is done:
// the journal names what it changed, and its backup still holds the old files. A journal that
// can't be read whole is not acted on.
std::optional<StepsOutcome> recoverInterruptedInstall(platform::FileSystem& fs, const InstallFolders& folders,
                                                      platform::WaitClock& clock) {
  auto found = fs.lstat(folders.journal);
  if (!found && found.error().kind() == ErrorKind::NotFound) return std::nullopt;
  Status checked = found.status();
  if (checked) checked = readJournal(fs, folders.journal, [](const JournalRecord&) { return Status::ok(); });
  if (!checked) {
    return StepsOutcome{
        RunEnd::RecoveryFailed,
        "the journal of an interrupted update can't be used, nothing was changed: " + checked.error().text()};
  }
  HeldFileWait wait(clock);
  // Old files gone from the backup (a clean-up tool, a user): putting back the rest would mix
  // the versions, so the install is finished instead when the extraction still holds all of it.
  auto missing = missingOldVersions(fs, folders);
  if (!missing) return StepsOutcome{RunEnd::RecoveryFailed, kRecoveryIncomplete};
  if (!missing->empty()) {
    auto forward = canRollForward(fs, folders);
    if (!forward || !*forward) {
      logMissingOldVersions(*missing);
      return StepsOutcome{RunEnd::RecoveryFailed, kRecoveryIncomplete};
    }
    logger().infof(msg::kRecoverForward, {folders.unzipDir, folders.installDir});
    if (Status done = rollForwardInstall(fs, folders, wait); !done)
      return StepsOutcome{RunEnd::RecoveryFailed, kRecoveryIncomplete};
    return std::nullopt;
  }
  logger().infof(msg::kRecoverBack, {folders.backupDir, folders.installDir});
  if (Status undone = undoInstall(fs, folders, wait); !undone)
    return StepsOutcome{RunEnd::RecoveryFailed, kRecoveryIncomplete};
  return std::nullopt;
}

// The refusal of a run that needs `needed` bytes on the volume of the installation folder where
// `free` are: logged, and the text for standard error.
StepsOutcome noRoom(const InstallFolders& folders, uint64_t needed, uint64_t free) {
  const std::string text = formatMessage(kNoRoom, {std::to_string(needed), std::to_string(free), folders.installDir});
  logger().errorf("%s", {text});
  return StepsOutcome{RunEnd::NoRoom, text};
}

// Refuses the update when the volume of the installation folder has no room for the backup (a
// copy of the installation's files where they can't be linked) and the extracted package (what
// its directory declares) together: the install itself only renames and links. The run goes on
// unchecked when the free space can't be asked for, and when the package can't be read: its
// extraction then fails as it always has. A verified package is read from its copy, which
// already takes its room.
std::optional<StepsOutcome> checkRoom(platform::FileSystem& fs, const InstallFolders& folders,
                                      const std::string& zipPath, const VerifiedPackage* verified) {
  auto free = fs.freeSpace(folders.installDir);
  if (!free || *free == UINT64_MAX) return std::nullopt;
  auto package =
      verified != nullptr ? packageFootprint(*verified->file, verified->endRecord) : packageFootprint(fs, zipPath);
  if (!package) return std::nullopt;
  uint64_t needed = roomNeeded(installationFootprint(fs, folders.installDir, "update"), *package);
  if (needed <= *free) return std::nullopt;
  // Too little for copies: the files the backup can link take no room.
  if (auto linkVolume = volumeTakingLinks(fs, folders.backupDir, folders.installDir)) {
    needed = roomNeeded(installationFootprint(fs, folders.installDir, "update", linkVolume), *package);
    if (needed <= *free) return std::nullopt;
  }
  return noRoom(folders, needed, *free);
}

StepsOutcome signatureRefused(const std::string& reason) {
  const std::string text = kSignatureRefused + reason;
  logger().errorf("%s", {text});
  return StepsOutcome{RunEnd::SignatureRefused, text};
}

// The working folder that is to hold the copy: made when missing, and refused as at the start
// of the run when what stands there now is a link or a file.
std::optional<StepsOutcome> workingFolderForCopy(platform::FileSystem& fs, const std::string& updateDir) {
  auto info = fs.lstat(updateDir);
  if (!info && info.error().kind() == ErrorKind::NotFound) {
    if (Status made = fs.mkdir(updateDir, platform::mode::Perm); !made && made.error().kind() != ErrorKind::Exists) {
      return signatureRefused(made.error().text());
    }
    info = fs.lstat(updateDir);
  }
  if (!info) return signatureRefused(info.error().text());
  if ((info->mode & platform::mode::Symlink) != 0) {
    return StepsOutcome{RunEnd::LinkedWorkingFolder, formatMessage(kLinkedWorkingFolder, {updateDir})};
  }
  if (!info->isDir()) {
    return StepsOutcome{RunEnd::WorkingFolderIsFile, formatMessage(kWorkingFolderIsFile, {updateDir})};
  }
  return std::nullopt;
}

// With trusted keys, the package is read once, into the run's private copy in the working folder
// (update/package.copy), and checked there before the run does anything with it or for it: its
// signature, then its release against the installed one. From then on the run reads only the
// copy, through the one handle that made it, so the bytes verified are the bytes installed
// whatever serves the package's own file (a share, a file system that answers each read as it
// likes, a writer that changes it). A copy left by a killed run is removed first, as it is (a
// link as a link). Without keys: no copy, the package is read by its path as always.
std::optional<StepsOutcome> copyPackage(platform::FileSystem& fs, const InstallFolders& folders,
                                        const std::string& zipPath, const PackageTrust& trust,
                                        std::optional<VerifiedPackage>& verified) {
  if (!trust.checksSignatures()) return std::nullopt;
  // Opened before anything is made for it; on Windows no one may write to it while it is read.
  auto package = fs.openReadDenyWrite(zipPath);
  if (!package) return signatureRefused(package.error().text());
  auto size = (*package)->size();
  if (!size) return signatureRefused(size.error().text());
  if (auto refused = workingFolderForCopy(fs, folders.updateDir)) return *refused;
  const std::string copyPath = slashJoin({folders.updateDir, kPackageCopyName});
  (void)removeAll(fs, copyPath);
  const uint64_t needed = roomNeeded(Footprint{}, Footprint{*size, 1});
  if (auto free = fs.freeSpace(folders.installDir); free && *free != UINT64_MAX && needed > *free) {
    return noRoom(folders, needed, *free);
  }
  auto copied = copyVerifiedPackage(fs, **package, copyPath, slashJoin({folders.updateDir, kReleaseRecordName}), trust);
  (*package)->close();
  if (!copied && copied.error().kind() == ErrorKind::NoSpace) {
    // The copy is gone again: what is free now is what the volume holds without it.
    auto free = fs.freeSpace(folders.installDir);
    return noRoom(folders, needed, free ? *free : 0);
  }
  if (!copied) return signatureRefused(copied.error().text());
  verified = std::move(*copied);
  return std::nullopt;
}

// Removes the copy, if there is one, at whatever moment the run ends.
class CopyRemoval {
 public:
  CopyRemoval(platform::FileSystem& fs, std::optional<VerifiedPackage>& verified) : fs_(fs), verified_(verified) {}
  ~CopyRemoval() {
    if (verified_) discardCopy(fs_, *verified_);
  }
  CopyRemoval(const CopyRemoval&) = delete;
  CopyRemoval& operator=(const CopyRemoval&) = delete;

 private:
  platform::FileSystem& fs_;
  std::optional<VerifiedPackage>& verified_;
};

// Extracts the package, from the verified copy when there is one, and adds the record of its
// release to what the install moves into place, as update/installed.release: journaled and
// undone like the package's own files, so the record always belongs to the installed version.
Status extractPackage(platform::FileSystem& fs, const UpdateRequest& req, const std::string& unzipDir,
                      ExtractFlush flush, std::optional<VerifiedPackage>& verified) {
  const int workers = fs.allowsThreads() ? extractionWorkers() : 1;
  if (!verified) return unzip(fs, req.updateZIP, unzipDir, flush, workers);
  if (Status extracted = unzip(fs, *verified->file, unzipDir, flush, workers, verified->endRecord); !extracted) {
    return extracted;
  }
  const std::string recordDir = slashJoin({unzipDir, "update"});
  if (Status made = fs.mkdir(recordDir, platform::mode::Perm); !made && made.error().kind() != ErrorKind::Exists) {
    return made;
  }
  return writeReleaseRecord(fs, slashJoin({recordDir, kReleaseRecordName}), verified->release);
}

// Backup, extraction, stopping the manager application, install, then rollback or clean-up
// and restart. The log is already set up; `lock` is released before the restart.
StepsOutcome updateSteps(platform::FileSystem& fs, platform::WaitClock& clock, const UpdateRequest& req,
                         const PackageTrust& trust, std::unique_ptr<platform::FolderLock>& lock) {
  const InstallFolders folders(req.installDir);
  const std::string& installDir = req.installDir;
  if (auto recovered = recoverInterruptedInstall(fs, folders, clock)) return *recovered;
  std::optional<VerifiedPackage> verified;
  const CopyRemoval copyRemoval(fs, verified);
  if (auto refused = copyPackage(fs, folders, req.updateZIP, trust, verified)) return *refused;
  // Files that a running program held during an earlier undo, and the working folders that
  // earlier runs left behind; best effort.
  (void)removeAll(fs, folders.heldDir);
  removeLeftRetired(fs, folders);

  const std::string& backupDir = folders.backupDir;
  initNewDir(fs, backupDir);
  // The room is counted after the recovery (which needs the earlier run's backup) and once the
  // working folders of an earlier run are emptied, so that what they held counts as free (the
  // extraction folder is emptied earlier than it was; its initNewDir below finds it gone). It
  // comes before the backup's line: without room no backup is made, and the log does not say
  // one is.
  (void)removeAll(fs, folders.unzipDir);
  if (auto refused = checkRoom(fs, folders, req.updateZIP, verified ? &*verified : nullptr)) return *refused;
  // The extraction runs beside the backup (the backup leaves update/ out, and the extraction
  // writes nothing else and logs nothing while it runs, so the log keeps its order). Every
  // extracted file's content is on the disk before the journal names it and before the manager
  // application is stopped: a power cut during the install then finds whole files.
  const std::string& unzipDir = folders.unzipDir;
  initNewDir(fs, unzipDir);
  // The copy of a verified package is gone before the volume is flushed, so that the flush
  // never writes it: the extraction then leaves that flush to the run.
  const ExtractFlush flush = durableFlushFor(fs, unzipDir);
  const ExtractFlush extractionFlush = verified && flush == ExtractFlush::WholeVolume ? ExtractFlush::None : flush;
  Status extracted = Status::ok();
  std::thread extraction;
  if (fs.allowsThreads()) {
    try {
      extraction = std::thread([&] { extracted = extractPackage(fs, req, unzipDir, extractionFlush, verified); });
    } catch (const std::system_error&) {
      // No thread to be had: the extraction comes after the backup.
    }
  }
  logger().infof(msg::kBackup, {installDir, backupDir});
  // A missing or partial backup does not stop the run: the install moves each old file it
  // replaces into the backup itself.
  // What it copies rather than links, it counts: the install replaces those names in one rename
  // too, and the journal records each copy's CRC-32.
  BackupCopies copies;
  (void)CopyFolder(fs, installDir, backupDir, {.strict = false, .except = "update", .link = true, .copies = &copies});

  logger().infof(msg::kUnzip, {req.updateZIP, unzipDir});
  if (extraction.joinable()) {
    extraction.join();
  } else {
    extracted = extractPackage(fs, req, unzipDir, extractionFlush, verified);
  }
  if (!extracted) return {RunEnd::ExtractionFailed, extracted.error().text()};

  // What the package declares of each file, for the journal: read before the application stops.
  // A verified package is read from its copy, which then goes before the volume's flush.
  const PackageFiles packageFiles =
      verified ? PackageFiles::read(fs, *verified->file, verified->endRecord) : PackageFiles::read(fs, req.updateZIP);
  if (verified) {
    discardCopy(fs, *verified);
    if (extractionFlush != flush) {
      if (Status flushed = fs.syncVolume(unzipDir); !flushed) return {RunEnd::ExtractionFailed, flushed.error().text()};
    }
  }

  logger().infof(msg::kTaskkillCommand, {});
  const std::string out = stopManagerApplication();
  logger().infof(msg::kTaskkillResult, {out});

  logger().infof(msg::kInstall, {unzipDir, installDir});
  HeldFileWait installWait(clock);
  Status installed = writeInstallJournal(fs, folders, packageFiles, copies);
  if (installed) installed = installFromJournal(fs, folders, installWait);
  if (!installed) {
    logger().errorf(msg::kInstallFailed, {installed.error().text()});
    logger().infof(msg::kRollback, {backupDir, installDir});
    HeldFileWait undoWait(clock);
    if (Status undone = undoInstall(fs, folders, undoWait); !undone)
      return {RunEnd::RollbackIncomplete, kRollbackIncomplete};
    return {RunEnd::RolledBack, ""};
  }

  logger().infof(msg::kSucceeded, {});
  // The manager application comes back first: the old working folders, often thousands of
  // files, are renamed out of the way (the restarted application may start the next update at
  // once, and that one may not meet them) and removed while it runs. Best effort: what resists
  // removal is emptied by a later run.
  std::unique_ptr<RetiredFolders> retired = RetiredFolders::takeAside(fs, folders);
  lock.reset();
  std::unique_ptr<platform::ChildProcess> application;
  if (req.restart == 1) {
    logger().infof(msg::kRestart, {});
    application = restartManagerApplication(installDir);
  }
  if (application) {
    retired->removeWhileRunning();
    (void)application->wait();
  }
  retired->remove();
  return {RunEnd::Installed, ""};
}

// The ends that refuse the package before the backup is made: nothing of the update exists yet.
bool refusedBeforeBackup(RunEnd end) {
  return end == RunEnd::SignatureRefused || end == RunEnd::NoRoom || end == RunEnd::LinkedWorkingFolder ||
         end == RunEnd::WorkingFolderIsFile;
}

// Takes away what a refused run made for itself: the working folder when there was none (with
// what the run put there: its log, the emptied backup and extraction folders), then the folders
// of a missing installation path that it made for its lock, deepest first, each only while it is
// empty, so that whatever someone else put there stays, with its parents. Best effort.
void removeWhatTheRunMade(platform::FileSystem& fs, const std::string& updateDir, bool madeUpdateDir,
                          const std::vector<std::string>& madeFolders) {
  if (madeUpdateDir) {
    // Only a real folder is the run's: a link or a file that stands there now is someone else's.
    if (auto info = fs.lstat(updateDir); info && info->isDir()) (void)removeAll(fs, updateDir);
  }
  for (auto folder = madeFolders.rbegin(); folder != madeFolders.rend(); ++folder) {
    if (!fs.removeDir(*folder)) break;
  }
}

RunEnd update(platform::FileSystem& fs, platform::WaitClock& clock, const UpdateRequest& req,
              const PackageTrust& trust) {
  const std::string updateDir = slashJoin({req.installDir, "update"});
  // The run deletes and writes below its working folder; through a link (or a junction, or any
  // other reparse point) that would happen wherever the link points, which whoever may write to
  // the installation folder chooses.
  const auto working = fs.lstat(updateDir);
  if (working && (working->mode & platform::mode::Symlink) != 0) {
    (void)platform::writeStderr(formatMessage(kLinkedWorkingFolder, {updateDir}) + "\n");
    return RunEnd::LinkedWorkingFolder;
  } else if (working && !working->isDir()) {
    // Nothing of the run could be kept there, not even its log; the file is not ours to remove.
    (void)platform::writeStderr(formatMessage(kWorkingFolderIsFile, {updateDir}) + "\n");
    return RunEnd::WorkingFolderIsFile;
  }

  // One run at a time per installation folder. A missing folder is made first, as the run's
  // first write would make it, so that runs of a first install meet the same lock. A folder
  // that can't be made or locked has nothing another run could spoil; the steps meet the
  // problem as they always have. What the run makes of the path (and its working folder) is
  // taken away again when it refuses the package.
  const bool madeUpdateDir = !working && working.error().kind() == ErrorKind::NotFound;
  std::vector<std::string> madeFolders;
  (void)mkdirAll(fs, req.installDir, platform::mode::Perm, &madeFolders);
  std::unique_ptr<platform::FolderLock> lock;
  if (auto locked = fs.lockFolder(req.installDir)) {
    lock = std::move(*locked);
  } else if (locked.error().kind() == ErrorKind::Busy) {
    (void)platform::writeStderr(std::string(kAnotherRun) + "\n");
    return RunEnd::AnotherRun;
  }

  const std::string updateLog = slashJoin({updateDir, "update.log"});
  // When the log file can't be opened, the run goes on with its lines on standard error.
  auto opened = initLogger(fs, updateLog);
  std::unique_ptr<platform::File> logFile = opened ? std::move(opened.value()) : nullptr;

  const StepsOutcome outcome = updateSteps(fs, clock, req, trust, lock);

  closeLogFile(std::move(logFile));
  // Held by this run, so no other run is at work there.
  if (lock && refusedBeforeBackup(outcome.end)) removeWhatTheRunMade(fs, updateDir, madeUpdateDir, madeFolders);
  if (!outcome.failure.empty()) (void)platform::writeStderr(outcome.failure + "\n");
  return outcome.end;
}

RunEnd readAndUpdate(const std::vector<std::string>& args, platform::FileSystem& fs, platform::WaitClock& clock,
                     const PackageTrust& trust) {
  const OptionReading reading = readOptions(kOptions, args);
  switch (reading.outcome) {
    case OptionOutcome::Help:
      (void)platform::writeStderr(reading.stderrText);
      return RunEnd::HelpShown;
    case OptionOutcome::Error:
      (void)platform::writeStderr(reading.stderrText);
      return RunEnd::OptionError;
    case OptionOutcome::Parsed:
      break;
  }
  const ParsedOptions& options = reading.options;
  return update(fs, clock, {options.text("zip"), options.text("dir"), options.integer("restart")}, trust);
}

}  // namespace

int runUpdater(const std::vector<std::string>& args, platform::FileSystem& fs, platform::WaitClock& clock,
               const PackageTrust& trust) {
  return exitStatus(readAndUpdate(args, fs, clock, trust));
}

int runUpdater(const std::vector<std::string>& args, platform::FileSystem& fs, platform::WaitClock& clock) {
  return runUpdater(args, fs, clock, PackageTrust{});
}

int runUpdater(const std::vector<std::string>& args, platform::FileSystem& fs) {
  return runUpdater(args, fs, platform::realWaitClock());
}

int runUpdater(const std::vector<std::string>& args, const BuiltInKeys& keys) {
  // The keys were checked when the program was configured; one that can't be used refuses every
  // package rather than none.
  auto trust = trustFromPems(keys.pems, keys.minRelease);
  if (!trust) {
    (void)platform::writeStderr(kSignatureRefused + trust.error().text() + "\n");
    return exitStatus(RunEnd::SignatureRefused);
  }
  return runUpdater(args, platform::realFileSystem(), platform::realWaitClock(), *trust);
}

}  // namespace ht::updater
