// The system's message for a Win32 error code, and the portable kind of that error.
#pragma once

#include <cstdint>
#include <string>

#include "common/result.h"

namespace ht::platform {

// US English where the system has a message, else the default language, trailing CR/LF cut;
// "winapi error #<code>" when the system has none.
std::string winErrorText(uint32_t code);

ErrorKind winErrorKind(uint32_t code);

// "op path: <message>" with the path exactly as passed.
inline Error winPathError(const std::string& op, const std::string& path, uint32_t code) {
  return pathError(op, path, winErrorText(code), winErrorKind(code));
}

}  // namespace ht::platform
