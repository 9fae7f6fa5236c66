// Whether a delta package fits the installed files, decided before anything is extracted: every
// file it patches must be installed as the base it was made against, and every file it leaves
// out (the release has it unchanged) must be installed as the release lists it.
#pragma once

#include <string>
#include <vector>

#include "common/result.h"
#include "platform/fs.h"
#include "release_files.h"

namespace ht::updater {

// Goes through `manifest`'s files in its order (a delta's: manifest.base is set); `whole[i]`
// tells whether file i is an entry of the package. A patched file's installed content must have
// its patch's base size and SHA-256; a file neither whole nor patched must have the listed size
// and SHA-256, and is not read when the record of the installed release (kInstalledFiles in
// `installDir`) lists it with them. A record of another release than the base the manifest names
// (other than 0) fits nothing. The first mismatch fails with doesNotFit(<path>) (the record's
// own path for a record of another release); a record that can't be read counts as none (every
// file is then read).
Status checkDeltaFits(platform::FileSystem& fs, const std::string& installDir, const ReleaseManifest& manifest,
                      const std::vector<bool>& whole);

}  // namespace ht::updater
