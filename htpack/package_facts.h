// What a package holds, as its central directory declares it, and the signature block it carries,
// as it stands (not verified): the facts that verify reports and show prints.
#pragma once

#include <cstdint>
#include <optional>

#include "common/result.h"
#include "platform/fs.h"
#include "signature_block.h"

namespace ht::htpack {

struct ArchiveTotals {
  uint64_t files = 0;
  uint64_t folders = 0;   // entries whose name ends in '/', as the extraction tells them
  uint64_t stored = 0;    // the entries' compressed sizes added up
  uint64_t unpacked = 0;  // their uncompressed sizes added up (at most 2^64-1)
};

// Reads the central directory through (with `endRecordAt`, the end record is the one there):
// the reader's own error texts ("zip: not a valid zip file", ...).
Result<ArchiveTotals> archiveTotals(platform::File& package, std::optional<uint64_t> endRecordAt);

struct PackageSignature {
  updater::SignatureBlock block;
  uint64_t endRecord = 0;  // offset of the end record right before the block
};

// The block at the end of the package; nullopt for a plain one. Refused: "the signature block is
// malformed", or the package's read failure.
Result<std::optional<PackageSignature>> signatureOf(platform::File& package);

}  // namespace ht::htpack
