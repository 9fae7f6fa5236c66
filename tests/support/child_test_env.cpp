/*
 * Prepares what a child program meets when a test starts it: a private folder, environment
 * variables, a current folder and an executable to run. The scoped types save the old state before
 * they change anything and put it back in their destructors, so nested scopes unwind in reverse
 * order. The environment and the current folder belong to the whole process, so a change is seen
 * by every thread until its scope ends.
 */
#include "child_test_env.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include "common/utf.h"

namespace fs = std::filesystem;

namespace ht::test {

std::string utf8(const fs::path& p) {
  // u8string yields char8_t units in C++20, which don't convert to std::string, so the bytes are
  // copied one by one.
  const std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

fs::path pathFromUtf8(const std::string& s) { return fs::path(std::u8string(s.begin(), s.end())); }

const char* exeSuffix() {
#ifdef _WIN32
  return ".exe";
#else
  return "";
#endif
}

std::string programPath(const std::string& programsDir, const std::string& name) {
  return programsDir + "/" + name + exeSuffix();
}

TempFolder::TempFolder(const std::string& tag) : TempFolder(tag, fs::temp_directory_path()) {}

TempFolder::TempFolder(const std::string& tag, const fs::path& parent) {
  static std::atomic<int> counter{0};
  const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
  // The counter keeps folders of one process apart even when the clock gives the same stamp. With
  // tag "ht", a stamp of 2000000021 and a first call, the name is "ht-7-0".
  path_ = parent / (tag + "-" + std::to_string(stamp % 1000000007) + "-" + std::to_string(counter++));
  fs::create_directories(path_);
  // canonical fails on a path that doesn't exist, so it has to follow the creation.
  path_ = fs::canonical(path_);
}

TempFolder::~TempFolder() {
  // Errors go to ec because an exception leaving a destructor would end the test program.
  std::error_code ec;
  // Read-only files (the install tests make some) must become writable before removal.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(path_, ec);
}

std::optional<std::string> getEnv(const std::string& name) {
#ifdef _WIN32
  const std::u16string wname = utf8ToUtf16(name);
  // wchar_t is 16 bits wide on Windows, so the UTF-16 text can be passed as it is.
  const wchar_t* v = _wgetenv(reinterpret_cast<const wchar_t*>(wname.c_str()));
  if (v == nullptr) return std::nullopt;
  return utf16ToUtf8(reinterpret_cast<const char16_t*>(v));
#else
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
#endif
}

void setEnv(const std::string& name, const std::optional<std::string>& value) {
#ifdef _WIN32
  // _wputenv_s also updates the process environment block that the system calls read.
  const std::u16string wname = utf8ToUtf16(name);
  // An empty value makes _wputenv_s remove the variable, which is how nullopt is carried out here.
  const std::u16string wvalue = utf8ToUtf16(value.value_or(""));
  _wputenv_s(reinterpret_cast<const wchar_t*>(wname.c_str()), reinterpret_cast<const wchar_t*>(wvalue.c_str()));
#else
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
#endif
}

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)), old_(getEnv(name_)) {
  // old_ was read in the initializer list, before this change; name_ must stay declared before
  // old_, which is read through it.
  setEnv(name_, value);
}

ScopedEnv::~ScopedEnv() { setEnv(name_, old_); }

ScopedCurrentDir::ScopedCurrentDir(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }

// Declare this after the TempFolder it enters: it then leaves the folder before that is removed,
// which Windows requires.
ScopedCurrentDir::~ScopedCurrentDir() {
  std::error_code ec;
  fs::current_path(old_, ec);
}

void copyProgram(const fs::path& from, const fs::path& to) {
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  fs::permissions(to, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec, fs::perm_options::add);
}

void writeFile(const fs::path& p, const std::string& bytes) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A file that can't be opened reads as an empty string.
std::string readFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

}  // namespace ht::test
