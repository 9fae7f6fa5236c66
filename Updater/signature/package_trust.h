// Which packages the updater installs: the trusted keys and the lowest release it accepts when
// no release was recorded yet. No keys: every package, signed or not, as the updater always did.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "platform/crypto.h"
#include "signature_block.h"

namespace ht::updater {

struct TrustedKey {
  KeyId id{};
  platform::P256PublicKey key;
};

struct PackageTrust {
  std::vector<TrustedKey> keys;
  uint64_t minRelease = 0;
  bool checksSignatures() const { return !keys.empty(); }
};

// The trust of PEM public keys (see package_key.h). Refused when a key can't be read:
// "trusted key <n>: <reason>", counting from 1.
Result<PackageTrust> trustFromPems(const std::vector<std::string_view>& pems, uint64_t minRelease);

// The keys and the minimum built into the program (HT_PACKAGE_KEYS and HT_MIN_RELEASE when it
// was configured), made once. Defined by the source that CMake generates for the program.
struct BuiltInKeys {
  std::vector<std::string_view> pems;
  uint64_t minRelease = 0;
};
BuiltInKeys builtInKeys();

}  // namespace ht::updater
