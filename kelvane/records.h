// The data records of the query tool's answers.
#pragma once

#include <cstdint>
#include <string>

namespace ht::kelvane {

// The data of a successful "readReg".
struct LoginCache {
  std::string UserId;    // "user"
  std::string PhoneNum;  // "phone"
  uint64_t LastLogin = 0;  // "login"
};

// One installed product of "productInfo".
struct ProductInfo {
  std::string DeviceId;  // "deviceId"
  std::string Version;   // "version"
};

}  // namespace ht::kelvane
