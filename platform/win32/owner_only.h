// A security descriptor for a file that its owner alone may open: one entry in its DACL, full
// access for the user the process runs as, and nothing inherited from the folder.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/result.h"
#include "windows_api.h"

namespace ht::platform {

struct OwnerOnlySecurity {
  std::vector<BYTE> user;  // the process token's TOKEN_USER, which holds the SID
  std::vector<BYTE> acl;
  SECURITY_DESCRIPTOR descriptor{};
  SECURITY_ATTRIBUTES attributes{};  // not inherited by child processes
};

// The descriptor, its attributes ready for CreateFileW, or why not: "open <path>: <reason>".
// Heap-held: the attributes point into it.
Result<std::unique_ptr<OwnerOnlySecurity>> ownerOnlySecurity(const std::string& path);

}  // namespace ht::platform
