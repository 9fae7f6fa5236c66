#include "run.h"

#include "platform/console.h"

namespace ht::kelvane {

int runKelvane(const std::vector<std::string>& /*args*/) {
  (void)platform::writeStdout(R"({"result":0,"data":null,"msg":""})");
  return 0;
}

}  // namespace ht::kelvane
