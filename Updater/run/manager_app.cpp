/*
 * Ends and relaunches the manager application through child processes; a process that can't be
 * started yields an empty string or null pointer, so the update goes on.
 */
#include "manager_app.h"

#include "common/paths.h"
#include "logger.h"

namespace ht::updater {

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
  // A non-zero exit, as when no such process is running, is only logged: the captured output is
  // still returned.
  if (!outcome->succeeded()) logger().error({Error(outcome->failureText())});
  return std::move(outcome->out);
}

std::unique_ptr<platform::ChildProcess> restartManagerApplication(const std::string& installDir) {
  platform::ProcessSpec request;
  request.program = slashJoin({installDir, "harlowin.exe"});
  request.stdoutMode = platform::StreamMode::Null;
  request.stderrMode = platform::StreamMode::Null;
  auto started = platform::startProcess(request);
  // The start error is dropped unlogged, so callers must test for null before waiting.
  return started ? std::move(*started) : nullptr;
}

}  // namespace ht::updater
