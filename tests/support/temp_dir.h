// A fresh folder under the system's temp folder for one test, removed with everything in it
// (read-only entries included) when the test ends. Under Wine it lies in the Windows temp
// folder of the test prefix, so its path is a Windows path ("C:\users\...\Temp\ht-...").
#pragma once

#include <string>
#include <string_view>

namespace ht::test {

// The separator of the build's platform: '\' for Windows, '/' elsewhere.
#ifdef _WIN32
constexpr char kSep = '\\';
#else
constexpr char kSep = '/';
#endif

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + kSep + name; `name` may hold further '/'-separated parts, which are written
  // with kSep.
  std::string join(std::string_view name) const;

 private:
  std::string path_;
};

// Small file helpers over the real file system; they fail the current test on error.
void writeFile(const std::string& path, std::string_view content);
std::string readFile(const std::string& path);
void makeDir(const std::string& path);
bool exists(const std::string& path);
bool isReadOnly(const std::string& path);
void setReadOnly(const std::string& path, bool readOnly);

}  // namespace ht::test
