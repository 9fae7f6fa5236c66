#include "fs_durability.h"

#include <cstring>
#include <cwchar>

#include "error_text.h"
#include "fs_handle.h"
#include "long_path.h"
#include "windows_api.h"

// After <windows.h>, which it builds on.
#include <sddl.h>

namespace ht::platform {
namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// A zero byte would cut the path short at the system; every operation refuses it.
bool hasNul(const std::string& path) {
  return path.find('\0') != std::string::npos;
}

Error nulError(const char* op, const std::string& path) {
  return winPathError(op, path, ERROR_INVALID_NAME);
}

Error lastError(const char* op, const std::string& path) {
  return winPathError(op, path, GetLastError());
}

bool sameFile(const std::wstring& a, const std::wstring& b) {
  FileIdentity idA;
  FileIdentity idB;
  return queryIdentity(a, idA) == 0 && queryIdentity(b, idB) == 0 && idA == idB;
}

// The lock is a mutex owned by the thread that took it: released and closed when the object
// goes, abandoned (and so free for the next run) when the process ends without that. Only the
// owning thread can release it; from another thread the close alone lets it go, unless some
// other process has the mutex open at that moment, in which case it stays owned until the
// owning thread ends.
class WinFolderLock final : public FolderLock {
 public:
  explicit WinFolderLock(HANDLE mutex) : mutex_(mutex) {}
  ~WinFolderLock() override {
    ReleaseMutex(mutex_);
    CloseHandle(mutex_);
  }
  WinFolderLock(const WinFolderLock&) = delete;
  WinFolderLock& operator=(const WinFolderLock&) = delete;

 private:
  HANDLE mutex_;
};

// The lock's mutex for a folder identity, not inheritable. It lives in the global namespace,
// so runs in different sessions (another user, a service) meet it too, and whoever comes next
// may wait on it and release it: its DACL grants everyone exactly that (SYNCHRONIZE and
// MUTEX_MODIFY_STATE), which is all this code asks for, whichever account made the mutex.
// Where the global namespace is refused (a restricted token), the session's own namespace
// still keeps the runs of that session apart.
HANDLE openLockMutex(const FileIdentity& id) {
  // The name of the versions before for a 64-bit id, so that they and this one meet the same
  // lock; a 128-bit id (ReFS) adds its high half.
  wchar_t name[96];
  const int length = std::swprintf(name, sizeof name / sizeof name[0], L"ht-updater-%08lx-%08lx%08lx",
                                   static_cast<unsigned long>(id.volume), static_cast<unsigned long>(id.index >> 32),
                                   static_cast<unsigned long>(id.index & 0xffffffffu));
  if (id.indexHigh != 0 && length > 0) {
    std::swprintf(name + length, sizeof name / sizeof name[0] - static_cast<size_t>(length), L"-%016llx",
                  static_cast<unsigned long long>(id.indexHigh));
  }
  SECURITY_ATTRIBUTES sa = noInherit();
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;;0x00100001;;;WD)", SDDL_REVISION_1, &sd, nullptr)) {
    sa.lpSecurityDescriptor = sd;
  }
  const DWORD access = SYNCHRONIZE | MUTEX_MODIFY_STATE;
  HANDLE mutex = CreateMutexExW(&sa, (std::wstring(L"Global\\") + name).c_str(), 0, access);
  if (mutex == nullptr && GetLastError() == ERROR_ACCESS_DENIED) {
    mutex = CreateMutexExW(&sa, (std::wstring(L"Local\\") + name).c_str(), 0, access);
  }
  const DWORD err = GetLastError();
  if (sd != nullptr) LocalFree(sd);
  SetLastError(err);
  return mutex;
}

// The name GetVolumePathNameW gives ("C:\", "\\?\C:\", a mounted folder) as the device to open:
// the volume's GUID name where the system has one, else the drive letter's device ("\\.\C:").
std::wstring volumeDevice(const std::wstring& mountPoint) {
  wchar_t guid[64];
  if (GetVolumeNameForVolumeMountPointW(mountPoint.c_str(), guid, sizeof guid / sizeof guid[0])) {
    std::wstring device = guid;
    if (!device.empty() && device.back() == L'\\') device.pop_back();  // the volume, not its root folder
    return device;
  }
  std::wstring rest = mountPoint;
  if (rest.rfind(L"\\\\?\\", 0) == 0) rest = rest.substr(4);
  if (rest.size() >= 2 && rest[1] == L':') return std::wstring(L"\\\\.\\") + rest.substr(0, 2);
  return std::wstring();
}

}  // namespace

DWORD queryIdentity(const std::wstring& wpath, FileIdentity& out) {
  // Backup semantics open folders too; no access right is asked for beyond the attributes.
  Handle h(CreateFileW(wpath.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.valid()) return GetLastError();
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h.get(), &info)) return GetLastError();
  out.volume = info.dwVolumeSerialNumber;
  out.index = (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
  out.indexHigh = 0;
  out.isDir = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  // The 128-bit id where there is one; the call fails where the system or the file system has
  // none (before Windows 8, some network and FAT volumes), and the index stands.
  FILE_ID_INFO id{};
  if (GetFileInformationByHandleEx(h.get(), FileIdInfo, &id, sizeof id)) {
    uint64_t low = 0;
    uint64_t high = 0;
    std::memcpy(&low, id.FileId.Identifier, sizeof low);
    std::memcpy(&high, id.FileId.Identifier + sizeof low, sizeof high);
    if (low != 0 || high != 0) {
      out.index = low;
      out.indexHigh = high;
    }
  }
  return 0;
}

