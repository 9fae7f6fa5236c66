/*
 * Reads and builds the signature block: parsing tests the tag, then the end record, before copying
 * fields, and blockHead writes the same layout up to the signature. No signature is verified here.
 */
#include "signature_block.h"

#include <algorithm>

namespace ht::updater {
namespace {

uint32_t le32(std::string_view b, size_t at) {
  uint32_t v = 0;
  // The inner cast stops a byte of 0x80 or more from sign-extending over the higher bytes.
  for (size_t i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<uint8_t>(b[at + i])) << (8 * i);
  return v;
}

uint16_t le16(std::string_view b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | (static_cast<uint8_t>(b[at + 1]) << 8));
}

constexpr uint32_t kEndRecordSignature = 0x06054b50;  // "PK\5\6"
constexpr size_t kCommentLengthAt = 20;

}  // namespace

bool carriesSignatureTag(std::string_view tail) {
  // The size test comes first, since the subtraction would wrap on a shorter tail.
  return tail.size() >= kSignedTailSize && tail.substr(tail.size() - kBlockSize, kBlockTag.size()) == kBlockTag;
}

Result<SignatureBlock> parseSignatureBlock(std::string_view tail) {
  if (!carriesSignatureTag(tail)) return Error("the package is not signed");
  // Offsets now count from the end record: its comment length at 20, the block at 22.
  tail = tail.substr(tail.size() - kSignedTailSize);
  if (le32(tail, 0) != kEndRecordSignature || le16(tail, kCommentLengthAt) != kBlockSize) {
    return Error("the signature block is malformed");
  }
  const std::string_view block = tail.substr(kEndRecordSize);
  SignatureBlock parsed;
  std::copy_n(block.begin() + 8, 8, parsed.keyId.begin());
  for (size_t i = 0; i < 8; ++i)
    parsed.release |= static_cast<uint64_t>(static_cast<uint8_t>(block[16 + i])) << (8 * i);
  std::copy_n(block.begin() + 24, kSignatureSize, parsed.signature.begin());
  return parsed;
}

std::string blockHead(const KeyId& keyId, uint64_t release) {
  std::string head(kBlockTag);
  head.append(keyId.begin(), keyId.end());
  // Lowest byte first, as parseSignatureBlock reads it: release 258 becomes 02 01, then six zero
  // bytes.
  for (size_t i = 0; i < 8; ++i) head.push_back(static_cast<char>((release >> (8 * i)) & 0xff));
  return head;
}

std::string hexText(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (uint8_t b : bytes) {
    text.push_back(kDigits[b >> 4]);
    text.push_back(kDigits[b & 15]);
  }
  return text;
}

std::string keyIdText(const KeyId& keyId) {
  return hexText(keyId);
}

}  // namespace ht::updater
