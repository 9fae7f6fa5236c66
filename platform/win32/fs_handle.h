// What the file-system files share: the owner of a file or folder handle, the attributes that
// keep handles from children, and the identity of a file.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "windows_api.h"

namespace ht::platform {

class Handle {
 public:
  explicit Handle(HANDLE h = INVALID_HANDLE_VALUE) : h_(h) {}
  ~Handle() { reset(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }
  bool valid() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
  void reset() {
    if (valid()) CloseHandle(h_);
    h_ = INVALID_HANDLE_VALUE;
  }

 private:
  HANDLE h_;
};

// Handles are never inherited: a child process must not keep our files open.
inline SECURITY_ATTRIBUTES noInherit() {
  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof sa;
  sa.bInheritHandle = FALSE;
  return sa;
}

// The volume and the file index: what tells one file or folder from another, whatever its path.
struct FileIdentity {
  DWORD volume = 0;
  DWORD indexHigh = 0;
  DWORD indexLow = 0;
  bool isDir = false;
  bool operator==(const FileIdentity& o) const {
    return std::tie(volume, indexHigh, indexLow) == std::tie(o.volume, o.indexHigh, o.indexLow);
  }
};

// The identity of the file or folder `wpath` (links followed); on failure the Win32 error code,
// else 0.
DWORD queryIdentity(const std::wstring& wpath, FileIdentity& out);

}  // namespace ht::platform
