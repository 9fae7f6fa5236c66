// Mapped files on Windows. The file handle stays open as long as the view: for a file mapped for
// reading it is what keeps writers out (shared for reading only), for one mapped for writing it
// is what FlushFileBuffers needs. The mapping object's handle is closed once the view is made;
// the view keeps the object.
#include "mapped_file.h"

#include <cstddef>
#include <limits>

#include "error_text.h"
#include "fs_handle.h"
#include "long_path.h"

namespace ht::platform {
namespace {

class View {
 public:
  View() = default;
  explicit View(void* data) : data_(data) {}
  ~View() { reset(); }
  View(const View&) = delete;
  View& operator=(const View&) = delete;
  void* get() const { return data_; }
  void reset() {
    if (data_ != nullptr) UnmapViewOfFile(data_);
    data_ = nullptr;
  }

 private:
  void* data_ = nullptr;
};

class WinMappedRead final : public MappedRead {
 public:
  WinMappedRead(HANDLE file, void* data, size_t size) : file_(file), view_(data), size_(size) {}
  const char* data() const override { return static_cast<const char*>(view_.get()); }
  size_t size() const override { return size_; }

 private:
  Handle file_;  // closed after the view: members go in reverse order
  View view_;
  size_t size_;
};

class WinMappedWrite final : public MappedWrite {
 public:
  WinMappedWrite(HANDLE file, std::string path, void* data, size_t size)
      : file_(file), path_(std::move(path)), view_(data), size_(size) {}
  ~WinMappedWrite() override { close(); }
  char* data() override { return static_cast<char*>(view_.get()); }
  size_t size() const override { return size_; }

  // FlushViewOfFile only starts writing the view's pages to the file; FlushFileBuffers waits for
  // them and the file's own data to reach the disk.
  Status flush() override {
    if (!file_.valid()) return winPathError("sync", path_, ERROR_INVALID_HANDLE);
    if (view_.get() != nullptr && !FlushViewOfFile(view_.get(), 0)) {
      return winPathError("sync", path_, GetLastError());
    }
    if (!FlushFileBuffers(file_.get())) return winPathError("sync", path_, GetLastError());
    return Status::ok();
  }

  void close() override {
    view_.reset();
    file_.reset();
  }

 private:
  Handle file_;
  std::string path_;
  View view_;
  size_t size_;
};

// The whole file as one view; the mapping object goes when the view does.
Result<void*> mapView(HANDLE file, const std::string& path, bool writable) {
  Handle mapping(CreateFileMappingW(file, nullptr, writable ? PAGE_READWRITE : PAGE_READONLY, 0, 0, nullptr));
  if (!mapping.valid()) return winPathError("map", path, GetLastError());
  void* data = MapViewOfFile(mapping.get(), writable ? FILE_MAP_WRITE : FILE_MAP_READ, 0, 0, 0);
  if (data == nullptr) return winPathError("map", path, GetLastError());
  return data;
}

bool fitsInMemory(uint64_t size) {
  return size <= static_cast<uint64_t>(std::numeric_limits<ptrdiff_t>::max());
}

bool isFolder(const std::wstring& wpath) {
  const DWORD attrs = GetFileAttributesW(wpath.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// The file's size set through its handle; on failure the Win32 error code, else 0. On NTFS the
// clusters are taken now, so a full disk fails here and not in a write to the view.
DWORD setEndOfFile(HANDLE file, uint64_t size) {
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
  return SetFileInformationByHandle(file, FileEndOfFileInfo, &end, sizeof end) ? 0 : GetLastError();
}

}  // namespace

Result<std::unique_ptr<MappedRead>> mapPathForReading(const std::string& path) {
  if (path.find('\0') != std::string::npos) return winPathError("open", path, ERROR_INVALID_NAME);
  const std::wstring wpath = systemPath(path);
  SECURITY_ATTRIBUTES sa = noInherit();
  // Sharing read only: no one may open the file for writing while it is mapped, so its bytes
  // stay as they are (and a mapped file can't be cut short at all).
  Handle file(
      CreateFileW(wpath.c_str(), GENERIC_READ, FILE_SHARE_READ, &sa, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) {
    const DWORD err = GetLastError();
    if (err == ERROR_ACCESS_DENIED && isFolder(wpath)) {
      return pathError("open", path, "is a directory", ErrorKind::IsDirectory);
    }
    return winPathError("open", path, err);
  }
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file.get(), &size)) return winPathError("open", path, GetLastError());
  if (!fitsInMemory(static_cast<uint64_t>(size.QuadPart))) return winPathError("map", path, ERROR_FILE_TOO_LARGE);
  // An empty file can't be mapped (CreateFileMapping refuses it); its handle is kept all the
  // same, so writers stay out as long as the mapping lives.
  void* data = nullptr;
  if (size.QuadPart > 0) {
    auto view = mapView(file.get(), path, false);
    if (!view) return view.error();
    data = *view;
  }
  return std::unique_ptr<MappedRead>(
      std::make_unique<WinMappedRead>(file.release(), data, static_cast<size_t>(size.QuadPart)));
}

Result<std::unique_ptr<MappedWrite>> mapForWriting(HANDLE file, const std::string& path, uint64_t size) {
  Handle owned(file);
  if (!fitsInMemory(size)) return winPathError("write", path, ERROR_FILE_TOO_LARGE);
  if (const DWORD err = setEndOfFile(owned.get(), size); err != 0) {
    (void)setEndOfFile(owned.get(), 0);  // what was taken goes back to a disk that may be full
    return winPathError("write", path, err);
  }
  void* data = nullptr;
  if (size > 0) {
    auto view = mapView(owned.get(), path, true);
    if (!view) {
      (void)setEndOfFile(owned.get(), 0);
      return view.error();
    }
    data = *view;
  }
  return std::unique_ptr<MappedWrite>(
      std::make_unique<WinMappedWrite>(owned.release(), path, data, static_cast<size_t>(size)));
}

}  // namespace ht::platform
