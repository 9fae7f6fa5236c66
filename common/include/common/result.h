// Errors as values: every fallible call returns a Status or a Result<T>.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace ht {

// A small portable classification, for callers that must branch on a failure.
enum class ErrorKind {
  Other,
  NotFound,
  AccessDenied,
  IsDirectory,
  NotDirectory,
  Exists,
  NotEmpty,
  InvalidPath,
  Busy,     // another program holds the file: a sharing or lock violation (Windows 32, 33)
  NoSpace,  // the volume is full
  NotSupported,  // the volume can't do this (a hard link across volumes or on FAT)
  DoesNotFit,    // a delta package was made against other files than those installed
};

// An error renders as its text exactly ("open D:\x/update/update.log: reason",
// "zip: checksum error", "exit status 1", ...).
class Error {
 public:
  Error() = default;
  explicit Error(std::string text, ErrorKind kind = ErrorKind::Other) : text_(std::move(text)), kind_(kind) {}

  const std::string& text() const { return text_; }
  ErrorKind kind() const { return kind_; }

 private:
  std::string text_;
  ErrorKind kind_ = ErrorKind::Other;
};

// A failure description for file-system operations: "op path: reason".
inline Error pathError(const std::string& op, const std::string& path, const std::string& reason, ErrorKind kind) {
  return Error(op + " " + path + ": " + reason, kind);
}

class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error e) : error_(std::move(e)) {}  // NOLINT: implicit on purpose, `return Error(...)`.

  static Status ok() { return Status(); }
  bool isOk() const { return !error_.has_value(); }
  explicit operator bool() const { return isOk(); }
  const Error& error() const { return *error_; }

 private:
  std::optional<Error> error_;
};

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}      // NOLINT

  bool isOk() const { return v_.index() == 0; }
  explicit operator bool() const { return isOk(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& operator*() { return std::get<0>(v_); }
  const Error& error() const { return std::get<1>(v_); }
  Status status() const { return isOk() ? Status() : Status(error()); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace ht
