#include "update_run.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include "common/options.h"
#include "common/paths.h"
#include "copy_tree.h"
#include "dropped_files.h"
#include "install.h"
#include "logger.h"
#include "make_folders.h"
#include "manager_app.h"
#include "messages.h"
#include "package_check.h"
#include "platform/console.h"
#include "recovery.h"
#include "release_record.h"
#include "remove_tree.h"
#include "retired.h"
#include "room.h"
#include "run_end.h"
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

// What a step hands on to the steps after it, or the end it brought the run to.
template <typename T>
struct StepResult {
  StepResult(T handedOn) : value(std::move(handedOn)) {}   // NOLINT: either converts
  StepResult(RunOutcome ended) : end(std::move(ended)) {}  // NOLINT
  T value{};
  std::optional<RunOutcome> end;
};

// Undoes (or finishes) the install that a run stopped part-way left behind, before anything
// else is done; a run that can't leaves the installation to the next one.
std::optional<RunOutcome> recoverEarlierRun(platform::FileSystem& fs, const InstallFolders& folders,
                                            platform::WaitClock& clock) {
  const RecoveryOutcome recovery = recoverInterruptedInstall(fs, folders, clock);
  switch (recovery.decided) {
    case Recovery::NothingLeft:
    case Recovery::Undone:
    case Recovery::RolledForward:
      return std::nullopt;
    case Recovery::JournalUnusable:
      return RunOutcome{RunEnd::RecoveryFailed, kJournalUnusable + recovery.reason};
    case Recovery::Refused:
    case Recovery::Incomplete:
      break;
  }
  return RunOutcome{RunEnd::RecoveryFailed, kRecoveryIncomplete};
}

// Refuses the update when the volume of the installation folder has no room for the backup (a
// copy of the installation's files where they can't be linked) and the extracted package (what
// its directory declares) together: the install itself only renames and links. The run goes on
// unchecked when the free space can't be asked for, and when the package can't be read: its
// extraction then fails as it always has. A verified package is read from its copy, which
// already takes its room.
std::optional<RunOutcome> checkRoom(platform::FileSystem& fs, const InstallFolders& folders, const std::string& zipPath,
                                    const VerifiedPackage* verified) {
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
  return noRoom(folders.installDir, needed, *free);
}

// A working folder that is a link or a file is refused: through a link (or a junction, or any
// other reparse point) the run would delete and write wherever it points, which whoever may
// write to the installation folder chooses; a file is not ours to remove.
std::optional<RunOutcome> unusableWorkingFolder(const platform::FileInfo& info, const std::string& updateDir) {
  if ((info.mode & platform::mode::Symlink) != 0) return linkedWorkingFolder(updateDir);
  if (!info.isDir()) return workingFolderIsFile(updateDir);
  return std::nullopt;
}

// The working folder that is to hold the copy: made when missing, and refused as at the start
// of the run when what stands there now is a link or a file.
std::optional<RunOutcome> workingFolderForCopy(platform::FileSystem& fs, const std::string& updateDir) {
  auto info = fs.lstat(updateDir);
  if (!info && info.error().kind() == ErrorKind::NotFound) {
    if (Status made = fs.mkdir(updateDir, platform::mode::Perm); !made && made.error().kind() != ErrorKind::Exists) {
      return signatureRefused(made.error().text());
    }
    info = fs.lstat(updateDir);
  }
  if (!info) return signatureRefused(info.error().text());
  return unusableWorkingFolder(*info, updateDir);
}

// With trusted keys, the package is read once, into the run's private copy in the working folder
// (update/package.copy), and checked there before the run does anything with it or for it: its
// signature, then its release against the installed one. From then on the run reads only the
// copy, through the one handle that made it, so the bytes verified are the bytes installed
// whatever serves the package's own file (a share, a file system that answers each read as it
// likes, a writer that changes it). A copy left by a killed run is removed first, as it is (a
// link as a link). Without keys: no copy, the package is read by its path as always.
StepResult<std::optional<VerifiedPackage>> copyPackage(platform::FileSystem& fs, const InstallFolders& folders,
                                                       const std::string& zipPath, const PackageTrust& trust) {
  if (!trust.checksSignatures()) return std::optional<VerifiedPackage>();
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
    return noRoom(folders.installDir, needed, *free);
  }
  auto copied = copyVerifiedPackage(fs, **package, copyPath, slashJoin({folders.updateDir, kReleaseRecordName}), trust);
  (*package)->close();
  if (!copied && copied.error().kind() == ErrorKind::NoSpace) {
    // The copy is gone again: what is free now is what the volume holds without it.
    auto free = fs.freeSpace(folders.installDir);
    return noRoom(folders.installDir, needed, free ? *free : 0);
  }
  if (!copied) return signatureRefused(copied.error().text());
  return std::optional<VerifiedPackage>(std::move(*copied));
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

