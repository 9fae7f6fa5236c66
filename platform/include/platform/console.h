// Standard streams.
#pragma once

#include <string_view>

#include "common/result.h"

namespace ht::platform {

// Writes the bytes to standard output unchanged. Failures are reported, callers may ignore them.
Status writeStdout(std::string_view bytes);

// Writes UTF-8 text to standard error: through the console's wide-character interface when
// standard error is a console window (Windows), otherwise the bytes unchanged.
Status writeStderr(std::string_view text);

}  // namespace ht::platform
