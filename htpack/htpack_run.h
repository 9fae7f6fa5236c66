// htpack, the maker's tool for update packages: htpack <verb> [options], one verb a run.
//   sign    -key PRIVATE.pem -release N -in P.zip -out S.zip   packsign's signing (packsign_run.h),
//           its failures beginning "htpack: "
//   verify  -in P.zip [-keys "A.pub.pem;B.pub.pem"] [-old DIR]  the updater's checks (verify.h)
//   show    -in P.zip                                          what the package holds (show.h)
//   make    -new DIR -out P.zip [-old DIR [-delta [-old-release N]]] [-release N] [-key K.pem]
//                                                              a release folder packed (make.h)
//   keygen  -out NAME                                          a new key pair (keygen.h)
// Options are read as the updater reads its own (common/options.h); "htpack <verb> -h" prints the
// verb's help text. No verb, or one it doesn't know, prints the general help on standard error
// (after "unknown verb: <verb>" for an unknown one) with status 2; -h and -help (one or two
// dashes) print it with status 0.
#pragma once

#include <string>
#include <vector>

#include "platform/fs.h"

namespace ht::htpack {

int runHtpack(const std::vector<std::string>& args, platform::FileSystem& fs);
int runHtpack(const std::vector<std::string>& args);

}  // namespace ht::htpack
