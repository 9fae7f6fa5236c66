#include "update_run.h"

namespace ht::updater {

int runUpdater(const std::vector<std::string>& /*args*/) { return 0; }

}  // namespace ht::updater
