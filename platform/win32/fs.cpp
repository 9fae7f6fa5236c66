// The Windows file system through the wide Win32 API. Paths go through systemPath, so long
// paths and mixed '/' and '\' work; error texts keep the path exactly as passed.
#include "platform/fs.h"

#include "common/utf.h"
#include "error_text.h"
#include "fs_durability.h"
#include "fs_handle.h"
#include "long_path.h"
#include "mapped_file.h"
#include "owner_only.h"
#include "volume_info.h"
#include "windows_api.h"

namespace ht::platform {
namespace {

constexpr const char* kIsDirectory = "is a directory";

Error lastError(const char* op, const std::string& path) {
  return winPathError(op, path, GetLastError());
}

Error isDirectoryError(const char* op, const std::string& path) {
  return pathError(op, path, kIsDirectory, ErrorKind::IsDirectory);
}

// A zero byte would cut the path short at the system; every operation refuses it.
bool hasNul(const std::string& path) {
  return path.find('\0') != std::string::npos;
}

Error nulError(const char* op, const std::string& path) {
  return winPathError(op, path, ERROR_INVALID_NAME);
}

// A folder refused as a file shows up as "access denied"; tell the two apart afterwards.
bool isFolder(const std::wstring& wpath) {
  const DWORD attrs = GetFileAttributesW(wpath.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

uint32_t modeOf(DWORD attrs, bool asLink) {
  const bool readOnly = (attrs & FILE_ATTRIBUTE_READONLY) != 0;
  if (asLink) return mode::Symlink | (readOnly ? 0444u : 0666u);
  if ((attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) return mode::Dir | (readOnly ? 0555u : 0777u);
  return readOnly ? 0444u : 0666u;
}

// Windows refuses to write into a read-only file, and CREATE_ALWAYS with normal attributes
// refuses a hidden or system file. Wine leaves that to the Unix permissions, which root
// passes, so the attributes are checked here first; on Windows the check changes nothing.
bool isProtected(const std::wstring& wpath, DWORD mask) {
  const DWORD attrs = GetFileAttributesW(wpath.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0 && (attrs & mask) != 0;
}

bool isLinkTag(DWORD tag) {
  return tag == IO_REPARSE_TAG_SYMLINK || tag == IO_REPARSE_TAG_MOUNT_POINT;
}

class FindHandle {
 public:
  explicit FindHandle(HANDLE h) : h_(h) {}
  ~FindHandle() {
    if (h_ != INVALID_HANDLE_VALUE) FindClose(h_);
  }
  FindHandle(const FindHandle&) = delete;
  FindHandle& operator=(const FindHandle&) = delete;
  HANDLE get() const { return h_; }

 private:
  HANDLE h_;
};

class WinFile final : public File {
 public:
  WinFile(HANDLE h, std::string path, bool isDir, bool writable)
      : h_(h), path_(std::move(path)), isDir_(isDir), writable_(writable) {}
  ~WinFile() override { close(); }

  Result<size_t> read(char* buf, size_t n) override {
    if (isDir_) return isDirectoryError("read", path_);
    DWORD got = 0;
    const DWORD want = n > 0x40000000 ? 0x40000000 : static_cast<DWORD>(n);
    if (!ReadFile(h_.get(), buf, want, &got, nullptr)) {
      const DWORD err = GetLastError();
      if (err == ERROR_HANDLE_EOF || err == ERROR_BROKEN_PIPE) return size_t{0};
      return winPathError("read", path_, err);
    }
    return static_cast<size_t>(got);
  }

  Result<size_t> readAt(char* buf, size_t n, uint64_t offset) override {
    if (isDir_) return isDirectoryError("read", path_);
    size_t done = 0;
    while (done < n) {
      OVERLAPPED ov{};
      const uint64_t at = offset + done;
      ov.Offset = static_cast<DWORD>(at & 0xFFFFFFFFu);
      ov.OffsetHigh = static_cast<DWORD>(at >> 32);
      const size_t left = n - done;
      const DWORD want = left > 0x40000000 ? 0x40000000 : static_cast<DWORD>(left);
      DWORD got = 0;
      if (!ReadFile(h_.get(), buf + done, want, &got, &ov)) {
        const DWORD err = GetLastError();
        if (err == ERROR_HANDLE_EOF) break;
        return winPathError("read", path_, err);
      }
      if (got == 0) break;
      done += got;
    }
    return done;
  }

  Status write(const char* buf, size_t n) override {
    while (n > 0) {
      const DWORD want = n > 0x40000000 ? 0x40000000 : static_cast<DWORD>(n);
      DWORD put = 0;
      if (!WriteFile(h_.get(), buf, want, &put, nullptr)) return lastError("write", path_);
      buf += put;
      n -= put;
    }
    return Status::ok();
  }

  Status copyTo(File& destination) override {
    if (isDir_) return isDirectoryError("read", path_);
    return copyByBlocks(*this, destination);
  }

  Result<uint64_t> size() override {
    if (isDir_) return uint64_t{0};
    LARGE_INTEGER li{};
    if (!GetFileSizeEx(h_.get(), &li)) return lastError("stat", path_);
    return static_cast<uint64_t>(li.QuadPart);
  }

  Status truncate(uint64_t size) override {
    LARGE_INTEGER to{};
    to.QuadPart = static_cast<LONGLONG>(size);
    if (!SetFilePointerEx(h_.get(), to, nullptr, FILE_BEGIN) || !SetEndOfFile(h_.get())) {
      return lastError("truncate", path_);
    }
    return Status::ok();
  }

  // A handle that may only read has written nothing to flush, and FlushFileBuffers would
  // refuse it (the POSIX fsync takes any descriptor).
  Status sync() override {
    if (isDir_ || !writable_) return Status::ok();
    if (!FlushFileBuffers(h_.get())) return lastError("sync", path_);
    return Status::ok();
  }

  void close() override { h_.reset(); }

 private:
  Handle h_;
  std::string path_;
  bool isDir_;
  bool writable_;
};

enum class Access { Read, Write };

Result<std::unique_ptr<File>> wrap(HANDLE h, const std::string& path, Access access, bool isDir = false) {
  return std::unique_ptr<File>(std::make_unique<WinFile>(h, path, isDir, access == Access::Write));
}

HANDLE create(const std::wstring& wpath, DWORD access, DWORD disposition, DWORD flags) {
  SECURITY_ATTRIBUTES sa = noInherit();
  return CreateFileW(wpath.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, disposition, flags, nullptr);
}

// Marks the file of `h` for deletion, its read-only attribute ignored: the system's own flag
// where it has one (Windows 10 1809 and later), otherwise the attribute is cleared through the
// handle and set again once the deletion is pending (the file's other names keep it).
DWORD deleteIgnoringReadOnly(HANDLE h) {
  // FileDispositionInfoEx and its flags, as Windows 10 1809 defines them (the headers declare
  // them only for programs that require that version).
  constexpr auto kDispositionInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
  struct {
    DWORD Flags;
  } ex{0x1 | 0x10};  // FILE_DISPOSITION_FLAG_DELETE | FILE_DISPOSITION_FLAG_IGNORE_READONLY_ATTRIBUTE
  if (SetFileInformationByHandle(h, kDispositionInfoEx, &ex, sizeof ex)) return 0;
  FILE_BASIC_INFO basic{};
  if (!GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic)) return GetLastError();
  const DWORD attrs = basic.FileAttributes;
  FILE_BASIC_INFO change{};  // times of zero are left as they are
  change.FileAttributes = attrs & ~DWORD{FILE_ATTRIBUTE_READONLY};
  if (change.FileAttributes == 0) change.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  const bool readOnly = (attrs & FILE_ATTRIBUTE_READONLY) != 0;
  if (readOnly && !SetFileInformationByHandle(h, FileBasicInfo, &change, sizeof change)) return GetLastError();
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = TRUE;
  DWORD err = SetFileInformationByHandle(h, FileDispositionInfo, &disposition, sizeof disposition) ? 0 : GetLastError();
  if (!readOnly) return err;
  change.FileAttributes = attrs;
  if (SetFileInformationByHandle(h, FileBasicInfo, &change, sizeof change)) return err;
  // The attribute could not be set again: keep the name rather than leave the file writable.
  const DWORD restoreErr = GetLastError();
  disposition.DeleteFile = FALSE;
  (void)SetFileInformationByHandle(h, FileDispositionInfo, &disposition, sizeof disposition);
  (void)SetFileInformationByHandle(h, FileBasicInfo, &change, sizeof change);
  return err != 0 ? err : restoreErr;
}

bool meansNoLinks(DWORD err) {
  return err == ERROR_NOT_SAME_DEVICE || err == ERROR_INVALID_FUNCTION || err == ERROR_NOT_SUPPORTED ||
         err == ERROR_TOO_MANY_LINKS;
}

std::wstring listPattern(const std::wstring& wpath) {
  if (!wpath.empty() && (wpath.back() == L'\\' || wpath.back() == L'/' || wpath.back() == L':')) return wpath + L"*";
  return wpath + L"\\*";
}

class WinFileSystem final : public FileSystem {
 public:
  PathRules pathRules() const override { return PathRules::Windows; }
  bool allowsThreads() const override { return true; }
  Result<FileInfo> stat(const std::string& path) override {
    if (hasNul(path)) return nulError("stat", path);
    const std::wstring wpath = systemPath(path);
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(wpath.c_str(), GetFileExInfoStandard, &data)) return lastError("stat", path);
    DWORD attrs = data.dwFileAttributes;
    uint64_t size = (uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
    if ((attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      // A link: follow it to its target, which gives the mode.
      Handle h(CreateFileW(wpath.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
      if (!h.valid()) return lastError("stat", path);
      BY_HANDLE_FILE_INFORMATION bh{};
      if (!GetFileInformationByHandle(h.get(), &bh)) return lastError("stat", path);
      attrs = bh.dwFileAttributes;
      size = (uint64_t{bh.nFileSizeHigh} << 32) | bh.nFileSizeLow;
    }
    FileInfo info;
    info.mode = modeOf(attrs, false);
    info.size = info.isDir() ? 0 : size;
    return info;
  }

  Result<std::vector<DirEntry>> readDir(const std::string& path) override {
    if (hasNul(path)) return nulError("open", path);
    const std::wstring wpath = systemPath(path);
    WIN32_FIND_DATAW fd{};
    FindHandle find(FindFirstFileExW(listPattern(wpath).c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr,
                                     FIND_FIRST_EX_LARGE_FETCH));
    std::vector<DirEntry> out;
    if (find.get() == INVALID_HANDLE_VALUE) {
      const DWORD err = GetLastError();
      // An empty root folder has not even "." and "..".
      if (err == ERROR_FILE_NOT_FOUND && isFolder(wpath)) return out;
      return winPathError("open", path, err);
    }
    for (;;) {
      const std::wstring wname = fd.cFileName;
      if (wname != L"." && wname != L"..") {
        const bool dirAttr = (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        const bool link = (fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && isLinkTag(fd.dwReserved0);
        out.push_back({utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(wname.data()), wname.size())),
                       dirAttr && !link});
      }
      if (!FindNextFileW(find.get(), &fd)) {
        const DWORD err = GetLastError();
        if (err == ERROR_NO_MORE_FILES) return out;
        return winPathError("readdir", path, err);
      }
    }
  }

  Status mkdir(const std::string& path, uint32_t) override {
    // A new folder gets the system's default attributes; the mode has no effect.
    if (hasNul(path)) return nulError("mkdir", path);
    if (!CreateDirectoryW(systemPath(path).c_str(), nullptr)) return lastError("mkdir", path);
    return Status::ok();
  }

  Status removeFile(const std::string& path) override {
    if (hasNul(path)) return nulError("remove", path);
    const std::wstring wpath = systemPath(path);
    if (DeleteFileW(wpath.c_str())) return Status::ok();
    const DWORD err = GetLastError();
    // A symbolic link to a folder and a junction carry the directory attribute and go
    // with RemoveDirectory, which removes the link and leaves the target alone.
    const DWORD attrs = GetFileAttributesW(wpath.c_str());
    const DWORD linkToFolder = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & linkToFolder) == linkToFolder) {
      if (RemoveDirectoryW(wpath.c_str())) return Status::ok();
      return lastError("remove", path);
    }
    return winPathError("remove", path, err);
  }

  Status removeKeepingAttributes(const std::string& path) override {
    if (hasNul(path)) return nulError("remove", path);
    SECURITY_ATTRIBUTES sa = noInherit();
    Handle h(CreateFileW(systemPath(path).c_str(), DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa, OPEN_EXISTING,
                         FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!h.valid()) return lastError("remove", path);
    if (const DWORD err = deleteIgnoringReadOnly(h.get()); err != 0) return winPathError("remove", path, err);
    return Status::ok();
  }

  Status link(const std::string& existing, const std::string& newName) override {
    if (hasNul(existing) || hasNul(newName)) return nulError("link", newName);
    if (CreateHardLinkW(systemPath(newName).c_str(), systemPath(existing).c_str(), nullptr)) return Status::ok();
    const DWORD err = GetLastError();
    Error e = winPathError("link", newName, err);
    if (meansNoLinks(err)) return Error(e.text(), ErrorKind::NotSupported);
    return e;
  }

  Status removeDir(const std::string& path) override {
    if (hasNul(path)) return nulError("remove", path);
    if (!RemoveDirectoryW(systemPath(path).c_str())) return lastError("remove", path);
    return Status::ok();
  }

  Result<std::unique_ptr<File>> openRead(const std::string& path) override {
    if (hasNul(path)) return nulError("open", path);
    const std::wstring wpath = systemPath(path);
    HANDLE h = create(wpath, GENERIC_READ, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
    if (h == INVALID_HANDLE_VALUE) {
      const DWORD err = GetLastError();
      // A folder opens, but reading it fails; so a link to a folder fails as a file copy
      // only after the copy's destination was created.
      if (err == ERROR_ACCESS_DENIED && isFolder(wpath)) return wrap(INVALID_HANDLE_VALUE, path, Access::Read, true);
      return winPathError("open", path, err);
    }
    return wrap(h, path, Access::Read);
  }

  Result<std::unique_ptr<File>> openReadDenyWrite(const std::string& path) override {
    if (hasNul(path)) return nulError("open", path);
    SECURITY_ATTRIBUTES sa = noInherit();
    // Sharing read only: no one may open the file for writing, or rename or delete it, while
    // this handle is open, and an open while another program writes to it fails.
    HANDLE h = CreateFileW(systemPath(path).c_str(), GENERIC_READ, FILE_SHARE_READ, &sa, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return winPathError("open", path, GetLastError());
    return wrap(h, path, Access::Read);
  }

  Result<std::unique_ptr<File>> openWrite(const std::string& path, uint32_t perm) override {
    auto h = openWritable(path, perm);
    if (!h) return h.error();
    return wrap(*h, path, Access::Write);
  }

  Result<std::unique_ptr<MappedRead>> mapForReading(const std::string& path) override {
    return mapPathForReading(path);
  }

  Result<std::unique_ptr<MappedWrite>> createMapped(const std::string& path, uint64_t size, uint32_t perm) override {
    auto h = openWritable(path, perm);
    if (!h) return h.error();
    return mapForWriting(*h, path, size);
  }

  Result<std::unique_ptr<File>> createNew(const std::string& path, NewFile kind) override {
    if (hasNul(path)) return nulError("open", path);
    SECURITY_ATTRIBUTES sa = noInherit();
    std::unique_ptr<OwnerOnlySecurity> ownerOnly;
    if (kind == NewFile::OwnerOnly) {
      auto security = ownerOnlySecurity(path);
      if (!security) return security.error();
      ownerOnly = std::move(*security);
    }
    // CREATE_NEW fails on any name that exists, a symbolic link or junction included, so
    // nothing is ever written through a link. Sharing read only keeps writers, renames and
    // deletions out while the handle is open.
    const DWORD attrs = kind == NewFile::Private ? FILE_ATTRIBUTE_TEMPORARY : FILE_ATTRIBUTE_NORMAL;
    HANDLE h = CreateFileW(systemPath(path).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                           ownerOnly ? &ownerOnly->attributes : &sa, CREATE_NEW, attrs, nullptr);
    if (h == INVALID_HANDLE_VALUE) return winPathError("open", path, GetLastError());
    return wrap(h, path, Access::Write);
  }

  Result<std::unique_ptr<File>> openAppend(const std::string& path) override {
    if (hasNul(path)) return nulError("open", path);
    const std::wstring wpath = systemPath(path);
    if (isProtected(wpath, FILE_ATTRIBUTE_READONLY)) return winPathError("open", path, ERROR_ACCESS_DENIED);
    HANDLE h = create(wpath, FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL);
    if (h == INVALID_HANDLE_VALUE) {
      const DWORD err = GetLastError();
      if (err == ERROR_ACCESS_DENIED && isFolder(wpath)) return isDirectoryError("open", path);
      return winPathError("open", path, err);
    }
    return wrap(h, path, Access::Write);
  }

  Status chmod(const std::string& path, uint32_t newMode) override {
    if (hasNul(path)) return nulError("chmod", path);
    const std::wstring wpath = systemPath(path);
    DWORD attrs = GetFileAttributesW(wpath.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) return lastError("chmod", path);
    if ((newMode & mode::OwnerWrite) != 0) {
      attrs &= ~DWORD{FILE_ATTRIBUTE_READONLY};
    } else {
      attrs |= FILE_ATTRIBUTE_READONLY;
    }
    if (attrs == 0) attrs = FILE_ATTRIBUTE_NORMAL;
    if (!SetFileAttributesW(wpath.c_str(), attrs)) return lastError("chmod", path);
    return Status::ok();
  }

  Result<bool> sameFile(const std::string& a, const std::string& b) override {
    auto idA = fileIdentity(a);
    if (!idA) return idA.error();
    auto idB = fileIdentity(b);
    if (!idB) return idB.error();
    return *idA == *idB;
  }

  Result<FileId> fileId(const std::string& path) override {
    auto id = fileIdentity(path);
    if (!id) return id.error();
    return FileId{id->volume, id->index, id->indexHigh};
  }

  Result<VolumeInfo> volumeInfo(const std::string& path) override {
    if (hasNul(path)) return nulError("statfs", path);
    return volumeInfoPath(path);
  }

  Result<FileInfo> lstat(const std::string& path) override {
    if (hasNul(path)) return nulError("stat", path);
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(systemPath(path).c_str(), GetFileExInfoStandard, &data)) return lastError("stat", path);
    const DWORD attrs = data.dwFileAttributes;
    FileInfo info;
    // Any reparse point is taken for a link: a symbolic link, a junction, or whatever else
    // stands in for the entry; what lies behind it is not looked at.
    if ((attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      info.mode = modeOf(attrs, true);
      return info;
    }
    info.mode = modeOf(attrs, false);
    info.size = info.isDir() ? 0 : (uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
    return info;
  }

  Status rename(const std::string& from, const std::string& to) override { return renamePath(from, to); }
  Status syncFolder(const std::string& path) override { return syncFolderPath(path); }
  Status syncVolume(const std::string& path) override { return syncVolumePath(path); }
  bool syncsWholeVolume(const std::string& path) override { return syncsWholeVolumePath(path); }
  Result<std::unique_ptr<FolderLock>> lockFolder(const std::string& path) override { return lockFolderPath(path); }
  Result<uint64_t> freeSpace(const std::string& path) override { return freeSpacePath(path); }

 private:
  // The handle openWrite opens (the file created or emptied), with its refusals.
  static Result<HANDLE> openWritable(const std::string& path, uint32_t perm) {
    if (hasNul(path)) return nulError("open", path);
    const std::wstring wpath = systemPath(path);
    const DWORD access = GENERIC_READ | GENERIC_WRITE;
    const bool createAlways = (perm & mode::OwnerWrite) != 0;
    const DWORD protectedBy = createAlways ? FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM
                                           : FILE_ATTRIBUTE_READONLY;
    if (isProtected(wpath, protectedBy)) return winPathError("open", path, ERROR_ACCESS_DENIED);
    HANDLE h;
    if (createAlways) {
      h = create(wpath, access, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL);
    } else {
      // CREATE_ALWAYS with the read-only attribute would make an existing file read-only;
      // an existing file is emptied and keeps its attributes, only a new one is read-only.
      h = create(wpath, access, TRUNCATE_EXISTING, FILE_ATTRIBUTE_NORMAL);
      if (h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_NOT_FOUND) {
        h = create(wpath, access, CREATE_ALWAYS, FILE_ATTRIBUTE_READONLY);
      }
    }
    if (h == INVALID_HANDLE_VALUE) {
      const DWORD err = GetLastError();
      if (err == ERROR_ACCESS_DENIED && isFolder(wpath)) return isDirectoryError("open", path);
      return winPathError("open", path, err);
    }
    return h;
  }

  Result<FileIdentity> fileIdentity(const std::string& path) {
    if (hasNul(path)) return nulError("stat", path);
    FileIdentity id;
    if (const DWORD err = queryIdentity(systemPath(path), id); err != 0) return winPathError("stat", path, err);
    return id;
  }
};

}  // namespace

FileSystem& realFileSystem() {
  static WinFileSystem instance;
  return instance;
}

}  // namespace ht::platform
