#include "platform/entry.h"

#include "common/utf.h"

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

}  // namespace ht::platform
