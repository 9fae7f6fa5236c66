/*
 * Turns PEM texts into trusted keys, each stored with the id computed from it; the first failure
 * ends the whole call, so no partial trust is returned.
 */
#include "package_trust.h"

#include <string>

#include "package_key.h"

namespace ht::updater {

Result<PackageTrust> trustFromPems(const std::vector<std::string_view>& pems, uint64_t minRelease) {
  PackageTrust trust;
  trust.minRelease = minRelease;
  // With no PEMs the loop is skipped and checksSignatures() is false.
  for (size_t i = 0; i < pems.size(); ++i) {
    auto key = publicKeyFromPem(pems[i]);
    if (!key) return Error("trusted key " + std::to_string(i + 1) + ": " + key.error().text());
    auto id = keyIdOf(*key);
    if (!id) return Error("trusted key " + std::to_string(i + 1) + ": " + id.error().text());
    trust.keys.push_back({*id, *key});
  }
  return trust;
}

}  // namespace ht::updater