// Files that a running program held during an earlier undo, and the working folders that
// earlier runs left behind; best effort. The extraction folder is emptied here, earlier than it
// is made, so that what it held counts as free in the room check (its initNewDir later finds it
// gone).
void clearEarlierRuns(platform::FileSystem& fs, const InstallFolders& folders) {
  (void)removeAll(fs, folders.heldDir);
  removeLeftRetired(fs, folders);
  initNewDir(fs, folders.backupDir);
  (void)removeAll(fs, folders.unzipDir);
}

// Extracts the package, from the verified copy when there is one, and adds the record of its
// release to what the install moves into place, as update/installed.release: journaled and
// undone like the package's own files, so the record always belongs to the installed version.
// The package's manifest, when it carries one, goes to `manifest`; a signed package's must name
// the signed release.
Status extractPackage(platform::FileSystem& fs, const std::string& zipPath, const InstallFolders& folders,
                      ExtractFlush flush, std::optional<VerifiedPackage>& verified,
                      std::optional<ReleaseManifest>& manifest) {
  const int workers = fs.allowsThreads() ? extractionWorkers() : 1;
  const std::string& unzipDir = folders.unzipDir;
  const ExtractPlaces places(unzipDir, folders.installDir);
  if (!verified) return unzip(fs, zipPath, places, flush, workers, &manifest);
  if (Status extracted = unzip(fs, *verified->file, places, flush, workers, verified->endRecord, &manifest);
      !extracted) {
    return extracted;
  }
  if (manifest && manifest->release != verified->release) {
    return Error("manifest: release " + std::to_string(manifest->release) + " differs from the signed release " +
                 std::to_string(verified->release));
  }
  const std::string recordDir = slashJoin({unzipDir, "update"});
  if (Status made = fs.mkdir(recordDir, platform::mode::Perm); !made && made.error().kind() != ErrorKind::Exists) {
    return made;
  }
  return writeReleaseRecord(fs, slashJoin({recordDir, kReleaseRecordName}), verified->release);
}

// The extraction, on a thread of its own beside the backup when one is to be had (the backup
// leaves update/ out, and the extraction writes nothing else and logs nothing while it runs, so
// the log keeps its order); otherwise it runs when its result is asked for, after the backup.
class ExtractionBesideBackup {
 public:
  ExtractionBesideBackup(platform::FileSystem& fs, std::function<Status()> extract) : extract_(std::move(extract)) {
    if (!fs.allowsThreads()) return;
    try {
      thread_ = std::thread([this] { extracted_ = extract_(); });
    } catch (const std::system_error&) {
      // No thread to be had: the extraction comes after the backup.
    }
  }
  ~ExtractionBesideBackup() {
    if (thread_.joinable()) thread_.join();
  }
  ExtractionBesideBackup(const ExtractionBesideBackup&) = delete;
  ExtractionBesideBackup& operator=(const ExtractionBesideBackup&) = delete;

  Status finish() {
    if (!thread_.joinable()) return extract_();
    thread_.join();
    return extracted_;
  }

 private:
  std::function<Status()> extract_;
  Status extracted_ = Status::ok();
  std::thread thread_;
};

// The flush the extracted files need before the journal names them, and the part of it the
// extraction makes itself: the copy of a verified package is gone before the volume is flushed,
// so that the flush never writes it, and the extraction then leaves that flush to the run.
struct ExtractionFlushes {
  ExtractFlush needed;
  ExtractFlush byExtraction;
};

ExtractionFlushes extractionFlushes(platform::FileSystem& fs, const std::string& unzipDir, bool fromCopy) {
  const ExtractFlush needed = durableFlushFor(fs, unzipDir);
  return {needed, fromCopy && needed == ExtractFlush::WholeVolume ? ExtractFlush::None : needed};
}

