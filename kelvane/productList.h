// The installed product inventory: which of the maker's products are installed, found through
// the uninstall entries their Inno Setup installers leave under HKEY_LOCAL_MACHINE.
#pragma once

#include <map>
#include <string>

#include "platform/fs.h"
#include "platform/registry.h"
#include "records.h"
#include "resp.h"

namespace ht::kelvane {

// One row of the product table: the two uninstall roots and the product's uninstall key name
// ("{application id}_is1\").
struct Architecture {
  std::string X64;    // the 64-bit view root
  std::string X32;    // the 32-bit view root
  std::string AppId;  // the uninstall key's name followed by a backslash
};

// A row with the two roots and `appId`.
Architecture newArchitecture(std::string appId);

// The product table: product code to row, the nine products, built afresh on every call.
std::map<std::string, Architecture> productTable();

// The version and device id of product `k` with row `v`: the uninstall key is opened (read
// access) under the 64-bit root, and only when that fails under the 32-bit root; its
// "Inno Setup: App Path" and "DisplayVersion" are read as texts and the device record
// lookup gives the device id. An empty DeviceId when the product is not to be listed.
ProductInfo deviceIdAndVersion(platform::Registry& reg, platform::FileSystem& fs, const std::string& k,
                               const Architecture& v);

// GetProductListSuccess "获取产品列表成功" with the list of installed products that have a
// device id, in no fixed order; the list is empty, never absent, when there are none.
Response GetALLProductInfo(platform::Registry& reg, platform::FileSystem& fs);

}  // namespace ht::kelvane
