// The extraction run without writing anything: what tells, before a package is signed or shipped,
// whether the updater would extract it.
#pragma once

#include <cstdint>
#include <optional>

#include "common/result.h"
#include "platform/fs.h"

namespace ht::updater {

// Extracts the package (read with readAt only; it stays open) as unzip() does, with the same
// reader and the same checks, into a stand-in for the extraction folder that keeps only the
// names and kinds of what would be made there, compared as Windows compares them (ASCII letter
// case aside, trailing dots and spaces of a name dropped), with the folder `update` already in
// it as the working folder stands in every installation. Every entry's name, method, CRC-32 and
// size is checked and every file's content inflated; nothing is written anywhere. The outcome is
// what unzip() would return: the reader's own error texts ("zip: checksum error", "zip:
// unsupported compression algorithm", "zip: unsafe entry name <quoted name>", ...), and for an
// entry that meets a file where it needs a folder, or a folder where it is a file, "mkdir
// <name>: not a directory" or "open <name>: is a directory", the name as the package spells it.
// With `endRecordAt`, the archive's end record is the one there, as the run reads a verified
// signed package (ZipReader::open).
Status checkExtraction(platform::File& package, std::optional<uint64_t> endRecordAt = std::nullopt);

}  // namespace ht::updater
