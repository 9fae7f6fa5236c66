// A file system for unit tests that only reads: files are bytes in memory by path, a path can
// be made unreadable, and every path asked for is recorded. Everything else fails.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/fs.h"

namespace ht::test {

class ReadOnlyMemoryFs : public platform::FileSystem {
 public:
  std::map<std::string, std::string> files;
  std::set<std::string> unreadable;                          // opens, but every read fails
  std::vector<std::string> opened;                           // paths given to openRead, in order
  platform::PathRules rules = platform::PathRules::Windows;  // of the paths above

  platform::PathRules pathRules() const override { return rules; }
  Result<platform::FileInfo> stat(const std::string& path) override;
  Result<std::vector<platform::DirEntry>> readDir(const std::string& path) override;
  Status mkdir(const std::string& path, uint32_t perm) override;
  Status removeFile(const std::string& path) override;
  Status removeDir(const std::string& path) override;
  Result<std::unique_ptr<platform::File>> openRead(const std::string& path) override;
  Result<std::unique_ptr<platform::File>> openWrite(const std::string& path, uint32_t perm) override;
  Result<std::unique_ptr<platform::File>> openAppend(const std::string& path) override;
  Status chmod(const std::string& path, uint32_t mode) override;
  Result<bool> sameFile(const std::string& a, const std::string& b) override;
  Status link(const std::string& existing, const std::string& newName) override;
};

}  // namespace ht::test
