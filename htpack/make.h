// htpack make -new DIR -out FILE [-old DIR [-delta [-old-release N]]] [-release N] [-key PRIVATE.pem]: DIR
// as a package (package_writer.h; every file and empty folder below DIR in byte order of their
// paths, release_tree.h) with its manifest (manifest.h) as the last entry: every file with its
// size and SHA-256, the release (-release, 0 when not given) and, with -old (the release before),
// a removal with its SHA-256 for every file of the old folder that DIR lacks (letter case aside).
// The package is written to a new file beside FILE, flushed, extracted as the updater would
// (writing nothing) and renamed into place. With -key it is signed as htpack sign signs, and
// -release is required. Status 0 with one line on standard output:
//   "made: <N> files, <M> removals, release <R>, <bytes> bytes, sha256 <hex>\n"
// (", signed by key <key id>" before the line feed when signed; bytes and SHA-256 are FILE's).
// With -delta (which needs -old; -old-release N gives the base, 0 when not given) the package is
// a delta of the old folder (manifest.h): a file of both folders goes its own way (delta_make.h),
// the rest as above.
// Its line: "made: <N> files, <P> patches, <U> unchanged, <M> removals, release <R>, base <B>,
// <bytes> bytes, sha256 <hex>\n".
// 1 with "htpack: <reason>" when a name or a file is refused ("<dir>/<path>: <why>"), or
// something can't be read or written; FILE is then left as it was. 2 for an option error.
#pragma once

#include <string>
#include <vector>

#include "platform/fs.h"

namespace ht::htpack {

int runMake(const std::vector<std::string>& args, platform::FileSystem& fs);

}  // namespace ht::htpack
