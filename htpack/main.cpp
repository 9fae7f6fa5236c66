/*
 * Passes the program's arguments to runHtpack and returns its status.
 */
#include "htpack_run.h"
#include "platform/entry.h"

namespace {
int run(const std::vector<std::string>& args) {
  return ht::htpack::runHtpack(args);
}
}  // namespace

HT_MAIN(run)
