// The manifest a package carries (its entry kManifestEntry, manifest.h), read and checked
// against the package's entries: what verify checks and show reports.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "common/result.h"
#include "manifest.h"
#include "platform/fs.h"
#include "zip_reader.h"

namespace ht::htpack {

// What an entry's content is, read through.
struct EntryContent {
  uint64_t size = 0;
  updater::Sha256 sha256{};
};

// Reads the entry through with the updater's reader (sizes and CRC-32 checked), its bytes kept in
// `text` when given.
Result<EntryContent> readEntry(updater::ZipReader& zip, const updater::ZipEntry& entry, std::string* text);

// Calls `each` for every entry of the package, in central-directory order.
Status forEachEntry(platform::File& package, std::optional<uint64_t> endRecordAt,
                    const std::function<Status(updater::ZipReader&, const updater::ZipEntry&)>& each);

// The package's manifest, parsed; nullopt when it carries none. With `endRecordAt`, the end
// record is the one there (a signed package). Refused: the reader's errors, the parser's
// ("manifest: line <n>: ...").
Result<std::optional<updater::Manifest>> manifestOf(platform::File& package, std::optional<uint64_t> endRecordAt);

// Every file the manifest lists is an entry of that name, size and SHA-256, and no other file
// entry is there (folders may be). Refused: "manifest: <path>: <what is wrong>".
Status checkManifest(platform::File& package, std::optional<uint64_t> endRecordAt, const updater::Manifest& manifest);

}  // namespace ht::htpack
