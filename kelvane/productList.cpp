/*
 * Walks a fixed table of product codes, looks each one up among the registry's uninstall entries
 * and collects those with a device id into one answer. A table row supplies the key paths, the
 * opened key supplies the folder and the version, and the folder leads to the device record,
 * searched by the same product code. A failure on the way drops that product from the list and
 * leaves the answer a success.
 */
#include "productList.h"

#include <vector>

#include "device_record.h"
#include "reg_value.h"

namespace ht::kelvane {
namespace {

// Both roots end in a backslash because the key path is made by plain concatenation: root, then
// AppId.
const char kX64Root[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
const char kX32Root[] = "SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
constexpr size_t kListRoom = 40;

}  // namespace

Architecture newArchitecture(std::string appId) {
  return Architecture{kX64Root, kX32Root, std::move(appId)};
}

std::map<std::string, Architecture> productTable() {
  std::map<std::string, Architecture> product;
  // The code is also the section name sought in the device record, so respelling it here, letter
  // case aside, loses the device id.
  product.emplace("RT410", newArchitecture("{7D21A0C4-3B8E-4F19-9A62-5E0C1B7F2D83}_is1\\"));
  product.emplace("RT420", newArchitecture("{A4C3E912-6D07-4B5A-8E31-0F9B2C6D7E14}_is1\\"));
  product.emplace("RT430", newArchitecture("{2E9F4B61-C8A3-4D72-B105-93E6A7F0C258}_is1\\"));
  product.emplace("RT440", newArchitecture("{C61B08D5-9E2F-47A3-8C64-1D5A0B3E9F72}_is1\\"));
  product.emplace("RT450", newArchitecture("{5B7A3E20-1F6C-4E89-A0D7-C24F8B61E3A9}_is1\\"));
  product.emplace("RT460", newArchitecture("{E08D6C3F-2A91-4B57-9F1E-7C3A5D0B8246}_is1\\"));
  product.emplace("RT470", newArchitecture("{93F2B7A0-4C15-4D8E-B6A2-0E8F1C5D7B31}_is1\\"));
  product.emplace("RTSky", newArchitecture("{1C5E9D72-B03A-4F68-8D14-6A2E7F9C0B53}_is1\\"));
  product.emplace("RTBase", newArchitecture("{F7A41E06-5D2B-4C93-A8E5-3B0D9C6F1A27}_is1\\"));
  return product;
}

ProductInfo deviceIdAndVersion(platform::Registry& reg, platform::FileSystem& fs, const std::string& k,
                               const Architecture& v) {
  // Read access only: full access to HKEY_LOCAL_MACHINE is refused to ordinary users, which
  // would hide every installed product from them.
  auto key = reg.openKey(platform::Hive::LocalMachine, v.X64 + v.AppId, platform::regaccess::Read);
  if (!key) key = reg.openKey(platform::Hive::LocalMachine, v.X32 + v.AppId, platform::regaccess::Read);
  if (!key) return {};
  ProductInfo info;
  auto folder = readText(reg, **key, "Inno Setup: App Path");
  // Both texts are needed: if either is missing, `info` keeps its empty DeviceId and the caller
  // leaves the product out.
  if (folder) {
    auto version = readText(reg, **key, "DisplayVersion");
    if (version) info = ProductInfo{lookupDeviceId(fs, k, *folder), *version};
  }
  (*key)->close();
  return info;
}

Response GetALLProductInfo(platform::Registry& reg, platform::FileSystem& fs) {
  const auto product = productTable();
  std::vector<ProductInfo> list;
  list.reserve(kListRoom);
  for (const auto& [code, row] : product) {
    ProductInfo info = deviceIdAndVersion(reg, fs, code, row);
    if (!info.DeviceId.empty()) list.push_back(std::move(info));
  }
  Response answer = newResponse(GetProductListSuccess, "获取产品列表成功");
  // Assigned even when the list is empty, so the JSON shows [] and not null.
  answer.Data = std::move(list);
  return answer;
}

}  // namespace ht::kelvane
