// The volume of a path on Windows: its serial number, which FileId::volume carries and which the
// volume keeps from its formatting on, and its file system's name, which tells whether its
// file ids last.
#include "volume_info.h"

#include <cstdio>
#include <string>

#include "error_text.h"
#include "fs_handle.h"
#include "long_path.h"
#include "windows_api.h"

namespace ht::platform {
namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// NTFS and ReFS keep a file's id in its record. FAT, FAT32 and exFAT make it from the first
// cluster of the containing folder and the entry's offset in it, so it changes when a file is
// renamed into another folder; other names (network redirectors, UDF, what a driver invents)
// are not taken at their word either.
bool idsLastOn(const wchar_t* fileSystem) {
  return std::wstring(fileSystem) == L"NTFS" || std::wstring(fileSystem) == L"ReFS";
}

}  // namespace

Result<VolumeInfo> volumeInfoPath(const std::string& path) {
  // Backup semantics open folders too; no access right is asked for beyond the attributes.
  Handle h(CreateFileW(systemPath(path).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.valid()) return winPathError("statfs", path, GetLastError());
  DWORD serial = 0;
  DWORD flags = 0;
  wchar_t fileSystem[MAX_PATH + 1] = {};
  if (!GetVolumeInformationByHandleW(h.get(), nullptr, 0, &serial, nullptr, &flags, fileSystem, MAX_PATH + 1)) {
    return winPathError("statfs", path, GetLastError());
  }
  VolumeInfo info;
  info.number = serial;
  char text[16];
  std::snprintf(text, sizeof text, "%08lx", static_cast<unsigned long>(serial));
  info.identity = text;
  info.idsLast = idsLastOn(fileSystem);
  return info;
}

}  // namespace ht::platform
