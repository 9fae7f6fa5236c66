/*
 * Pins the exact JSON text that toString makes from a Response, along with the result codes and
 * the state of a new Response. The cases build a response with newResponse or by default, assign
 * Data where a payload is wanted, and compare the whole string, so field order, spacing and
 * escaping are all fixed. The string rules are tested through the message; the payload tests
 * repeat a few escapes to show that nested strings follow them too.
 */
#include "resp.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace ht::kelvane {
namespace {

TEST(NewResponse, HasTheCodeAndMessageAndNoData) {
  const Response r = newResponse(OperateRegeditFail, "操作注册表失败");
  EXPECT_EQ(r.Result, 1);
  EXPECT_EQ(r.message, "操作注册表失败");
  // A new response holds the monostate alternative, which toString writes as null; a caller that
  // has data assigns Data afterwards.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(r.Data));
}

TEST(ResultCodes, HaveTheirValues) {
  EXPECT_EQ(OperateRegeditSuccess, 0);
  EXPECT_EQ(OperateRegeditFail, 1);
  EXPECT_EQ(GetProductListSuccess, 0);
}

TEST(ToString, ZeroResponseIsThe33Bytes) {
  const std::string text = toString(Response{});
  EXPECT_EQ(text, R"({"result":0,"data":null,"msg":""})");
  EXPECT_EQ(text.size(), 33u);
}

struct ResultCase {
  const char* name;
  int64_t result;
  std::string json;
};

TEST(ToString, ResultIsADecimalNumber) {
  // Both ends of int64_t are covered because the smallest value has no positive counterpart: code
  // that negates it before printing would overflow.
  const ResultCase cases[] = {
      {"one", 1, R"({"result":1,"data":null,"msg":""})"},
      {"negative", -3, R"({"result":-3,"data":null,"msg":""})"},
      {"largest", std::numeric_limits<int64_t>::max(), R"({"result":9223372036854775807,"data":null,"msg":""})"},
      {"smallest", std::numeric_limits<int64_t>::min(), R"({"result":-9223372036854775808,"data":null,"msg":""})"},
  };
  for (const ResultCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(toString(newResponse(c.result, "")), c.json);
  }
}

struct StringCase {
  const char* name;
  std::string text;
  std::string json;  // the JSON string, quotes included
};

// Every escape rule, through the message.
TEST(ToString, StringsFollowTheEscapeRules) {
  const StringCase cases[] = {
      {"empty", "", R"("")"},
      {"Chinese stays raw UTF-8", "操作注册表成功", "\"操作注册表成功\""},
      {"plain ASCII", "abc 123 !#$%'()*+,-./:;=?@[]^_`{|}~", R"("abc 123 !#$%'()*+,-./:;=?@[]^_`{|}~")"},
      {"double quote", "a\"b", R"("a\"b")"},
      {"backslash", "C:\\x", R"("C:\\x")"},
      {"slash stays", "a/b", R"("a/b")"},
      {"line feed, carriage return, tab", "\n\r\t", R"("\n\r\t")"},
      {"NUL", std::string("\0", 1), R"("\u0000")"},
      {"backspace", "\b", R"("\u0008")"},
      {"form feed", "\f", R"("\u000c")"},
      {"vertical tab", "\v", R"("\u000b")"},
      {"escape, lower-case hex", "\x1b", R"("\u001b")"},
      {"unit separator", "\x1f", R"("\u001f")"},
      {"DEL stays raw", "\x7f", "\"\x7f\""},
      {"less than", "<", R"("\u003c")"},
      {"greater than", ">", R"("\u003e")"},
      {"ampersand", "&", R"("\u0026")"},
      {"markup", "<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"line separator", "\xE2\x80\xA8", R"("\u2028")"},
      {"paragraph separator", "\xE2\x80\xA9", R"("\u2029")"},
      {"C1 control stays raw", "\xC2\x85", "\"\xC2\x85\""},
      {"no-break space stays raw", "\xC2\xA0", "\"\xC2\xA0\""},
      {"byte order mark stays raw", "\xEF\xBB\xBF", "\"\xEF\xBB\xBF\""},
      {"real replacement character stays raw", "\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},
      {"character above U+FFFF stays raw", "\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
      {"invalid byte", "a\xff" "b", R"("a\ufffdb")"},
      {"lone continuation byte", "\x80", R"("\ufffd")"},
      {"truncated sequence: one per byte", "\xE6\x93", R"("\ufffd\ufffd")"},
      {"truncated sequence before ASCII", "\xE6\x93<", R"("\ufffd\ufffd\u003c")"},
      {"overlong", "\xC0\xBC", R"("\ufffd\ufffd")"},
      {"encoded surrogate", "\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
  };
  for (const StringCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(toString(newResponse(0, c.text)), R"({"result":0,"data":null,"msg":)" + c.json + "}");
  }
}

TEST(ToString, LoginCacheIsAnObjectInFieldOrder) {
  Response r = newResponse(OperateRegeditSuccess, "操作注册表成功");
  r.Data = LoginCache{"u<1>", "138&0", 1710741909};
  EXPECT_EQ(toString(r),
            R"({"result":0,"data":{"user":"u\u003c1\u003e","phone":"138\u00260","login":1710741909},)"
            R"("msg":"操作注册表成功"})");
}

TEST(ToString, LoginCacheLastLoginIsUnsigned) {
  Response r;
  // 2^64 - 1 would print as -1 if the value went through a signed type, as Result does.
  r.Data = LoginCache{"", "", std::numeric_limits<uint64_t>::max()};
  EXPECT_EQ(toString(r), R"({"result":0,"data":{"user":"","phone":"","login":18446744073709551615},"msg":""})");
}

TEST(ToString, ProductListIsAnArrayInListOrder) {
  Response r = newResponse(GetProductListSuccess, "获取产品列表成功");
  r.Data = std::vector<ProductInfo>{{"dev-2", "2.0.1"}, {"设备\n1", "1.0"}};
  EXPECT_EQ(toString(r),
            R"({"result":0,"data":[{"deviceId":"dev-2","version":"2.0.1"},{"deviceId":"设备\n1","version":"1.0"}],)"
            R"("msg":"获取产品列表成功"})");
}

TEST(ToString, EmptyProductListIsAnEmptyArray) {
  Response r = newResponse(GetProductListSuccess, "获取产品列表成功");
  // An empty vector is not the same as no data: it selects the list alternative and gives [],
  // where monostate gives null.
  r.Data = std::vector<ProductInfo>{};
  EXPECT_EQ(toString(r), R"({"result":0,"data":[],"msg":"获取产品列表成功"})");
}

}  // namespace
}  // namespace ht::kelvane
