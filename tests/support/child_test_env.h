// Test helpers for starting child programs: a private temporary folder, scoped changes of an
// environment variable and of the current folder, and the paths of the built test programs.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace ht::test {

// UTF-8 text of a path, and a path from UTF-8 text (non-ASCII works on both builds).
std::string utf8(const std::filesystem::path& p);
std::filesystem::path pathFromUtf8(const std::string& s);

// The executable suffix of this build: ".exe" on Windows, "" elsewhere.
const char* exeSuffix();

// The built test program `name` (tests/programs/<name>.cpp) as the system path to start.
std::string programPath(const std::string& programsDir, const std::string& name);

// A fresh, empty folder below the system's temporary folder, removed with everything in it
// at the end of the scope (read-only files included).
class TempFolder {
 public:
  explicit TempFolder(const std::string& tag = "ht");
  // The same below `parent` instead of the system's temporary folder.
  TempFolder(const std::string& tag, const std::filesystem::path& parent);
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return utf8(path_); }

 private:
  std::filesystem::path path_;
};

// Sets (or, with nullopt, removes) an environment variable of this process for the scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

std::optional<std::string> getEnv(const std::string& name);
void setEnv(const std::string& name, const std::optional<std::string>& value);

// Makes `dir` the current folder for the scope.
class ScopedCurrentDir {
 public:
  explicit ScopedCurrentDir(const std::filesystem::path& dir);
  ~ScopedCurrentDir();
  ScopedCurrentDir(const ScopedCurrentDir&) = delete;
  ScopedCurrentDir& operator=(const ScopedCurrentDir&) = delete;

 private:
  std::filesystem::path old_;
};

// Copies a file, keeping it executable (POSIX), replacing an existing one.
void copyProgram(const std::filesystem::path& from, const std::filesystem::path& to);

// Writes/reads a whole file as bytes.
void writeFile(const std::filesystem::path& p, const std::string& bytes);
std::string readFile(const std::filesystem::path& p);

}  // namespace ht::test
