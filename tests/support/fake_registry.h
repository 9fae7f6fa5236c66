// An in-memory registry for unit tests of the query tool: keys and values as the registry
// holds them, a log of every operation, and failures injected by key path or value name.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/registry.h"

namespace ht::test {

class FakeRegistry : public platform::Registry {
 public:
  // Paths are hive-relative ("SOFTWARE\\x"); case and trailing backslashes do not matter.
  void seedKey(platform::Hive hive, const std::string& path);
  void seedValue(platform::Hive hive, const std::string& path, const std::string& name, uint32_t type,
                 const std::string& data);
  bool hasKey(platform::Hive hive, const std::string& path) const;
  std::optional<platform::RegValue> value(platform::Hive hive, const std::string& path, const std::string& name) const;

  // Creating the key at this path fails (the hive-relative path, as for seedKey).
  std::set<std::string> failCreateAt;
  // Setting a value of this name fails.
  std::set<std::string> failSetOf;
  // Opens under HKEY_LOCAL_MACHINE that ask for more than this are refused, as for a user
  // without administrator rights.
  uint32_t localMachineAccessLimit = 0xFFFFFFFFu;

  // One line per operation: "create HKCU\\path 0xf003f", "open HKLM\\path 0x20019",
  // "set HKCU\\path name", "query HKLM\\path name", "delete HKCU\\path", "close HKCU\\path".
  // Paths as the caller spelled them, trailing backslashes cut.
  std::vector<std::string> log;
  // The number of keys open now.
  int openKeys = 0;

  Result<std::unique_ptr<platform::RegKey>> createKey(platform::Hive hive, const std::string& subPath,
                                                      uint32_t access) override;
  Result<std::unique_ptr<platform::RegKey>> createKey(platform::RegKey& parent, const std::string& subPath,
                                                      uint32_t access) override;
  Result<std::unique_ptr<platform::RegKey>> openKey(platform::Hive hive, const std::string& subPath,
                                                    uint32_t access) override;
  Status setValue(platform::RegKey& key, const std::string& name, uint32_t type, const std::string& data) override;
  Result<platform::RegValue> queryValue(platform::RegKey& key, const std::string& name) override;
  Status deleteKey(platform::Hive hive, const std::string& subPath) override;

 private:
  struct Key {
    std::map<std::string, platform::RegValue> values;  // by folded name
  };
  friend class FakeKey;

  Result<std::unique_ptr<platform::RegKey>> create(const std::string& display, uint32_t access);

  std::map<std::string, Key> keys_;  // by folded full path ("HKCU\\SOFTWARE\\X")
};

}  // namespace ht::test
