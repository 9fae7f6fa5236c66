/*
 * Starts the signing tool; `run` picks the overload of runPacksign that takes the arguments alone.
 */
#include "packsign_run.h"
#include "platform/entry.h"

namespace {
int run(const std::vector<std::string>& args) {
  return ht::packsign::runPacksign(args);
}
}  // namespace

HT_MAIN(run)
