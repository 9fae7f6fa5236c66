// The signature block that a signed package carries as its ZIP archive comment, and where it
// sits: the package ends with the end-of-central-directory record (22 bytes) whose comment length
// is kBlockSize, followed by the block:
//
//   offset  size  field
//        0     8  tag "HTPKSIG1"
//        8     8  key id: the first 8 bytes of SHA-256 of the key's DER SubjectPublicKeyInfo
//       16     8  release, unsigned, little-endian
//       24    64  ECDSA P-256 signature, r then s, 32 bytes each, big-endian
//
// The signature is over SHA-256 of every byte of the file but the last 64.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"
#include "platform/crypto.h"

namespace ht::updater {

using KeyId = std::array<uint8_t, 8>;

constexpr std::string_view kBlockTag = "HTPKSIG1";
constexpr size_t kBlockSize = 88;
constexpr size_t kEndRecordSize = 22;
// The end record and the block: the bytes at the end of a signed package.
constexpr size_t kSignedTailSize = kEndRecordSize + kBlockSize;
constexpr size_t kSignatureSize = 64;

struct SignatureBlock {
  KeyId keyId{};
  uint64_t release = 0;
  platform::P256Signature signature{};
};

// Whether the tag stands where the block belongs in `tail` (as parseSignatureBlock takes it): the
// package is signed, its block well-formed or not.
bool carriesSignatureTag(std::string_view tail);

// Reads the block from the last kSignedTailSize bytes of a package (`tail`; fewer when the
// package is shorter). Refused as "the package is not signed" when the tag is not where the block
// belongs, "the signature block is malformed" when it is but the end record before it is not one
// whose comment is exactly the block.
Result<SignatureBlock> parseSignatureBlock(std::string_view tail);

// The block's first 24 bytes (tag, key id, release): what a signer appends after an end record
// whose comment length is kBlockSize, before the signature.
std::string blockHead(const KeyId& keyId, uint64_t release);

// Bytes as lowercase hexadecimal digits, two a byte (a key id, a SHA-256).
std::string hexText(std::span<const uint8_t> bytes);

// The key id as 16 lowercase hexadecimal digits.
std::string keyIdText(const KeyId& keyId);

}  // namespace ht::updater