// The backup of the installation folder, with the package extracted beside it. A missing or
// partial backup does not stop the run: the install moves each old file it replaces into the
// backup itself. What it copies rather than links, it counts and hands on: the install replaces
// those names in one rename too, and the journal records each copy's CRC-32. The package's
// manifest, when it carries one, goes to `manifest`.
StepResult<BackupCopies> backUpAndExtract(platform::FileSystem& fs, const InstallFolders& folders,
                                          const UpdateRequest& req, ExtractFlush flush,
                                          std::optional<VerifiedPackage>& verified,
                                          std::optional<ReleaseManifest>& manifest) {
  ExtractionBesideBackup extraction(
      fs, [&] { return extractPackage(fs, req.updateZIP, folders, flush, verified, manifest); });
  logger().infof(msg::kBackup, {folders.installDir, folders.backupDir});
  BackupCopies copies;
  (void)CopyFolder(fs, folders.installDir, folders.backupDir,
                   {.strict = false, .except = "update", .link = true, .copies = &copies});

  logger().infof(msg::kUnzip, {req.updateZIP, folders.unzipDir});
  if (Status extracted = extraction.finish(); !extracted) {
    if (extracted.error().kind() == ErrorKind::DoesNotFit) return doesNotFitRefused(extracted.error().text());
    return RunOutcome{RunEnd::ExtractionFailed, extracted.error().text()};
  }
  return copies;
}

// What the package declares of each file, for the journal: read before the application stops,
// from the verified copy when there is one.
PackageFiles readDeclaredFiles(platform::FileSystem& fs, const std::string& zipPath,
                               const std::optional<VerifiedPackage>& verified) {
  if (!verified) return PackageFiles::read(fs, zipPath);
  return PackageFiles::read(fs, *verified->file, verified->endRecord);
}

// The verified copy goes before the volume's flush that the extraction left to the run, so that
// the flush never writes it.
std::optional<RunOutcome> dropCopyAndFlush(platform::FileSystem& fs, const std::string& unzipDir,
                                           const ExtractionFlushes& flushes, std::optional<VerifiedPackage>& verified) {
  if (!verified) return std::nullopt;
  discardCopy(fs, *verified);
  if (flushes.byExtraction == flushes.needed) return std::nullopt;
  if (Status flushed = fs.syncVolume(unzipDir); !flushed) {
    return RunOutcome{RunEnd::ExtractionFailed, flushed.error().text()};
  }
  return std::nullopt;
}

// For a package with a manifest: the files its release drops (droppedFiles), decided before the
// manager application is stopped. The record of what the release installs is already in the
// extraction as update/installed.files, so that it is journaled and undone like the package's own
// files; the manifest lets go of it here, before the install moves it. A package without one
// drops nothing.
std::vector<std::string> prepareRelease(platform::FileSystem& fs, const InstallFolders& folders,
                                        std::optional<ReleaseManifest> manifest) {
  if (!manifest) return {};
  return droppedFiles(fs, folders, *manifest);
}

void stopManagerApplicationLogged() {
  logger().infof(msg::kTaskkillCommand, {});
  const std::string out = stopManagerApplication();
  logger().infof(msg::kTaskkillResult, {out});
}

// The install by moves under its journal; when it fails, its undo.
RunOutcome installOrRollBack(platform::FileSystem& fs, const InstallFolders& folders, platform::WaitClock& clock,
                             PackageFiles declared, const BackupCopies& copies,
                             const std::vector<std::string>& dropped) {
  logger().infof(msg::kInstall, {folders.unzipDir, folders.installDir});
  HeldFileWait installWait(clock);
  Status installed = writeInstallJournal(fs, folders, declared, copies, dropped);
  declared = PackageFiles();  // the journal holds what the install needs of it
  if (installed) installed = installFromJournal(fs, folders, installWait);
  if (installed) {
    logger().infof(msg::kSucceeded, {});
    return {RunEnd::Installed, ""};
  }
  logger().errorf(msg::kInstallFailed, {installed.error().text()});
  logger().infof(msg::kRollback, {folders.backupDir, folders.installDir});
  HeldFileWait undoWait(clock);
  if (Status undone = undoInstall(fs, folders, undoWait); !undone)
    return {RunEnd::RollbackIncomplete, kRollbackIncomplete};
  return {RunEnd::RolledBack, ""};
}

