// The recovery of an install that a run stopped part-way left behind (the updater killed, the
// machine stopped): found by its journal before the next run does anything else, and undone,
// finished, or left alone.
#pragma once

#include <string>

#include "install.h"
#include "platform/clock.h"
#include "platform/fs.h"

namespace ht::updater {

// What became of the journal of a stopped run.
enum class Recovery {
  NothingLeft,      // no journal: no run was stopped part-way
  Undone,           // the old version is back in place
  RolledForward,    // old files were gone from the backup, so the new version was finished
  JournalUnusable,  // the journal can't be read whole: nothing was changed
  Refused,          // old files are gone and the extraction can't finish the install: nothing changed
  Incomplete,       // the undo or the finish stopped part-way, or what is left could not be told
};

struct RecoveryOutcome {
  Recovery decided;
  std::string reason;  // for an unusable journal: why it can't be used
};

// Acts on the journal left in `folders`: an install whose old files are all still there (in
// place or in the backup) is undone ("回滚中断的升级:<backup>，到路径:<installation>" logged first); one
// whose backup lost some of them is finished from the extraction folder when that still holds
// all of the new version ("完成中断的升级:<extraction>，到路径:<installation>"), and otherwise refused
// with each missing file logged, since putting back the rest would mix the versions. A journal
// that can't be read whole is not acted on. Held files are waited for as `clock` paces. The
// journal stays whenever the outcome is not NothingLeft, Undone or RolledForward.
RecoveryOutcome recoverInterruptedInstall(platform::FileSystem& fs, const InstallFolders& folders,
                                          platform::WaitClock& clock);

}  // namespace ht::updater
