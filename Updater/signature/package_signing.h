// The maker's half: a package signed by appending the signature block as its archive comment.
#pragma once

#include <cstdint>
#include <string>

#include "common/result.h"
#include "platform/crypto.h"
#include "platform/fs.h"

namespace ht::updater {

// Writes to `target`, at its position, the ZIP archive `source` (read with readAt only; `in` is
// its name in errors) with its archive comment replaced by a signature block by `key` for
// `release`. The end-of-central-directory record is the last one whose comment reaches exactly
// to the end of the file ("<in>: not a ZIP archive" when there is none). The signature is made
// over what was written and checked with the key's public point before its bytes are written.
// Failures: the files' ("read ...", "write ..."), the signer's ("sign: ...").
Status signPackage(platform::File& source, const std::string& in, platform::File& target,
                   const platform::P256PrivateKey& key, uint64_t release);

// signPackage from the file `in` to `out` (created or emptied, flushed), for tests and tools that
// need no more ("open <out>: ..." when it can't be written).
Status signPackageFile(platform::FileSystem& fs, const std::string& in, const std::string& out,
                       const platform::P256PrivateKey& key, uint64_t release);

}  // namespace ht::updater
