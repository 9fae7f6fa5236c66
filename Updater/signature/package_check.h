// The check of a package against the trusted keys, made before anything reads it as a ZIP
// archive: the block at its end is located, SHA-256 is taken over the covered bytes and the
// ECDSA P-256 signature is verified with the key the block names. The update run verifies a
// private copy that it makes as it hashes, and reads only that copy afterwards.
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

// The last kSignedTailSize bytes of a package of `size` bytes (all of a shorter one), where its
// signature block is (signature_block.h), read with readAt only.
Result<std::string> signedTail(platform::File& package, uint64_t size);

// Refuses `release` when a release was recorded and it is lower ("release N is older than the
// installed release M"), or when none was and it is below the built-in minimum ("release N is
// below the minimum release M"). The same release as the recorded one is accepted (a repair).
Status checkRelease(uint64_t release, std::optional<uint64_t> installed, uint64_t minRelease);

// The name of the copy in the working folder, update/package.copy: a package entry may not use
// it (entry_name.h).
constexpr const char* kPackageCopyName = "package.copy";

// A package copied into the run's private file and verified there: from then on the run reads
// only the copy, through the handle that made it (FileSystem::createNew: no one else may write
// to it on Windows), until discardCopy.
struct VerifiedPackage {
  std::unique_ptr<platform::File> file;  // the copy
  std::string path;                      // the copy's path
  uint64_t release = 0;                  // the one the install records
  uint64_t endRecord = 0;                // offset of the end record right before the signature block
};

// Reads `package` once, from its start to the size its handle tells (read(), no second look),
// writing every byte to a new private file at `copyPath` (nothing may be there, a link neither)
// while hashing the covered ones; then verifies the copy (its block read back from the copy,
// the signature over that hash) and checks its release against the record at `recordPath` (see
// release_record.h). The error text is the reason, without the "package signature: " that the
// run puts before it: verifiedRelease's and checkRelease's, the package's read failure, the
// copy's open, write or read failure (a full volume keeps the write's kind, NoSpace). A package
// that ends before its size was cut while it was read: "the signature does not match the
// package". On every failure the copy is discarded.
Result<VerifiedPackage> copyVerifiedPackage(platform::FileSystem& fs, platform::File& package,
                                            const std::string& copyPath, const std::string& recordPath,
                                            const PackageTrust& trust);

// Removes the copy so that nothing of it needs to reach the disk: cut to nothing through its
// handle, the handle closed, then its name deleted. Best effort; once done, does nothing.
void discardCopy(platform::FileSystem& fs, VerifiedPackage& package);

}  // namespace ht::updater
