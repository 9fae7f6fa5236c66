#include "update_run.h"

#include <array>
#include <memory>

#include "common/options.h"
#include "common/paths.h"
#include "file.h"
#include "logger.h"
#include "platform/console.h"
#include "platform/process.h"
#include "zip.h"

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
  Installed,         // the install copy succeeded (with or without a restart)
  RolledBack,        // the install copy failed and the backup was copied back
  ExtractionFailed,  // the package could not be extracted; nothing was stopped or touched
};

// The one place that decides exit statuses. A rolled-back install ends with 1, so that the
// caller can tell it from a successful one.
int exitStatus(RunEnd end) {
  switch (end) {
    case RunEnd::HelpShown:
    case RunEnd::Installed:
      return 0;
    case RunEnd::RolledBack:
      return 1;
    case RunEnd::OptionError:
    case RunEnd::ExtractionFailed:
      return 2;
  }
  return 2;
}

struct StepsOutcome {
  RunEnd end;
  std::string failure;  // the extraction's error text, for standard error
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
// device, in our folder and environment, and waits until it ends; its outcome is not ours.
void restartManagerApplication(const std::string& installDir) {
  platform::ProcessSpec request;
  request.program = slashJoin({installDir, "harlowin.exe"});
  request.stdoutMode = platform::StreamMode::Null;
  request.stderrMode = platform::StreamMode::Null;
  (void)platform::runProcess(request);
}

// Backup, extraction, stopping the manager application, install, then rollback or clean-up
// and restart. The log is already set up.
StepsOutcome updateSteps(platform::FileSystem& fs, const UpdateRequest& req, const std::string& updateDir) {
  const std::string& installDir = req.installDir;
  const std::string backupDir = slashJoin({updateDir, "backup"});
  initNewDir(fs, backupDir);
  logger().infof("备份目标文件夹:%s，目标目录%s", {installDir, backupDir});
  // A missing or partial backup does not stop the run; the rollback restores what it holds.
  (void)CopyFolder(fs, installDir, backupDir, false, "update");

  const std::string unzipDir = slashJoin({updateDir, "unzip"});
  initNewDir(fs, unzipDir);
  logger().infof("解压压缩包%s,目标目录%s", {req.updateZIP, unzipDir});
  if (Status extracted = unzip(fs, req.updateZIP, unzipDir); !extracted) {
    return {RunEnd::ExtractionFailed, extracted.error().text()};
  }

  logger().infof("杀死进程命令: taskkill /F /IM harlowin.exe", {});
  const std::string out = stopManagerApplication();
  logger().infof("执行taskkill结果:%s", {out});

  logger().infof("正在升级文件中:%s,目标目标%s", {unzipDir, installDir});
  if (Status installed = CopyFolder(fs, unzipDir, installDir, true, ""); !installed) {
    logger().errorf("升级系统失败:%s", {installed.error().text()});
    logger().infof("回滚备份文件:%s，到路径:%s", {backupDir, installDir});
    (void)CopyFolder(fs, backupDir, installDir, false, "");
    return {RunEnd::RolledBack, ""};
  }

  logger().infof("升级系统成功", {});
  // Best effort: what resists removal stays until the next run empties the folders.
  (void)removeAll(fs, unzipDir);
  (void)removeAll(fs, backupDir);
  if (req.restart == 1) {
    logger().infof("重启软件管家", {});
    restartManagerApplication(installDir);
  }
  return {RunEnd::Installed, ""};
}

RunEnd update(platform::FileSystem& fs, const UpdateRequest& req) {
  const std::string updateDir = slashJoin({req.installDir, "update"});
  const std::string updateLog = slashJoin({updateDir, "update.log"});
  // When the log file can't be opened, the run goes on with its lines on standard error.
  auto opened = initLogger(fs, updateLog);
  std::unique_ptr<platform::File> logFile = opened ? std::move(opened.value()) : nullptr;

  const StepsOutcome outcome = updateSteps(fs, req, updateDir);

  closeLogFile(std::move(logFile));
  if (outcome.end == RunEnd::ExtractionFailed) (void)platform::writeStderr(outcome.failure + "\n");
  return outcome.end;
}

RunEnd readAndUpdate(const std::vector<std::string>& args, platform::FileSystem& fs) {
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
  return update(fs, {options.text("zip"), options.text("dir"), options.integer("restart")});
}

}  // namespace

int runUpdater(const std::vector<std::string>& args, platform::FileSystem& fs) {
  return exitStatus(readAndUpdate(args, fs));
}

int runUpdater(const std::vector<std::string>& args) { return runUpdater(args, platform::realFileSystem()); }

}  // namespace ht::updater
