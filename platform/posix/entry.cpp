/*
 * Copies argv as it stands, program name included, and turns death by SIGPIPE into EPIPE.
 */
#include "platform/entry.h"

#include <signal.h>

namespace ht::platform {

std::vector<std::string> argsFromNarrow(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

void ignoreBrokenPipe() {
  ::signal(SIGPIPE, SIG_IGN);
}

}  // namespace ht::platform
