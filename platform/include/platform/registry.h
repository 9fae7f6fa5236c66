// The registry: the six operations the query tool needs, over the Windows registry
// (wide-character API) or the POSIX stand-in (a folder tree, see platform/posix/registry.cpp
// and docs/kelvane.md).
//
// Key paths are UTF-8 with '\' between key names; a trailing '\' names the same key, a
// leading '\' is refused. Key and value names compare
// case-insensitively and keep the case they were created with. Every failure is an Error
// "<op> <HIVE>\<path>: <reason>" (ops regcreate, regopen, regset, regquery, regdelete) with
// the kind NotFound for a missing key or value and AccessDenied for a refusal.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/result.h"

namespace ht::platform {

enum class Hive { CurrentUser, LocalMachine };

namespace regtype {
constexpr uint32_t Sz = 1;
constexpr uint32_t ExpandSz = 2;
constexpr uint32_t Binary = 3;
constexpr uint32_t Dword = 4;
constexpr uint32_t Qword = 11;
}  // namespace regtype

namespace regaccess {
constexpr uint32_t QueryValue = 0x0001;  // KEY_QUERY_VALUE
constexpr uint32_t SetValue = 0x0002;    // KEY_SET_VALUE
constexpr uint32_t AllAccess = 0xF003F;  // KEY_ALL_ACCESS
constexpr uint32_t Read = 0x20019;       // KEY_READ
}  // namespace regaccess

struct RegValue {
  uint32_t type = 0;
  std::string data;  // the data bytes exactly as stored
};

// An open key. Owning: the destructor closes it unless close() was called.
class RegKey {
 public:
  virtual ~RegKey() = default;
  virtual void close() = 0;  // a failure to close is ignored; safe to call twice
};

class Registry {
 public:
  virtual ~Registry() = default;
  // Creates (non-volatile, no class, default security) or opens `subPath` below the hive or
  // key, with every missing key on the way. An empty `subPath` opens the hive or key itself.
  virtual Result<std::unique_ptr<RegKey>> createKey(Hive hive, const std::string& subPath, uint32_t access) = 0;
  virtual Result<std::unique_ptr<RegKey>> createKey(RegKey& parent, const std::string& subPath, uint32_t access) = 0;
  // Opens an existing key; fails when it is missing (NotFound) or the access is refused.
  virtual Result<std::unique_ptr<RegKey>> openKey(Hive hive, const std::string& subPath, uint32_t access) = 0;
  // Creates or replaces a value (the empty name is the key's default value) with exactly
  // these bytes, also for a text type whose data lacks its closing NUL. Needs a key opened
  // with regaccess::SetValue.
  virtual Status setValue(RegKey& key, const std::string& name, uint32_t type, const std::string& data) = 0;
  // The type and the data bytes, whatever their length; fails when the value is missing
  // (NotFound). Needs a key opened with regaccess::QueryValue.
  virtual Result<RegValue> queryValue(RegKey& key, const std::string& name) = 0;
  // Removes the key with its values; fails when missing (NotFound), when it has sub-keys
  // (AccessDenied, as the registry answers), or when refused.
  virtual Status deleteKey(Hive hive, const std::string& subPath) = 0;
};

// The machine's registry (the stand-in under ${XDG_CONFIG_HOME:-$HOME/.config}/winreg/ on
// POSIX, whose root is looked up again on every operation).
Registry& realRegistry();

}  // namespace ht::platform
