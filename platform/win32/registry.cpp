// The registry through its wide-character API. Paths are handed over as given: no
// KEY_WOW64_* flag is added, so a 64-bit process sees the 64-bit view and reaches the 32-bit
// one only through its literal path (SOFTWARE\WOW6432Node\...).
#include "platform/registry.h"

#include <string_view>

#include "common/utf.h"
#include "error_text.h"
#include "windows_api.h"

namespace ht::platform {
namespace {

std::wstring wide(std::string_view s) {
  std::u16string units = utf8ToUtf16(s);
  return std::wstring(units.begin(), units.end());
}

Error regError(const std::string& op, const std::string& path, LONG code) {
  return winPathError(op, path, static_cast<uint32_t>(code));
}

const char* hiveName(Hive hive) {
  return hive == Hive::CurrentUser ? "HKEY_CURRENT_USER" : "HKEY_LOCAL_MACHINE";
}

HKEY hiveHandle(Hive hive) {
  return hive == Hive::CurrentUser ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
}

std::string displayPath(const std::string& base, const std::string& subPath) {
  return subPath.empty() ? base : base + "\\" + subPath;
}

class Win32Key : public RegKey {
 public:
  Win32Key(HKEY handle, std::string display) : handle_(handle), display_(std::move(display)) {}
  ~Win32Key() override { close(); }
  Win32Key(const Win32Key&) = delete;
  Win32Key& operator=(const Win32Key&) = delete;

  void close() override {
    if (handle_ != nullptr) RegCloseKey(handle_);
    handle_ = nullptr;
  }
  HKEY handle() const { return handle_; }
  const std::string& display() const { return display_; }

 private:
  HKEY handle_;
  std::string display_;
};

Win32Key* asOpenKey(RegKey& key) {
  auto* k = dynamic_cast<Win32Key*>(&key);
  return (k != nullptr && k->handle() != nullptr) ? k : nullptr;
}

Result<std::unique_ptr<RegKey>> create(HKEY parent, const std::string& display, const std::string& subPath,
                                       uint32_t access) {
  HKEY handle = nullptr;
  LONG rc = RegCreateKeyExW(parent, wide(subPath).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, access, nullptr,
                            &handle, nullptr);
  if (rc != ERROR_SUCCESS) return regError("regcreate", display, rc);
  return std::unique_ptr<RegKey>(new Win32Key(handle, display));
}

class Win32Registry : public Registry {
 public:
  Result<std::unique_ptr<RegKey>> createKey(Hive hive, const std::string& subPath, uint32_t access) override {
    return create(hiveHandle(hive), displayPath(hiveName(hive), subPath), subPath, access);
  }

  Result<std::unique_ptr<RegKey>> createKey(RegKey& parent, const std::string& subPath, uint32_t access) override {
    Win32Key* k = asOpenKey(parent);
    if (k == nullptr) return regError("regcreate", subPath, ERROR_INVALID_HANDLE);
    return create(k->handle(), displayPath(k->display(), subPath), subPath, access);
  }

  Result<std::unique_ptr<RegKey>> openKey(Hive hive, const std::string& subPath, uint32_t access) override {
    const std::string display = displayPath(hiveName(hive), subPath);
    HKEY handle = nullptr;
    LONG rc = RegOpenKeyExW(hiveHandle(hive), wide(subPath).c_str(), 0, access, &handle);
    if (rc != ERROR_SUCCESS) return regError("regopen", display, rc);
    return std::unique_ptr<RegKey>(new Win32Key(handle, display));
  }

  Status setValue(RegKey& key, const std::string& name, uint32_t type, const std::string& data) override {
    Win32Key* k = asOpenKey(key);
    if (k == nullptr) return regError("regset", name, ERROR_INVALID_HANDLE);
    const std::string display = k->display() + "\\" + name;
    if (data.size() > 0xFFFFFFF0u) return regError("regset", display, ERROR_INVALID_PARAMETER);
    // For a text type whose data does not end in a NUL unit, RegSetValueExW stores one unit
    // more when the memory after the data holds a NUL unit. Non-zero bytes after the data keep
    // the stored bytes exactly as given.
    std::string padded = data + "\xFF\xFF";
    LONG rc = RegSetValueExW(k->handle(), wide(name).c_str(), 0, type, reinterpret_cast<const BYTE*>(padded.data()),
                             static_cast<DWORD>(data.size()));
    if (rc != ERROR_SUCCESS) return regError("regset", display, rc);
    return Status::ok();
  }

  Result<RegValue> queryValue(RegKey& key, const std::string& name) override {
    Win32Key* k = asOpenKey(key);
    if (k == nullptr) return regError("regquery", name, ERROR_INVALID_HANDLE);
    const std::string display = k->display() + "\\" + name;
    const std::wstring wname = wide(name);
    DWORD type = 0;
    DWORD size = 0;
    LONG rc = RegQueryValueExW(k->handle(), wname.c_str(), nullptr, &type, nullptr, &size);
    if (rc != ERROR_SUCCESS) return regError("regquery", display, rc);
    // The value may grow between the two calls; ERROR_MORE_DATA gives the new size.
    std::string data;
    for (;;) {
      data.resize(size);
      DWORD got = size;
      BYTE* buf = size == 0 ? nullptr : reinterpret_cast<BYTE*>(data.data());
      rc = RegQueryValueExW(k->handle(), wname.c_str(), nullptr, &type, buf, &got);
      if (rc == ERROR_MORE_DATA) {
        size = got > size ? got : size * 2 + 256;
        continue;
      }
      if (rc != ERROR_SUCCESS) return regError("regquery", display, rc);
      if (buf == nullptr && got > 0) {  // grew from empty: read again with room for it
        size = got;
        continue;
      }
      data.resize(got);
      break;
    }
    return RegValue{type, std::move(data)};
  }

  Status deleteKey(Hive hive, const std::string& subPath) override {
    // An empty path would name the hive itself.
    if (subPath.find_first_not_of('\\') == std::string::npos) {
      return regError("regdelete", displayPath(hiveName(hive), subPath), ERROR_BAD_PATHNAME);
    }
    LONG rc = RegDeleteKeyW(hiveHandle(hive), wide(subPath).c_str());
    if (rc != ERROR_SUCCESS) return regError("regdelete", displayPath(hiveName(hive), subPath), rc);
    return Status::ok();
  }
};

}  // namespace

Registry& realRegistry() {
  static Win32Registry registry;
  return registry;
}

}  // namespace ht::platform
