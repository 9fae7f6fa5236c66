// The small steps the install, its undo and its roll-forward take on one file, each with what a
// failure of it means.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/result.h"
#include "places.h"
#include "platform/clock.h"
#include "platform/fs.h"

namespace ht::updater {

// Another program may hold a file for a moment (an application that is still ending, a virus
// scanner): a step refused with access denied or a sharing or lock violation is tried again,
// with a growing pause, until it succeeds, fails otherwise, or the budget of waiting (shared by
// every step of one phase, counted from the first wait) is spent.
class HeldFileWait {
 public:
  explicit HeldFileWait(platform::WaitClock& clock, int64_t budgetMs = 10000) : clock_(clock), budgetMs_(budgetMs) {}
  Status run(const std::function<Status()>& step);

 private:
  platform::WaitClock& clock_;
  int64_t budgetMs_;
  int64_t deadline_ = -1;
};

// A refusal that another program's hold on the file explains (access denied, a sharing or lock
// violation): the step may succeed later, or after the file moved aside.
bool isHeld(const Status& st);

// True only for a yes; a failure can't tell, so it counts as no.
bool surely(const Result<bool>& answer);

// Whether something is at `path`; a failure other than "not found" can't tell.
Result<bool> exists(platform::FileSystem& fs, const std::string& path);

// Deletes a file, clearing its read-only attribute when that is what refuses it. Missing is
// success.
Status deleteFile(platform::FileSystem& fs, const std::string& path);

// Clears the read-only attribute of the file at `path` when it has one. A link keeps its
// target's attribute: the link itself is what moves.
Status makeWritable(platform::FileSystem& fs, const std::string& path);

// Gives the file at `path` the read-only attribute `readOnly`; a link is left as it is.
Status restoreAttribute(platform::FileSystem& fs, const std::string& path, bool readOnly);

// The identity of the file at `path`; nothing when nothing is there.
Result<std::optional<platform::FileId>> idAt(platform::FileSystem& fs, const std::string& path);

// The bytes of the file at `path`, read whole. One that grows past `mostBytes` is refused with
// `tooLarge`; otherwise the open's or the read's own failure.
Result<std::string> readWholeFile(platform::FileSystem& fs, const std::string& path, uint64_t mostBytes,
                                  const std::string& tooLarge);

// Moves the file at `path`, which a running program holds, out of the way into update/held
// (Windows lets a running program's file be renamed, not replaced or deleted).
Status moveAside(platform::FileSystem& fs, const InstallFolders& folders, const std::string& path);

// A record that does not match what is on disk is never acted on: after a kill, a record the
// install never reached, or a file rewritten since; or a journal edited by hand. Logs it.
void skipRecord(const std::string& path);

}  // namespace ht::updater
