#include "package_trust.h"
#include "platform/entry.h"
#include "update_run.h"

namespace {

// The program trusts the keys built into it (none: every package, as before).
int runWithBuiltInKeys(const std::vector<std::string>& args) {
  return ht::updater::runUpdater(args, ht::updater::builtInKeys());
}

}  // namespace

HT_MAIN(runWithBuiltInKeys)
