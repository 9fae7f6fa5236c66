#include "device_record.h"

#include <memory>

#include "common/paths.h"
#include "common/utf.h"

namespace ht::kelvane {
namespace {

std::string_view trim(std::string_view s) {
  const char* spaces = " \t";
  size_t first = s.find_first_not_of(spaces);
  if (first == std::string_view::npos) return {};
  size_t last = s.find_last_not_of(spaces);
  return s.substr(first, last - first + 1);
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? char(a[i] + 32) : a[i];
    char y = b[i] >= 'A' && b[i] <= 'Z' ? char(b[i] + 32) : b[i];
    if (x != y) return false;
  }
  return true;
}

// The record as UTF-8 text, whatever of the accepted encodings it came in.
std::string recordText(std::string_view bytes) {
  if (bytes.size() >= 2 && bytes[0] == '\xFF' && bytes[1] == '\xFE') {
    std::u16string units;
    for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
      units.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                            (static_cast<unsigned char>(bytes[i + 1]) << 8)));
    }
    return utf16ToUtf8(units);
  }
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
  return sanitizeUtf8(bytes);
}

// A folder that depends neither on the current folder nor on the current drive. On Windows,
// "\x" and "/x" are the root of the current drive, so only a drive with a separator (C:\x) or
// two leading separators (\\server\share, \\?\C:\x) qualify; x, C:x and \x are refused.
bool isAbsoluteFolder(std::string_view path, platform::PathRules rules) {
  auto isSep = [](char c) { return c == '\\' || c == '/'; };
  if (rules == platform::PathRules::Posix) return !path.empty() && isSep(path[0]);
  if (path.size() >= 2 && isSep(path[0]) && isSep(path[1])) return true;
  const char drive = static_cast<char>(path.empty() ? 0 : path[0] | 0x20);
  return path.size() >= 3 && drive >= 'a' && drive <= 'z' && path[1] == ':' && isSep(path[2]);
}

// Reads at most one byte more than the limit, so a file that grows after its size was taken
// still counts as too large.
bool readRecord(platform::FileSystem& fs, const std::string& path, std::string& bytes) {
  auto file = fs.openRead(path);
  if (!file) return false;
  auto size = (*file)->size();
  if (!size || *size > kMaxDeviceRecordSize) return false;
  bytes.resize(kMaxDeviceRecordSize + 1);
  size_t got = 0;
  while (got < bytes.size()) {
    auto n = (*file)->read(bytes.data() + got, bytes.size() - got);
    if (!n) return false;
    if (*n == 0) break;
    got += *n;
  }
  (*file)->close();
  if (got > kMaxDeviceRecordSize) return false;
  bytes.resize(got);
  return true;
}

}  // namespace

std::string deviceIdFromRecord(std::string_view bytes, std::string_view productCode) {
  const std::string text = recordText(bytes);
  const std::string_view code = trim(productCode);
  std::string_view rest = text;
  bool inSection = false;
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim(line);
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line[0] == '[') {
      size_t close = line.find(']');
      inSection = close != std::string_view::npos && equalsIgnoringCase(trim(line.substr(1, close - 1)), code);
      continue;
    }
    size_t eq = line.find('=');
    if (!inSection || eq == std::string_view::npos) continue;
    if (equalsIgnoringCase(trim(line.substr(0, eq)), "DeviceId")) return std::string(trim(line.substr(eq + 1)));
  }
  return {};
}

std::string lookupDeviceId(platform::FileSystem& fs, const std::string& productCode, const std::string& installFolder) {
  if (!isAbsoluteFolder(installFolder, fs.pathRules())) return {};
  std::string bytes;
  if (!readRecord(fs, systemJoin(installFolder, "device.ini"), bytes)) return {};
  return deviceIdFromRecord(bytes, productCode);
}

}  // namespace ht::kelvane
