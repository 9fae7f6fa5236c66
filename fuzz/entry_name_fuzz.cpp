// libFuzzer target: any entry name, in one of a few extraction folders. When the extraction
// accepts a name, its target, resolved here the way Windows resolves a path (both separators,
// '.' and '..', trailing dots and spaces dropped from each name), must lie in the extraction
// folder, name no device and hold no stream, and stay out of the updater's working folder. The
// resolution is written out again here, apart from the code it checks.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/paths.h"
#include "common/utf.h"
#include "entry_name.h"

namespace {

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::vector<std::string> splitSegments(std::string_view path) {
  std::vector<std::string> out;
  std::string current;
  for (char c : path) {
    if (c == '/' || c == '\\') {
      out.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  out.push_back(current);
  return out;
}

// The path as Windows resolves it, one name per element; the root is not an element.
std::vector<std::string> windowsResolve(std::string_view path) {
  std::vector<std::string> out;
  for (std::string seg : splitSegments(path)) {
    if (seg == "..") {
      if (!out.empty()) out.pop_back();
      continue;
    }
    while (!seg.empty() && (seg.back() == '.' || seg.back() == ' ')) seg.pop_back();
    if (!seg.empty()) out.push_back(seg);
  }
  return out;
}

bool namesDevice(const std::string& name) {
  static const std::vector<std::string> devices = [] {
    std::vector<std::string> d = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
    for (const char* port : {"COM", "LPT"}) {
      for (char digit = '0'; digit <= '9'; ++digit) d.push_back(std::string(port) + digit);
      for (const char* sup : {"\xC2\xB9", "\xC2\xB2", "\xC2\xB3"}) d.push_back(std::string(port) + sup);
    }
    return d;
  }();
  std::string base = upper(name.substr(0, name.find('.')));
  while (!base.empty() && base.back() == ' ') base.pop_back();
  for (const auto& d : devices) {
    if (base == d) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::array<std::string, 4> folders = {"C:\\Apps\\M/update/unzip", "/srv/app/update/unzip",
                                                     "update/unzip", "D:\\x\\.\\y/update/unzip"};
  if (size == 0) return 0;
  const std::string& dest = folders[data[0] % folders.size()];
  const std::string raw(reinterpret_cast<const char*>(data + 1), size - 1);
  // As the extraction does: names are UTF-8, stray bytes replaced.
  const std::string name = ht::sanitizeUtf8(raw);
  const std::string filePath = ht::slashJoin({dest, name});
  if (!ht::updater::isSafeEntryName(dest, name, filePath)) return 0;

  const std::vector<std::string> base = windowsResolve(dest);
  const std::vector<std::string> target = windowsResolve(filePath);
  if (target.size() < base.size()) __builtin_trap();
  for (size_t i = 0; i < base.size(); ++i) {
    if (upper(target[i]) != upper(base[i])) __builtin_trap();
  }
  for (size_t i = base.size(); i < target.size(); ++i) {
    if (target[i].find(':') != std::string::npos || namesDevice(target[i])) __builtin_trap();
  }
  // The installation's "update" folder is the extraction folder's grandparent.
  if (target.size() >= base.size() + 2 && upper(target[base.size()]) == "UPDATE") {
    const std::string second = upper(target[base.size() + 1]);
    if (second == "UPDATE.LOG" || second == "INSTALL.JOURNAL" || second == "INSTALL.JOURNAL.TMP" ||
        second == "PACKAGE.COPY" || second == "BACKUP" || second == "UNZIP" || second == "HELD") {
      __builtin_trap();
    }
  }
  return 0;
}
