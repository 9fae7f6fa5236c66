/*
 * Writes bytes to standard output and text to standard error, looping until all of it is out or a
 * call fails. Standard output gets its bytes unchanged. Standard error is converted to UTF-16 for
 * a console, and otherwise takes the same raw path as standard output.
 */
#include "platform/console.h"

#include <string>

#include "common/utf.h"
#include "windows_api.h"

namespace ht::platform {
namespace {

Status writeAll(HANDLE h, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD written = 0;
    // WriteFile counts in a DWORD, so a size_t length is cut to 256 MiB a call: 300 MiB goes as
    // 256, then 44.
    const DWORD chunk = bytes.size() > 0x10000000 ? 0x10000000 : static_cast<DWORD>(bytes.size());
    if (!WriteFile(h, bytes.data(), chunk, &written, nullptr)) {
      return Error("write: winapi error #" + std::to_string(GetLastError()));
    }
    bytes.remove_prefix(written);
  }
  return Status::ok();
}

}  // namespace

Status writeStdout(std::string_view bytes) {
  HANDLE h = GetStdHandle(STD_OUTPUT_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return Error("write: no standard output");
  return writeAll(h, bytes);
}

Status writeStderr(std::string_view text) {
  HANDLE h = GetStdHandle(STD_ERROR_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return Error("write: no standard error");
  DWORD consoleMode = 0;
  // This fails for a file or a pipe, so redirected text stays UTF-8.
  if (GetConsoleMode(h, &consoleMode)) {
    // A console shows the characters through its wide interface whatever its code page.
    const std::u16string wide = utf8ToUtf16(text);
    const auto* p = reinterpret_cast<const wchar_t*>(wide.data());
    size_t left = wide.size();
    while (left > 0) {
      DWORD written = 0;
      const DWORD chunk = left > 8192 ? 8192 : static_cast<DWORD>(left);
      if (!WriteConsoleW(h, p, chunk, &written, nullptr) || written == 0) {
        return Error("write: winapi error #" + std::to_string(GetLastError()));
      }
      p += written;
      left -= written;
    }
    return Status::ok();
  }
  return writeAll(h, text);
}

}  // namespace ht::platform
