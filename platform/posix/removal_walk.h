// The stand-in's removal walk: relative to the folders it holds open.
#pragma once

#include <memory>
#include <string>

#include "platform/fs.h"

namespace ht::platform {

// A removal walk starting at the folder `path`. Entries go by name relative to their open
// folder, and folders are opened without following links. A name that the by-path calls of
// `byPath` would hand the kernel as another path ('\' in it, bytes outside UTF-8) goes by full
// path through `byPath`, as does everything below it, so it comes out as it does by path.
std::unique_ptr<RemovalWalk> openRemovalWalk(FileSystem& byPath, const std::string& path);

}  // namespace ht::platform