// Recovery, the package's copy, the room check, backup and extraction, stopping the manager
// application, then the install and its rollback. The log is already set up.
RunOutcome updateSteps(platform::FileSystem& fs, platform::WaitClock& clock, const UpdateRequest& req,
                       const PackageTrust& trust) {
  const InstallFolders folders(req.installDir);
  if (auto failed = recoverEarlierRun(fs, folders, clock)) return *failed;
  auto packageCopy = copyPackage(fs, folders, req.updateZIP, trust);
  if (packageCopy.end) return *packageCopy.end;
  std::optional<VerifiedPackage> verified = std::move(packageCopy.value);
  const CopyRemoval copyRemoval(fs, verified);
  clearEarlierRuns(fs, folders);
  // The room is counted after the recovery (which needs the earlier run's backup) and once the
  // working folders of an earlier run are emptied, so that what they held counts as free. It
  // comes before the backup's line: without room no backup is made, and the log does not say
  // one is.
  if (auto refused = checkRoom(fs, folders, req.updateZIP, verified ? &*verified : nullptr)) return *refused;
  // Every extracted file's content is on the disk before the journal names it and before the
  // manager application is stopped: a power cut during the install then finds whole files.
  initNewDir(fs, folders.unzipDir);
  const ExtractionFlushes flushes = extractionFlushes(fs, folders.unzipDir, verified.has_value());
  // What the package's manifest, when it carries one, says of its release: checked by the
  // extraction, and there for the steps after it.
  std::optional<ReleaseManifest> manifest;
  auto backupCopies = backUpAndExtract(fs, folders, req, flushes.byExtraction, verified, manifest);
  if (backupCopies.end) return *backupCopies.end;
  // One after the other, so the two lists of files are never in memory at once.
  const std::vector<std::string> dropped = prepareRelease(fs, folders, std::move(manifest));
  PackageFiles declared = readDeclaredFiles(fs, req.updateZIP, verified);
  if (auto failed = dropCopyAndFlush(fs, folders.unzipDir, flushes, verified)) return *failed;
  stopManagerApplicationLogged();
  return installOrRollBack(fs, folders, clock, std::move(declared), backupCopies.value, dropped);
}

// After a successful install the manager application comes back first: the old working folders,
// often thousands of files, are renamed out of the way (the restarted application may start the
// next update at once, and that one may not meet them) and removed while it runs. The folder's
// lock goes before the restart. Best effort: what resists removal is emptied by a later run.
void restartAndClearAway(platform::FileSystem& fs, const UpdateRequest& req,
                         std::unique_ptr<platform::FolderLock> lock) {
  std::unique_ptr<RetiredFolders> retired = RetiredFolders::takeAside(fs, InstallFolders(req.installDir));
  lock.reset();
  std::unique_ptr<platform::ChildProcess> application;
  if (req.restart == 1) {
    logger().infof(msg::kRestart, {});
    application = restartManagerApplication(req.installDir);
  }
  if (application) {
    retired->removeWhileRunning();
    (void)application->wait();
  }
  retired->remove();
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

// The run under the folder's lock and with its log: the steps, then the restart after a
// successful install, or the clean-up after a refusal.
RunOutcome updateLocked(platform::FileSystem& fs, platform::WaitClock& clock, const UpdateRequest& req,
                        const PackageTrust& trust, std::unique_ptr<platform::FolderLock> lock, bool madeUpdateDir,
                        const std::vector<std::string>& madeFolders) {
  const std::string updateDir = slashJoin({req.installDir, "update"});
  // When the log file can't be opened, the run goes on with its lines on standard error.
  auto opened = initLogger(fs, slashJoin({updateDir, "update.log"}));
  std::unique_ptr<platform::File> logFile = opened ? std::move(opened.value()) : nullptr;

  const RunOutcome outcome = updateSteps(fs, clock, req, trust);
  if (outcome.end == RunEnd::Installed) restartAndClearAway(fs, req, std::move(lock));

  closeLogFile(std::move(logFile));
  // Held by this run, so no other run is at work there.
  if (lock && refusedBeforeBackup(outcome.end)) removeWhatTheRunMade(fs, updateDir, madeUpdateDir, madeFolders);
  return outcome;
}

RunOutcome update(platform::FileSystem& fs, platform::WaitClock& clock, const UpdateRequest& req,
                  const PackageTrust& trust) {
  const std::string updateDir = slashJoin({req.installDir, "update"});
  // Nothing of the run could be kept in a working folder that is a link or a file, not even its log.
  const auto working = fs.lstat(updateDir);
  if (working) {
    if (auto refused = unusableWorkingFolder(working.value(), updateDir)) return *refused;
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
    return RunOutcome{RunEnd::AnotherRun, kAnotherRun};
  }
  return updateLocked(fs, clock, req, trust, std::move(lock), madeUpdateDir, madeFolders);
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
  const RunOutcome outcome =
      update(fs, clock, {options.text("zip"), options.text("dir"), options.integer("restart")}, trust);
  if (!outcome.failure.empty()) (void)platform::writeStderr(outcome.failure + "\n");
  return outcome.end;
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
