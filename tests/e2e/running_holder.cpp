/*
 * Runs the holder program on a background thread and follows it through files: the report it
 * writes, and a release file beside that report which the destructor creates to end it.
 */
#include "running_holder.h"

#include "common/paths.h"
#include "expected_log.h"

namespace fs = std::filesystem;

namespace ht::test {

namespace {

// A fresh Wine prefix takes a while to start a program.
constexpr int64_t kStartTimeoutMs = 120000;

}  // namespace

RunningHolder::RunningHolder(const UpdaterSandbox& box, const Holder& h, int n)
    : report_(box.root() / ("holder" + std::to_string(n) + ".txt")) {
  spec_.program = programPath(HT_PROGRAMS_DIR, "file_holder");
  spec_.args = {ht::systemJoin(box.installArg(), h.file),
                h.sharing,
                utf8(report_),
                utf8(box.install() / "update" / "update.log"),
                fixedStart(msg::kTaskkillResult),
                std::to_string(h.holdMs)};
  // The thread reads spec_ through this, so the arguments must be complete before it starts and
  // the object must stay where it is.
  run_ = std::async(std::launch::async, [this] { return platform::runProcess(spec_); });
}

RunningHolder::~RunningHolder() {
  // For holder1.txt this is holder1.txt.release. It has to come before the wait, which lasts until
  // the holder has ended.
  writeFile(fs::path(utf8(report_) + ".release"), "");
  run_.wait();
}

bool RunningHolder::waitUntilHolding() const {
  return waitUntil([&] { return readFile(report_).find("holding\n") != std::string::npos; }, kStartTimeoutMs);
}

std::string RunningHolder::report() const {
  return readFile(report_);
}

}  // namespace ht::test
