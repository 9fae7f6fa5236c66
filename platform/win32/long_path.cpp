#include "long_path.h"

#include "common/paths.h"
#include "common/utf.h"
#include "windows_api.h"

namespace ht::platform {
namespace {

// Below MAX_PATH (260) minus room for an 8.3 name, the limit CreateDirectory applies.
constexpr size_t kLongPath = 248;

bool isSep(wchar_t c) { return c == L'\\' || c == L'/'; }

std::wstring widen(std::string_view s) {
  const std::u16string u = utf8ToUtf16(s);
  return std::wstring(u.begin(), u.end());
}

std::string narrow(const std::wstring& w) {
  return utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(w.data()), w.size()));
}

bool isDrivePath(const std::wstring& p) {
  return p.size() >= 3 && ((p[0] >= L'A' && p[0] <= L'Z') || (p[0] >= L'a' && p[0] <= L'z')) && p[1] == L':' &&
         isSep(p[2]);
}

bool isSharePath(const std::wstring& p) {
  return p.size() >= 3 && isSep(p[0]) && isSep(p[1]) && !isSep(p[2]) && p[2] != L'?' && p[2] != L'.';
}

std::wstring fullPath(const std::wstring& p) {
  DWORD n = GetFullPathNameW(p.c_str(), 0, nullptr, nullptr);
  if (n == 0) return {};
  std::wstring out(n, L'\0');
  n = GetFullPathNameW(p.c_str(), n, out.data(), nullptr);
  if (n == 0 || n >= out.size()) return {};
  out.resize(n);
  return out;
}

// The \\?\ form hands a path to the file system as it stands, so it is built from the system's own
// resolution of the path (separators, '.' and '..', and the trailing dots and spaces that Windows
// drops from a name): a long path then names the same file as a short one would.
std::wstring longForm(const std::wstring& path) {
  std::wstring full = fullPath(path);
  if (full.empty()) full = widen(systemClean(narrow(path)));
  if (isSharePath(full)) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

bool isAsciiCaseless(const std::wstring& s, size_t at, std::wstring_view lower) {
  if (s.size() < at + lower.size()) return false;
  for (size_t i = 0; i < lower.size(); ++i) {
    wchar_t c = s[at + i];
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// A path already in the long form. The system takes what follows \\?\ as it stands, so the
// parts the updater joins to it with '/' (its working folder, the package's names) would make
// it invalid. A drive or share path behind the prefix is therefore resolved as the system
// resolves the same path without it (separators, '.' and '..', trailing dots and spaces) and
// put back in the long form: it names what the short spelling names. Any other long form (a
// volume by its GUID, say) only has its '/' turned into '\'.
std::wstring fromLongForm(const std::wstring& w) {
  if (isDrivePath(w.substr(4))) return longForm(w.substr(4));
  if (isAsciiCaseless(w, 4, L"unc") && w.size() > 7 && isSep(w[7])) return longForm(L"\\\\" + w.substr(8));
  std::wstring out = w;
  for (wchar_t& c : out) {
    if (c == L'/') c = L'\\';
  }
  return out;
}

}  // namespace

std::wstring systemPath(const std::string& path) {
  std::wstring w = widen(path);
  if (w.size() >= 4 && isSep(w[0]) && isSep(w[1]) && w[2] == L'?' && isSep(w[3])) return fromLongForm(w);
  // The device form: the system resolves it itself.
  if (w.size() >= 4 && isSep(w[0]) && isSep(w[1]) && w[2] == L'.' && isSep(w[3])) return w;
  if (isDrivePath(w) || isSharePath(w)) {
    return w.size() < kLongPath ? w : longForm(w);
  }
  // Relative, drive-relative ("C:x") and rooted ("\x") paths: the length that counts is the
  // one the system resolves them to.
  if (w.empty()) return w;
  const std::wstring full = fullPath(w);
  if (full.size() < kLongPath || !(isDrivePath(full) || isSharePath(full))) return w;
  return longForm(w);
}

}  // namespace ht::platform
