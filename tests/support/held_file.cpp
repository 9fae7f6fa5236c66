#include "held_file.h"

#include <cstdlib>

#ifdef _WIN32
// The platform layer's one header with <windows.h>; tests use it only here.
#include "../../platform/win32/windows_api.h"
#include "common/utf.h"
#endif

namespace ht::test {
namespace {

void setVariable(const std::string& name, const std::optional<std::string>& value) {
#ifdef _WIN32
  // _putenv_s keeps the C runtime's copy and the process environment block in step; an empty
  // value removes the variable.
  (void)_putenv_s(name.c_str(), value ? value->c_str() : "");
#else
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
#endif
}

}  // namespace

bool ExclusivelyHeldFile::supported() {
#ifdef _WIN32
  return true;
#else
  return false;
#endif
}

ExclusivelyHeldFile::ExclusivelyHeldFile(const std::string& path) {
#ifdef _WIN32
  const std::u16string wide = utf8ToUtf16(path);
  HANDLE h = CreateFileW(reinterpret_cast<const wchar_t*>(wide.c_str()), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h != INVALID_HANDLE_VALUE) handle_ = h;
#else
  (void)path;
#endif
}

void ExclusivelyHeldFile::release() {
#ifdef _WIN32
  if (handle_ != nullptr) CloseHandle(static_cast<HANDLE>(handle_));
#endif
  handle_ = nullptr;
}

ScopedEnvironmentVariable::ScopedEnvironmentVariable(std::string name, const std::string& value)
    : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  setVariable(name_, value);
}

ScopedEnvironmentVariable::~ScopedEnvironmentVariable() { setVariable(name_, old_); }

}  // namespace ht::test
