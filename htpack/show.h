// htpack show -in P.zip: what a package holds, one fact a line on standard output, as its central
// directory and its signature block declare it (nothing verified: see verify.h):
//   kind: plain | signed | manifest | manifest, signed | delta | delta, signed
//   key: <key id>          (signed only)
//   release: <N>           (signed only)
//   manifest release: <N>  (a manifest's; for a delta then "base: <M>")
//   manifest files: <N>    (for a delta then "manifest patches: <P>" and "patch bytes: <B>", the
//                          patch entries' compressed sizes added up)
//   manifest removals: <N>
//   files: <N>
//   folders: <N>
//   stored: <N> bytes      (the entries' compressed sizes added up)
//   unpacked: <N> bytes    (their uncompressed sizes added up)
// Status 0; 1 with "htpack: <in>: <reason>" when the archive or its signature block can't be read
// ("zip: not a valid zip file", "the signature block is malformed", ...) or the package can't be
// opened ("htpack: <the failure>"); 2 for an option error (no -in).
#pragma once

#include <string>
#include <vector>

#include "platform/fs.h"

namespace ht::htpack {

int runShow(const std::vector<std::string>& args, platform::FileSystem& fs);

}  // namespace ht::htpack
