// Outside interference for robustness tests: a file held open by "another program" without
// sharing, and an environment variable set for the length of a scope.
#pragma once

#include <optional>
#include <string>

namespace ht::test {

// Holds `path` open with share mode 0, as a program that locks its files does: nobody else can
// open it for reading or writing, nor delete it, until release(). Windows only; on other
// systems supported() is false and nothing is held.
class ExclusivelyHeldFile {
 public:
  static bool supported();
  explicit ExclusivelyHeldFile(const std::string& path);
  ~ExclusivelyHeldFile() { release(); }
  ExclusivelyHeldFile(const ExclusivelyHeldFile&) = delete;
  ExclusivelyHeldFile& operator=(const ExclusivelyHeldFile&) = delete;

  bool held() const { return handle_ != nullptr; }
  void release();

 private:
  void* handle_ = nullptr;
};

// Sets `name` to `value` for this process until the end of the scope, then restores it.
class ScopedEnvironmentVariable {
 public:
  ScopedEnvironmentVariable(std::string name, const std::string& value);
  ~ScopedEnvironmentVariable();
  ScopedEnvironmentVariable(const ScopedEnvironmentVariable&) = delete;
  ScopedEnvironmentVariable& operator=(const ScopedEnvironmentVariable&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace ht::test
