// A path below a folder as a file system writes paths, for the lines of the update log.
#pragma once

#include <string>

#include "platform/fs.h"

namespace ht::updater {

// `rel` ('/' between names) below `dir`: natively '/' throughout, as the rest of the log (a '\'
// there names no such path); on Windows by the system join.
std::string joinFor(const platform::FileSystem& fs, const std::string& dir, const std::string& rel);

}  // namespace ht::updater
