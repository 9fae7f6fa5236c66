// Paths as the Win32 wide API gets them.
#pragma once

#include <string>

namespace ht::platform {

// The UTF-16 form of `path` (each invalid UTF-8 byte becomes U+FFFD). A path that is long
// enough to meet the classic MAX_PATH limit (248 units and more, the limit of folders) is
// handed over in its long form: absolute, cleaned by the Windows path rules, backslashes
// only, behind \\?\ or \\?\UNC\ for shares. A drive or share path given behind \\?\ (or
// \\?\UNC\) is resolved as the same path without the prefix would be, whatever its length, and
// handed over in that long form: '/' joins added to it work. Other \\?\ paths only have '/'
// turned into '\'; \\.\ paths pass as they are.
std::wstring systemPath(const std::string& path);

}  // namespace ht::platform