Status renamePath(const std::string& from, const std::string& to) {
  if (hasNul(from) || hasNul(to)) return nulError("rename", from);
  const std::wstring wfrom = systemPath(from);
  const std::wstring wto = systemPath(to);
  // Windows refuses to replace a read-only file (and, as Wine does, a folder). Wine replaces a
  // read-only file whenever the Unix permissions let it (always for root), so that is checked
  // here first; on Windows the check changes nothing. Renaming a file onto another spelling of
  // its own name replaces nothing.
  const DWORD attrs = GetFileAttributesW(wto.c_str());
  const bool readOnlyFile = attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_READONLY) != 0 &&
                            (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0;
  if (readOnlyFile && !sameFile(wfrom, wto)) {
    if (GetFileAttributesW(wfrom.c_str()) == INVALID_FILE_ATTRIBUTES) return lastError("rename", from);
    return winPathError("rename", from, ERROR_ACCESS_DENIED);
  }
  // No write-through: nothing is flushed per file; whoever needs the renames to last flushes
  // the volume once (syncVolume).
  if (!MoveFileExW(wfrom.c_str(), wto.c_str(), MOVEFILE_REPLACE_EXISTING)) return lastError("rename", from);
  return Status::ok();
}

Status syncFolderPath(const std::string& path) {
  if (hasNul(path)) return nulError("sync", path);
  // Best effort: a folder opens for writing only where the user may add to it, and not every
  // file system flushes a folder. A folder that is not there is still an error, as natively.
  SECURITY_ATTRIBUTES sa = noInherit();
  Handle h(CreateFileW(systemPath(path).c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, &sa, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.valid()) {
    const DWORD err = GetLastError();
    const ErrorKind kind = winErrorKind(err);
    if (kind == ErrorKind::NotFound || kind == ErrorKind::InvalidPath) return winPathError("sync", path, err);
    return Status::ok();
  }
  (void)FlushFileBuffers(h.get());
  return Status::ok();
}

// The volume that holds `wpath`, opened for writing (what flushing it takes), or nothing:
// opening a volume for writing takes an administrator, and a network share has no volume to
// flush from here.
Handle openVolumeForFlush(const std::wstring& wpath) {
  wchar_t mountPoint[MAX_PATH + 1];
  if (!GetVolumePathNameW(wpath.c_str(), mountPoint, MAX_PATH + 1)) return Handle();
  const std::wstring device = volumeDevice(mountPoint);
  if (device.empty()) return Handle();
  SECURITY_ATTRIBUTES sa = noInherit();
  return Handle(CreateFileW(device.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                            OPEN_EXISTING, 0, nullptr));
}

Status syncVolumePath(const std::string& path) {
  if (hasNul(path)) return nulError("sync", path);
  const std::wstring wpath = systemPath(path);
  if (GetFileAttributesW(wpath.c_str()) == INVALID_FILE_ATTRIBUTES) return lastError("sync", path);
  // Where the volume can't be opened this does nothing, and the system writes its buffers back
  // in its own time (see syncsWholeVolume).
  Handle h = openVolumeForFlush(wpath);
  if (h.valid()) (void)FlushFileBuffers(h.get());
  return Status::ok();
}

bool syncsWholeVolumePath(const std::string& path) {
  if (hasNul(path)) return false;
  return openVolumeForFlush(systemPath(path)).valid();
}

Result<std::unique_ptr<FolderLock>> lockFolderPath(const std::string& path) {
  if (hasNul(path)) return nulError("lock", path);
  FileIdentity id;
  if (const DWORD err = queryIdentity(systemPath(path), id); err != 0) return winPathError("lock", path, err);
  if (!id.isDir) return winPathError("lock", path, ERROR_DIRECTORY);
  HANDLE mutex = openLockMutex(id);
  if (mutex == nullptr) return lastError("lock", path);
  // A mutex is recursive for its owning thread, so a second take by the same thread succeeds;
  // any other thread or process finds it owned. An abandoned one was held by a run that ended
  // without letting go: it is ours now.
  const DWORD wait = WaitForSingleObject(mutex, 0);
  if (wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED) {
    return std::unique_ptr<FolderLock>(std::make_unique<WinFolderLock>(mutex));
  }
  const DWORD err = wait == WAIT_TIMEOUT ? ERROR_BUSY : GetLastError();
  CloseHandle(mutex);
  if (err == ERROR_BUSY) return pathError("lock", path, winErrorText(ERROR_BUSY), ErrorKind::Busy);
  return winPathError("lock", path, err);
}

Result<uint64_t> freeSpacePath(const std::string& path) {
  if (hasNul(path)) return nulError("statfs", path);
  // The call wants a folder, with a trailing separator when it is a share; for a file, the
  // root of its volume stands in.
  std::wstring folder = systemPath(path);
  const DWORD attrs = GetFileAttributesW(folder.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return lastError("statfs", path);
  if ((attrs & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    wchar_t mountPoint[MAX_PATH + 1];
    if (!GetVolumePathNameW(folder.c_str(), mountPoint, MAX_PATH + 1)) return lastError("statfs", path);
    folder = mountPoint;
  }
  if (!folder.empty() && folder.back() != L'\\' && folder.back() != L'/') folder += L'\\';
  ULARGE_INTEGER available{};
  if (!GetDiskFreeSpaceExW(folder.c_str(), &available, nullptr, nullptr)) return lastError("statfs", path);
  return static_cast<uint64_t>(available.QuadPart);
}

}  // namespace ht::platform
