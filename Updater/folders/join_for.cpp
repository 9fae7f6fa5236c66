/*
 * Joins a relative path below a folder, choosing the separator by the file system's rules.
 */
#include "join_for.h"

#include "common/paths.h"

namespace ht::updater {

std::string joinFor(const platform::FileSystem& fs, const std::string& dir, const std::string& rel) {
  return fs.pathRules() == platform::PathRules::Posix ? slashJoin({dir, rel}) : systemJoin(dir, rel);
}

}  // namespace ht::updater
