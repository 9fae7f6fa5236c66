// The maker's half: a package signed by appending the signature block as its archive comment.
#pragma once

#include <cstdint>
#include <string>

#include "common/result.h"
#include "platform/crypto.h"
#include "platform/fs.h"

namespace ht::updater {

// Writes to `out` (created or emptied) the ZIP archive `in` with its archive comment replaced by
// a signature block by `key` for `release`. The end-of-central-directory record is the last one
// whose comment reaches exactly to the end of the file ("<in>: not a ZIP archive" when there is
// none). The signature is made over what was written and checked with the key's public point
// before the last bytes are written. Failures: the file system's ("open <out>: ..."), the
// signer's ("sign: ...").
Status signPackageFile(platform::FileSystem& fs, const std::string& in, const std::string& out,
                       const platform::P256PrivateKey& key, uint64_t release);

}  // namespace ht::updater
