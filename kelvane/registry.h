// The login cache: the last login of the current user, kept under
// HKEY_CURRENT_USER\SOFTWARE\Varnholt\Dovecrest\Login in the values "PhoneNum", "UserId"
// (REG_SZ) and "LastLogin" (REG_QWORD, seconds since 1970 UTC).
#pragma once

#include <string>

#include "platform/registry.h"
#include "resp.h"

namespace ht::kelvane {

// Stores the login: creates the parent and cache keys (full access) and sets the three values,
// LastLogin being now. Every step is attempted even after a failure; any failure answers
// OperateRegeditFail "操作注册表失败", otherwise OperateRegeditSuccess "操作注册表成功". No data.
Response WriteRegistry(platform::Registry& reg, const std::string& phoneNum, const std::string& userId);

// Reports the stored login as a LoginCache. OperateRegeditFail "操作注册表失败" without data when
// the cache key can't be opened or any of the three values is missing or unreadable.
Response ReadRegistry(platform::Registry& reg);

// Removes the cache key with its values. OperateRegeditFail "操作注册表失败" when it is missing,
// has a sub-key or may not be deleted. No data either way.
Response DeleteRegistry(platform::Registry& reg);

}  // namespace ht::kelvane
