/*
 * Keeps one login record under a single key of the current user: written as three values, read
 * back all or nothing, and deleted together with its key. The writer folds the result of each step
 * into one flag, while the reader collects its three results and judges them together. The types
 * written here must stay those that readText and readInteger accept, or a stored login can no
 * longer be read.
 */
#include "registry.h"

#include <memory>

#include "platform/clock.h"
#include "reg_value.h"

namespace ht::kelvane {
namespace {

using platform::Hive;
using platform::RegKey;

const char kParentKey[] = "SOFTWARE\\Varnholt\\Dovecrest\\";
const char kCacheKeyName[] = "Login";
// The same key as kParentKey followed by kCacheKeyName, spelled out because reading and deleting
// reach it in one step; the three constants must change together.
const char kCacheKeyPath[] = "SOFTWARE\\Varnholt\\Dovecrest\\Login\\";
const char kSuccessMessage[] = "操作注册表成功";
const char kFailMessage[] = "操作注册表失败";

// The eight bytes of `n`, lowest first, as integerOf expects them: 300 (0x12C) gives 2C 01 and six
// zero bytes.
std::string qwordData(uint64_t n) {
  std::string data(8, '\0');
  for (int i = 0; i < 8; ++i) data[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
  return data;
}

// Sets one value when the key is there; false when that is impossible.
bool setIn(platform::Registry& reg, RegKey* key, const char* name, uint32_t type, const std::string& data) {
  return key != nullptr && reg.setValue(*key, name, type, data).isOk();
}

}  // namespace

Response WriteRegistry(platform::Registry& reg, const std::string& phoneNum, const std::string& userId) {
  bool ok = true;
  std::unique_ptr<RegKey> parent;
  if (auto created = reg.createKey(Hive::CurrentUser, kParentKey, platform::regaccess::AllAccess)) {
    parent = std::move(created.value());
  } else {
    ok = false;
  }
  std::unique_ptr<RegKey> cache;
  if (parent) {
    if (auto created = reg.createKey(*parent, kCacheKeyName, platform::regaccess::AllAccess)) {
      cache = std::move(created.value());
    }
  }
  ok = ok && cache != nullptr;
  // The call stands before `&& ok` so that it runs even after an earlier failure; the other order
  // would short-circuit and skip the write. A null `cache` makes setIn return false.
  ok = setIn(reg, cache.get(), "PhoneNum", platform::regtype::Sz, regSzData(phoneNum)) && ok;
  ok = setIn(reg, cache.get(), "UserId", platform::regtype::Sz, regSzData(userId)) && ok;
  const auto now = static_cast<uint64_t>(platform::nowUnixSeconds());
  ok = setIn(reg, cache.get(), "LastLogin", platform::regtype::Qword, qwordData(now)) && ok;

  Response answer = ok ? newResponse(OperateRegeditSuccess, kSuccessMessage)
                       : newResponse(OperateRegeditFail, kFailMessage);
  if (cache) cache->close();
  if (parent) parent->close();
  return answer;
}

Response ReadRegistry(platform::Registry& reg) {
  auto key = reg.openKey(Hive::CurrentUser, kCacheKeyPath, platform::regaccess::AllAccess);
  if (!key) return newResponse(OperateRegeditFail, kFailMessage);
  auto phone = readText(reg, **key, "PhoneNum");
  auto user = readText(reg, **key, "UserId");
  auto login = readInteger(reg, **key, "LastLogin");
  (*key)->close();
  // Tested only after the close, so a missing value doesn't leave the key open.
  if (!phone || !user || !login) return newResponse(OperateRegeditFail, kFailMessage);
  Response answer = newResponse(OperateRegeditSuccess, kSuccessMessage);
  answer.Data = LoginCache{*user, *phone, *login};
  return answer;
}

Response DeleteRegistry(platform::Registry& reg) {
  if (!reg.deleteKey(Hive::CurrentUser, kCacheKeyPath)) return newResponse(OperateRegeditFail, kFailMessage);
  return newResponse(OperateRegeditSuccess, kSuccessMessage);
}

}  // namespace ht::kelvane
