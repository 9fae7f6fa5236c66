/*
 * Turns a Win32 error code into message text and into a portable kind, two lookups that don't
 * depend on each other. The text is tried in US English, then in the system's own choice of
 * language, and last falls back to the bare number, so it is never missing.
 */
#include "error_text.h"

#include "common/utf.h"
#include "windows_api.h"

namespace ht::platform {
namespace {

// Leaves out untouched on failure, so the caller can try the next language with the same string.
// Inserts are ignored because no arguments are passed: a %1 in a message stays as it is.
bool messageIn(uint32_t code, DWORD langId, std::string& out) {
  wchar_t buf[512];
  const DWORD flags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ARGUMENT_ARRAY;
  DWORD n = FormatMessageW(flags, nullptr, code, langId, buf, sizeof buf / sizeof buf[0], nullptr);
  if (n == 0) return false;
  while (n > 0 && (buf[n - 1] == L'\r' || buf[n - 1] == L'\n')) --n;
  out = utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(buf), n));
  return true;
}

}  // namespace

std::string winErrorText(uint32_t code) {
  std::string text;
  if (messageIn(code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), text)) return text;
  if (messageIn(code, 0, text)) return text;
  return "winapi error #" + std::to_string(code);
}

// Several codes share a kind, so callers can test for Busy, say, without knowing both violations.
// An unlisted code becomes Other.
ErrorKind winErrorKind(uint32_t code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME: return ErrorKind::NotFound;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT: return ErrorKind::AccessDenied;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return ErrorKind::Exists;
    case ERROR_DIR_NOT_EMPTY: return ErrorKind::NotEmpty;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION: return ErrorKind::Busy;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return ErrorKind::NoSpace;
    case ERROR_DIRECTORY: return ErrorKind::NotDirectory;
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_FILENAME_EXCED_RANGE: return ErrorKind::InvalidPath;
    default: return ErrorKind::Other;
  }
}

}  // namespace ht::platform
