/*
 * Checks that malformed input turns into U+FFFD in both directions between UTF-8 and UTF-16.
 */
#include "common/utf.h"

#include <gtest/gtest.h>

namespace ht {
namespace {

TEST(Utf, InvalidBytesBecomeReplacementInUtf16) {
  // The literal is split because the hex escape would otherwise take the b as another digit.
  EXPECT_EQ(utf8ToUtf16("a\xff" "b"), u"a\uFFFDb");
  EXPECT_EQ(utf8ToUtf16("\xF0\x9F\x98\x80"), u"\U0001F600");
  EXPECT_EQ(utf8ToUtf16("\xED\xA0\x80"), u"\uFFFD\uFFFD\uFFFD");  // encoded surrogate
}

TEST(Utf, UnpairedSurrogatesBecomeReplacementInUtf8) {
  EXPECT_EQ(utf16ToUtf8(u"x\xD800y"), "x\xEF\xBF\xBDy");
  EXPECT_EQ(utf16ToUtf8(std::u16string(1, char16_t(0xDC00))), "\xEF\xBF\xBD");
  EXPECT_EQ(utf16ToUtf8(u"\U0001F600"), "\xF0\x9F\x98\x80");
}

}  // namespace
}  // namespace ht
