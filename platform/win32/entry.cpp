#include "platform/entry.h"

#include "common/utf.h"
#include "windows_api.h"

namespace ht::platform {

std::vector<std::string> argsFromWide(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  args.reserve(static_cast<size_t>(argc));
  for (int i = 0; i < argc; ++i) {
    const wchar_t* w = argv[i];
    std::u16string u;
    for (; *w; ++w) u += static_cast<char16_t>(*w);
    args.push_back(utf16ToUtf8(u));
  }
  return args;
}

void searchLibrariesInSystemFolderOnly() {
  // Windows 8 and later (10 and 11 are the targets). A failure changes nothing that matters
  // here: the one library the programs load themselves, bcrypt.dll, is asked for in the system
  // folder explicitly.
  (void)SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
}

}  // namespace ht::platform
