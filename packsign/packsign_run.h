// packsign, the maker's signing tool: packsign -key PRIVATE.pem -release N -in PACKAGE.zip
// -out SIGNED.zip writes the package with a signature block as its archive comment.
#pragma once

#include <string>
#include <vector>

#include "platform/fs.h"

namespace ht::packsign {

// Signs one package and returns the exit status: 0 when SIGNED.zip was written; 2 for an option
// error (a missing option, a release that is not a decimal number from 0 to 2^64 - 1), with the
// message and the help text on standard error; 1 when the key can't be read or used, the input is
// not a ZIP archive, or a file can't be read or written ("packsign: <reason>" on standard error;
// a partly written SIGNED.zip is removed). -h and -help print the help text (status 0).
int runPacksign(const std::vector<std::string>& args, platform::FileSystem& fs);
int runPacksign(const std::vector<std::string>& args);

}  // namespace ht::packsign
