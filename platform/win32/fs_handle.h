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
  // Gives the handle up without closing it.
  HANDLE release() {
    const HANDLE h = h_;
    h_ = INVALID_HANDLE_VALUE;
    return h;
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

// The volume and the file's id: what tells one file or folder from another, whatever its path.
// The id is FILE_ID_INFO's 128 bits where the system and the volume have them (ReFS needs them:
// its 64-bit index is not unique), else the 64-bit index; on NTFS the two are the same number.
struct FileIdentity {
  DWORD volume = 0;
  uint64_t index = 0;      // the 64-bit index, or the low half of the 128-bit id
  uint64_t indexHigh = 0;  // the high half of the 128-bit id
  bool isDir = false;
  bool operator==(const FileIdentity& o) const {
    return std::tie(volume, index, indexHigh) == std::tie(o.volume, o.index, o.indexHigh);
  }
};

// The identity of the file or folder `wpath` (links followed); on failure the Win32 error code,
// else 0.
DWORD queryIdentity(const std::wstring& wpath, FileIdentity& out);

}  // namespace ht::platform
