// The DLLs a Windows executable (PE32 or PE32+) names in its import table and its delay-load
// import table, as spelled there, for checking what a built program loads before `main`.
#pragma once

#include <string>
#include <vector>

namespace ht::test {

struct PeImports {
  std::vector<std::string> dlls;  // import table first, then the delay-load table
  std::string error;              // why the file could not be read as a PE image; empty if it could
};

// Reads the file at `path` (any OS path the test process can open).
PeImports peImportedDlls(const std::string& path);

}  // namespace ht::test
