#include "platform/entry.h"

namespace ht::platform {

std::vector<std::string> argsFromNarrow(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

}  // namespace ht::platform
