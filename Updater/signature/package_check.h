// The check of a package against the trusted keys, made before anything reads it as a ZIP
// archive: the block at its end is located, SHA-256 is taken over the covered bytes and the
// ECDSA P-256 signature is verified with the key the block names.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/result.h"
#include "package_trust.h"
#include "platform/fs.h"

namespace ht::updater {

// The release number of `package` when it carries a valid signature by one of `trust`'s keys.
// Refused (the text is the reason): "the package is not signed", "the signature block is
// malformed", "the package is signed with an unknown key <id>", "the signature does not match the
// package", or a read failure of the package ("read <path>: ..."). Reads the package with
// readAt only; its position is left as it was.
Result<uint64_t> verifiedRelease(platform::File& package, const PackageTrust& trust);

// Refuses `release` when a release was recorded and it is lower ("release N is older than the
// installed release M"), or when none was and it is below the built-in minimum ("release N is
// below the minimum release M"). The same release as the recorded one is accepted (a repair).
Status checkRelease(uint64_t release, std::optional<uint64_t> installed, uint64_t minRelease);

// A package opened and verified for the update run, with writers denied on Windows until the
// handle is closed; its release is the one the install records.
struct VerifiedPackage {
  std::unique_ptr<platform::File> file;
  uint64_t release = 0;
};

// Opens `zipPath` (FileSystem::openReadDenyWrite), verifies it and checks its release against
// the record at `recordPath` (see release_record.h). The error text is the reason, without the
// "package signature: " that the run puts before it.
Result<VerifiedPackage> openVerifiedPackage(platform::FileSystem& fs, const std::string& zipPath,
                                            const std::string& recordPath, const PackageTrust& trust);

}  // namespace ht::updater
