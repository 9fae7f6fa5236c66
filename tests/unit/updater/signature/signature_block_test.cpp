// Where the block sits and what its bytes mean.
#include "signature_block.h"

#include <gtest/gtest.h>

#include <string>

namespace ht::updater {
namespace {

// Builds the 22 bytes of a zip end record: 4 of signature, 16 zeros, then the comment length, low
// byte first. For 88 the last two bytes are 0x58 and 0x00.
std::string endRecord(uint16_t commentLength) {
  std::string r("PK\x05\x06", 4);
  r.append(16, '\0');
  r.push_back(static_cast<char>(commentLength & 0xff));
  r.push_back(static_cast<char>(commentLength >> 8));
  return r;
}

TEST(SignatureBlock, ReadsTheFieldsAfterTheEndRecord) {
  const KeyId id{1, 2, 3, 4, 5, 6, 7, 0xfe};
  std::string tail = endRecord(88) + blockHead(id, 0x0102030405060708u);
  // Each signature byte equals its index, so checking bytes 0 and 63 shows a shift at either end.
  for (int i = 0; i < 64; ++i) tail.push_back(static_cast<char>(i));
  ASSERT_EQ(tail.size(), kSignedTailSize);
  EXPECT_EQ(tail.substr(22, 8), "HTPKSIG1");
  EXPECT_EQ(tail.substr(38, 8), std::string("\x08\x07\x06\x05\x04\x03\x02\x01", 8));  // little-endian
  // Bytes in front of the tail must not matter, as the block is located from the end.
  auto block = parseSignatureBlock("zip data before" + tail);
  ASSERT_TRUE(block.isOk()) << block.error().text();
  EXPECT_EQ(block->keyId, id);
  EXPECT_EQ(block->release, 0x0102030405060708u);
  EXPECT_EQ(block->signature[0], 0);
  EXPECT_EQ(block->signature[63], 63);
  // Two hex digits per byte: 1 keeps its leading zero, and 0xfe must not be sign-extended.
  EXPECT_EQ(keyIdText(id), "01020304050607fe");
}

TEST(SignatureBlock, TellsUnsignedFromMalformed) {
  // A complete, well-formed block, so each case below has one thing wrong. The tag decides first:
  // without it the package is unsigned, with it a bad end record is malformed. A tail one byte
  // short counts as unsigned although its tag is there.
  const std::string rest = blockHead({}, 1) + std::string(64, 's');
  const struct {
    const char* name;
    std::string tail;
    const char* expected;
  } cases[] = {
      {"no comment", std::string(100, 'z') + endRecord(0), "the package is not signed"},
      {"too short", endRecord(88).substr(1) + rest, "the package is not signed"},
      {"other tag", endRecord(88) + "HTPKSIG2" + rest.substr(8), "the package is not signed"},
      {"comment length 87", endRecord(87) + rest, "the signature block is malformed"},
      {"comment length 89", endRecord(89) + rest, "the signature block is malformed"},
      {"no end record", "PK\x05\x07" + endRecord(88).substr(4) + rest, "the signature block is malformed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto block = parseSignatureBlock(c.tail);
    ASSERT_FALSE(block.isOk());
    EXPECT_EQ(block.error().text(), c.expected);
  }
}

}  // namespace
}  // namespace ht::updater
