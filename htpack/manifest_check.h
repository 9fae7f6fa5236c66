// The manifest a package carries (its entry kManifestEntry, manifest.h), read and checked
// against the package's entries: what verify checks and show reports.
#pragma once

#include <cstdint>
#include <optional>

#include "common/result.h"
#include "manifest.h"
#include "platform/fs.h"

namespace ht::htpack {

// The package's manifest, parsed; nullopt when it carries none. With `endRecordAt`, the end
// record is the one there (a signed package). Refused: the reader's errors, the parser's
// ("manifest: line <n>: ...").
Result<std::optional<updater::Manifest>> manifestOf(platform::File& package, std::optional<uint64_t> endRecordAt);

// Every file the manifest lists is an entry of that name, size and SHA-256, and no other file
// entry is there (folders may be). Refused: "manifest: <path>: <what is wrong>".
Status checkManifest(platform::File& package, std::optional<uint64_t> endRecordAt, const updater::Manifest& manifest);

}  // namespace ht::htpack
