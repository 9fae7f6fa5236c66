/*
 * Checks the login cache kept under the current user's hive, together with the helpers that turn
 * registry data into text and numbers. The first three tests feed regSzData, textOf and integerOf
 * raw bytes, with no registry behind them. The others write, read and delete the cache through a
 * FakeRegistry that can be told to fail and that logs each step. Comparing the whole log pins down
 * the order of calls: keys are closed in the reverse of the order they were created in, and one
 * failed value does not stop the remaining steps.
 */
#include "registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fake_registry.h"
#include "platform/clock.h"
#include "reg_value.h"

namespace ht::kelvane {
namespace {

using platform::Hive;
using platform::RegValue;
namespace regtype = platform::regtype;
using test::FakeRegistry;

// The path has no hive in front: the hive is a separate argument to the fake, and its log adds the
// HKCU prefix.
const char kCache[] = "SOFTWARE\\Varnholt\\Dovecrest\\Login";
const char kOk[] = "操作注册表成功";
const char kFail[] = "操作注册表失败";

// Adds neither a byte-order mark nor a closing NUL unit. The tests append the two zero bytes
// themselves, so that data with and without them can be built.
std::string le16(std::u16string_view units) {
  std::string out;
  for (char16_t u : units) {
    out += static_cast<char>(u & 0xFF);
    out += static_cast<char>(u >> 8);
  }
  return out;
}

// Lowest byte first: 1 becomes 01 followed by seven zero bytes, the layout of a REG_QWORD.
std::string le64(uint64_t n) {
  std::string out;
  for (int i = 0; i < 8; ++i) out += static_cast<char>((n >> (8 * i)) & 0xFF);
  return out;
}

// Leaves Data to the caller, since a successful read fills it and the other operations leave it
// empty.
void expectAnswer(const Response& r, int64_t result, const std::string& message) {
  EXPECT_EQ(r.Result, result);
  EXPECT_EQ(r.message, message);
}

// Data with zero bytes inside is built with an explicit length, as a plain literal would end at
// the first one. 中 is U+4E2D and so gives 2D 4E; U+1F600 becomes the units D83D and DE00, stored
// as 3D D8 00 DE.
TEST(RegSzData, IsUtf16LittleEndianWithOneNulUnit) {
  struct Case {
    const char* name;
    std::string text;
    std::string data;
  } cases[] = {
      {"empty text is the NUL unit alone", "", std::string("\0\0", 2)},
      {"ascii", "ab", std::string("a\0b\0\0\0", 6)},
      {"chinese", "中", std::string("\x2D\x4E\0\0", 4)},
      {"above U+FFFF takes a surrogate pair", "\xF0\x9F\x98\x80", std::string("\x3D\xD8\x00\xDE\0\0", 6)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(regSzData(c.text), c.data);
  }
}

// Registry text may come from any program, so the reading is lenient about form and strict about
// type. A missing NUL or an odd last byte is tolerated, and half a surrogate pair becomes U+FFFD,
// which is EF BF BD in UTF-8. Only REG_SZ and REG_EXPAND_SZ count as text. The split literal
// before "b" is needed because b is a hex digit and would be taken into the escape.
TEST(TextOf, FollowsTheTextReadingRules) {
  struct Case {
    const char* name;
    uint32_t type;
    std::string data;
    bool ok;
    std::string text;
  } cases[] = {
      {"REG_SZ with its NUL", regtype::Sz, le16(u"abc") + std::string(2, '\0'), true, "abc"},
      {"zero bytes are the empty text", regtype::Sz, "", true, ""},
      {"no NUL: up to the end", regtype::Sz, le16(u"ab"), true, "ab"},
      {"cut at the first NUL unit", regtype::Sz, le16(u"a") + std::string(2, '\0') + le16(u"b"), true, "a"},
      {"odd last byte ignored", regtype::Sz, le16(u"a") + "b", true, "a"},
      {"REG_EXPAND_SZ unexpanded", regtype::ExpandSz, le16(u"%USERNAME%\\x"), true, "%USERNAME%\\x"},
      {"surrogate pair", regtype::Sz, le16(u"\U0001F600"), true, "\xF0\x9F\x98\x80"},
      {"unpaired high surrogate", regtype::Sz, le16(u"a") + std::string("\x00\xD8", 2) + le16(u"b"), true,
       "a\xEF\xBF\xBD" "b"},
      {"unpaired low surrogate at the end", regtype::Sz, std::string("\x00\xDC", 2), true, "\xEF\xBF\xBD"},
      {"REG_BINARY refused", regtype::Binary, le16(u"abc"), false, ""},
      {"REG_DWORD refused", regtype::Dword, std::string(4, '\0'), false, ""},
      {"REG_MULTI_SZ refused", 7, le16(u"a") + std::string(4, '\0'), false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto text = textOf(RegValue{c.type, c.data});
    // This has to be an ASSERT: a wrong outcome ends the test before the result is dereferenced
    // below.
    ASSERT_EQ(text.isOk(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*text, c.text);
    }
  }
}

// Type and length must agree: eight bytes under REG_DWORD are refused although they would make a
// good REG_QWORD. Bytes are read lowest first, so 01 02 03 04 is 0x04030201, and four FF bytes
// widen to 4294967295 and not to a number with the upper half set.
TEST(IntegerOf, AcceptsDwordOfFourAndQwordOfEightBytes) {
  struct Case {
    const char* name;
    uint32_t type;
    std::string data;
    bool ok;
    uint64_t value;
  } cases[] = {
      {"REG_QWORD", regtype::Qword, le64(1700000000), true, 1700000000},
      {"REG_QWORD top bit", regtype::Qword, le64(0x8000000000000001ull), true, 0x8000000000000001ull},
      {"REG_DWORD widened without sign", regtype::Dword, "\xFF\xFF\xFF\xFF", true, 0xFFFFFFFFull},
      {"REG_DWORD little-endian", regtype::Dword, std::string("\x01\x02\x03\x04", 4), true, 0x04030201},
      {"REG_QWORD of 4 bytes", regtype::Qword, std::string(4, '\0'), false, 0},
      {"REG_QWORD of 9 bytes", regtype::Qword, std::string(9, '\0'), false, 0},
      {"REG_DWORD of 8 bytes", regtype::Dword, std::string(8, '\0'), false, 0},
      {"REG_DWORD of 0 bytes", regtype::Dword, "", false, 0},
      {"REG_SZ", regtype::Sz, le16(u"12") + std::string(2, '\0'), false, 0},
      {"REG_BINARY of 8 bytes", regtype::Binary, le64(5), false, 0},
      {"REG_DWORD_BIG_ENDIAN", 5, std::string(4, '\0'), false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto n = integerOf(RegValue{c.type, c.data});
    // The outcome is settled first, because the value column holds just a filler 0 for the refused
    // cases.
    ASSERT_EQ(n.isOk(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*n, c.value);
    }
  }
}

class LoginCacheTest : public ::testing::Test {
 protected:
  // Writes the three values straight into the fake with types and bytes of the caller's choice,
  // which WriteRegistry itself would not produce.
  void seedCache(uint32_t phoneType, const std::string& phone, uint32_t userType, const std::string& user,
                 uint32_t loginType, const std::string& login) {
    reg.seedValue(Hive::CurrentUser, kCache, "PhoneNum", phoneType, phone);
    reg.seedValue(Hive::CurrentUser, kCache, "UserId", userType, user);
    reg.seedValue(Hive::CurrentUser, kCache, "LastLogin", loginType, login);
  }

  FakeRegistry reg;
};

TEST_F(LoginCacheTest, WriteSetsTheThreeValuesAndClosesTheCacheKeyBeforeTheParent) {
  // The time is taken before and after the write, so the stored second must lie between the two.
  // The test then holds even if the clock ticks over in the middle.
  const int64_t before = platform::nowUnixSeconds();
  Response r = WriteRegistry(reg, "13800138000", "u-42");
  const int64_t after = platform::nowUnixSeconds();

  expectAnswer(r, OperateRegeditSuccess, kOk);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(r.Data));
  // The parent is created first and the cache key below it, both with 0xf003f, the Windows
  // KEY_ALL_ACCESS mask. Closing runs the other way round, so the child never outlives its
  // parent's handle.
  const std::vector<std::string> expected = {
      "create HKCU\\SOFTWARE\\Varnholt\\Dovecrest 0xf003f",
      "create HKCU\\SOFTWARE\\Varnholt\\Dovecrest\\Login 0xf003f",
      "set HKCU\\SOFTWARE\\Varnholt\\Dovecrest\\Login PhoneNum",
      "set HKCU\\SOFTWARE\\Varnholt\\Dovecrest\\Login UserId",
      "set HKCU\\SOFTWARE\\Varnholt\\Dovecrest\\Login LastLogin",
      "close HKCU\\SOFTWARE\\Varnholt\\Dovecrest\\Login",
      "close HKCU\\SOFTWARE\\Varnholt\\Dovecrest",
  };
  EXPECT_EQ(reg.log, expected);
  EXPECT_EQ(reg.openKeys, 0);

  auto phone = reg.value(Hive::CurrentUser, kCache, "PhoneNum");
  ASSERT_TRUE(phone);
  EXPECT_EQ(phone->type, regtype::Sz);
  // The data includes the closing NUL unit, so 11 digits take 24 bytes.
  EXPECT_EQ(phone->data, le16(u"13800138000") + std::string(2, '\0'));
  auto user = reg.value(Hive::CurrentUser, kCache, "UserId");
  ASSERT_TRUE(user);
  EXPECT_EQ(user->type, regtype::Sz);
  EXPECT_EQ(user->data, le16(u"u-42") + std::string(2, '\0'));
  auto login = reg.value(Hive::CurrentUser, kCache, "LastLogin");
  ASSERT_TRUE(login);
  EXPECT_EQ(login->type, regtype::Qword);
  ASSERT_EQ(login->data.size(), 8u);
  // The value is decoded with the same helper the reading side is tested with, after its type and
  // length have been checked on their own.
  auto seconds = integerOf(*login);
  ASSERT_TRUE(seconds);
  EXPECT_GE(static_cast<int64_t>(*seconds), before);
  EXPECT_LE(static_cast<int64_t>(*seconds), after);
}

// Writing goes into the existing key instead of replacing it, so a foreign value survives. A cache
// value of another type is overwritten together with its type: PhoneNum turns from REG_BINARY into
// REG_SZ.
TEST_F(LoginCacheTest, WriteKeepsOtherValuesOfTheCacheKey) {
  reg.seedValue(Hive::CurrentUser, kCache, "Other", regtype::Dword, std::string("\x07\0\0\0", 4));
  reg.seedValue(Hive::CurrentUser, kCache, "PhoneNum", regtype::Binary, "old");
  expectAnswer(WriteRegistry(reg, "", ""), OperateRegeditSuccess, kOk);
  EXPECT_EQ(reg.value(Hive::CurrentUser, kCache, "Other")->data, std::string("\x07\0\0\0", 4));
  EXPECT_EQ(reg.value(Hive::CurrentUser, kCache, "PhoneNum")->type, regtype::Sz);
  // An empty text is stored as the NUL unit alone, two zero bytes, and not as a value of length
  // zero.
  EXPECT_EQ(reg.value(Hive::CurrentUser, kCache, "PhoneNum")->data, std::string(2, '\0'));
}

// Every failure of the write answers "操作注册表失败", yet all later steps are still attempted
// and every key that was created is closed, the cache key first.
TEST_F(LoginCacheTest, WriteFailuresAnswerFailAfterAttemptingEveryStep) {
  // Full names with the hive, as the log spells them. The paths in failCreateAt are given without
  // it.
  const std::string parent = "HKCU\\SOFTWARE\\Varnholt\\Dovecrest";
  const std::string cache = parent + "\\Login";
  struct Case {
    const char* name;
    std::string failCreateAt;
    std::string failSetOf;
    // The expected steps, failed ones included. Without a parent there is nothing to build on or
    // close, so the log ends after one line; without the cache key just the parent is closed.
    std::vector<std::string> log;
    // The values that must exist afterwards. A failed write is not rolled back: when UserId can't
    // be set, PhoneNum and LastLogin stay stored.
    std::vector<std::string> stored;
  } cases[] = {
      {"parent key can't be created", "SOFTWARE\\Varnholt\\Dovecrest", "",
       {"create " + parent + " 0xf003f"}, {}},
      {"cache key can't be created", "SOFTWARE\\Varnholt\\Dovecrest\\Login", "",
       {"create " + parent + " 0xf003f", "create " + cache + " 0xf003f", "close " + parent}, {}},
      {"PhoneNum can't be set", "", "PhoneNum",
       {"create " + parent + " 0xf003f", "create " + cache + " 0xf003f", "set " + cache + " PhoneNum",
        "set " + cache + " UserId", "set " + cache + " LastLogin", "close " + cache, "close " + parent},
       {"UserId", "LastLogin"}},
      {"UserId can't be set", "", "UserId",
       {"create " + parent + " 0xf003f", "create " + cache + " 0xf003f", "set " + cache + " PhoneNum",
        "set " + cache + " UserId", "set " + cache + " LastLogin", "close " + cache, "close " + parent},
       {"PhoneNum", "LastLogin"}},
      {"LastLogin can't be set", "", "LastLogin",
       {"create " + parent + " 0xf003f", "create " + cache + " 0xf003f", "set " + cache + " PhoneNum",
        "set " + cache + " UserId", "set " + cache + " LastLogin", "close " + cache, "close " + parent},
       {"PhoneNum", "UserId"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fake for each case, so that neither failures nor values carry over from the one
    // before.
    FakeRegistry fake;
    if (!c.failCreateAt.empty()) fake.failCreateAt.insert(c.failCreateAt);
    if (!c.failSetOf.empty()) fake.failSetOf.insert(c.failSetOf);

    Response r = WriteRegistry(fake, "138", "u");

    expectAnswer(r, OperateRegeditFail, kFail);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(r.Data));
    EXPECT_EQ(fake.log, c.log);
    EXPECT_EQ(fake.openKeys, 0);
    // The three names are checked both ways: those listed must be present and the others absent.
    for (const char* name : {"PhoneNum", "UserId", "LastLogin"}) {
      bool wanted = std::find(c.stored.begin(), c.stored.end(), name) != c.stored.end();
      EXPECT_EQ(fake.value(Hive::CurrentUser, kCache, name).has_value(), wanted) << name;
    }
  }
}

// The texts hold quotes, angle brackets, a backslash, Chinese and a character above U+FFFF, so the
// round trip shows that nothing is escaped, cut or lost between UTF-8 and UTF-16.
TEST_F(LoginCacheTest, ReadReturnsWhatTheWriteStored) {
  const std::string phone = "+86 <138> & \"0\" \xF0\x9F\x98\x80";
  const std::string user = "用户'\\x";
  expectAnswer(WriteRegistry(reg, phone, user), OperateRegeditSuccess, kOk);
  // The written time can't be known beforehand, so it is taken from the fake and compared with
  // what the read returns.
  const uint64_t stored = *integerOf(*reg.value(Hive::CurrentUser, kCache, "LastLogin"));
  // Drops the steps of the write and of the seeding, so the expected log below holds the read
  // alone.
  reg.log.clear();

  Response r = ReadRegistry(reg);

  expectAnswer(r, OperateRegeditSuccess, kOk);
  ASSERT_TRUE(std::holds_alternative<LoginCache>(r.Data));
  const auto& cache = std::get<LoginCache>(r.Data);
  EXPECT_EQ(cache.UserId, user);
  EXPECT_EQ(cache.PhoneNum, phone);
  EXPECT_EQ(cache.LastLogin, stored);
  // Reading opens the cache key directly by its full path, without a handle for the parent, and
  // asks for the same 0xf003f access as the write.
  const std::vector<std::string> expected = {
      "open HKCU\\SOFTWARE\\Varnholt\\Dovecrest\\Login 0xf003f",
      "query HKCU\\SOFTWARE\\Varnholt\\Dovecrest\\Login PhoneNum",
      "query HKCU\\SOFTWARE\\Varnholt\\Dovecrest\\Login UserId",
      "query HKCU\\SOFTWARE\\Varnholt\\Dovecrest\\Login LastLogin",
      "close HKCU\\SOFTWARE\\Varnholt\\Dovecrest\\Login",
  };
  EXPECT_EQ(reg.log, expected);
}

// Unlike the write, the read does not create a missing key. It fails, returns no data and leaves
// nothing open.
TEST_F(LoginCacheTest, ReadWithoutACacheKeyFails) {
  Response r = ReadRegistry(reg);
  expectAnswer(r, OperateRegeditFail, kFail);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(r.Data));
  EXPECT_EQ(reg.openKeys, 0);
}

// Accepts forms that WriteRegistry does not produce. The REG_EXPAND_SZ phone comes back
// unexpanded, the user ends at its first NUL unit, giving "ab", and the REG_DWORD bytes 10 27 00
// 00 are 0x2710, which is 10000.
TEST_F(LoginCacheTest, ReadAcceptsOtherWritersLayouts) {
  const std::string nul(2, '\0');
  seedCache(regtype::ExpandSz, le16(u"%PHONE%") + nul, regtype::Sz, le16(u"ab") + nul + le16(u"cd") + nul,
            regtype::Dword, std::string("\x10\x27\0\0", 4));
  Response r = ReadRegistry(reg);
  expectAnswer(r, OperateRegeditSuccess, kOk);
  ASSERT_TRUE(std::holds_alternative<LoginCache>(r.Data));
  const auto& cache = std::get<LoginCache>(r.Data);
  EXPECT_EQ(cache.PhoneNum, "%PHONE%");
  EXPECT_EQ(cache.UserId, "ab");
  EXPECT_EQ(cache.LastLogin, 10000u);
}

// A value missing or unreadable fails the read with no data, after all three were queried,
// and leaves the stored values as they are.
TEST_F(LoginCacheTest, ReadFailsOnAnyUnreadableValue) {
  const std::string text = le16(u"x") + std::string(2, '\0');
  const std::string qword = le64(1);
  struct Case {
    const char* name;
    uint32_t phoneType;
    uint32_t userType;
    uint32_t loginType;
    std::string login;
    // Name of the value to leave out, empty when the case is about a wrong type or length instead.
    std::string missing;
  } cases[] = {
      {"LastLogin as REG_SZ", regtype::Sz, regtype::Sz, regtype::Sz, text, ""},
      {"LastLogin as REG_QWORD of 4 bytes", regtype::Sz, regtype::Sz, regtype::Qword, std::string(4, '\0'), ""},
      {"LastLogin as REG_DWORD of 8 bytes", regtype::Sz, regtype::Sz, regtype::Dword, qword, ""},
      {"PhoneNum as REG_BINARY", regtype::Binary, regtype::Sz, regtype::Qword, qword, ""},
      {"UserId as REG_DWORD", regtype::Sz, regtype::Dword, regtype::Qword, qword, ""},
      {"UserId missing", regtype::Sz, regtype::Sz, regtype::Qword, qword, "UserId"},
      {"PhoneNum missing", regtype::Sz, regtype::Sz, regtype::Qword, qword, "PhoneNum"},
      {"LastLogin missing", regtype::Sz, regtype::Sz, regtype::Qword, qword, "LastLogin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRegistry fake;
    // A REG_DWORD user gets four zero bytes, a well-formed number, so it is the type that makes
    // the read fail and not the length.
    const std::string userData = c.userType == regtype::Dword ? std::string(4, '\0') : text;
    if (c.missing != "PhoneNum") fake.seedValue(Hive::CurrentUser, kCache, "PhoneNum", c.phoneType, text);
    if (c.missing != "UserId") fake.seedValue(Hive::CurrentUser, kCache, "UserId", c.userType, userData);
    if (c.missing != "LastLogin") {
      fake.seedValue(Hive::CurrentUser, kCache, "LastLogin", c.loginType, c.login);
    }
    fake.seedKey(Hive::CurrentUser, kCache);

    Response r = ReadRegistry(fake);

    expectAnswer(r, OperateRegeditFail, kFail);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(r.Data));
    // The three queries are made even when the first one already fails, so the count is the same
    // whichever value is at fault.
    EXPECT_EQ(std::count_if(fake.log.begin(), fake.log.end(),
                            [](const std::string& line) { return line.rfind("query ", 0) == 0; }),
              3);
    // The close is the last step on the failing path too, so a bad value does not leak the key.
    EXPECT_EQ(fake.log.back(), "close HKCU\\SOFTWARE\\Varnholt\\Dovecrest\\Login");
    EXPECT_EQ(fake.openKeys, 0);
    if (c.missing != "LastLogin") {
      // The stored bytes are untouched: a read that fails does not repair or remove what it could
      // not use.
      EXPECT_EQ(fake.value(Hive::CurrentUser, kCache, "LastLogin")->data, c.login);
    }
  }
}

TEST_F(LoginCacheTest, DeleteRemovesTheCacheKeyAndKeepsItsParent) {
  expectAnswer(WriteRegistry(reg, "1", "2"), OperateRegeditSuccess, kOk);
  // A neighbour below the same parent, there to show that the delete reaches no further than the
  // Login key.
  reg.seedValue(Hive::CurrentUser, "SOFTWARE\\Varnholt\\Dovecrest\\Other", "x", regtype::Sz, "");
  reg.log.clear();

  Response r = DeleteRegistry(reg);

  expectAnswer(r, OperateRegeditSuccess, kOk);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(r.Data));
  // One delete by full path does the work, with no key opened before it and so none to close.
  EXPECT_EQ(reg.log, std::vector<std::string>{"delete HKCU\\SOFTWARE\\Varnholt\\Dovecrest\\Login"});
  EXPECT_FALSE(reg.hasKey(Hive::CurrentUser, kCache));
  EXPECT_TRUE(reg.hasKey(Hive::CurrentUser, "SOFTWARE\\Varnholt\\Dovecrest\\Other"));

  // With the key gone, a second delete and a read both answer failure, just as if the cache had
  // never been written.
  Response again = DeleteRegistry(reg);
  expectAnswer(again, OperateRegeditFail, kFail);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(again.Data));
  expectAnswer(ReadRegistry(reg), OperateRegeditFail, kFail);
}

// A key that still has a key below it is not deleted, as on Windows, where such a delete is
// refused. The cache must come through whole, so the read that follows has to succeed with the
// phone number written before.
TEST_F(LoginCacheTest, DeleteOfACacheKeyWithASubKeyFailsAndKeepsTheValues) {
  expectAnswer(WriteRegistry(reg, "1", "2"), OperateRegeditSuccess, kOk);
  reg.seedKey(Hive::CurrentUser, std::string(kCache) + "\\Sub");

  expectAnswer(DeleteRegistry(reg), OperateRegeditFail, kFail);

  Response r = ReadRegistry(reg);
  expectAnswer(r, OperateRegeditSuccess, kOk);
  ASSERT_TRUE(std::holds_alternative<LoginCache>(r.Data));
  EXPECT_EQ(std::get<LoginCache>(r.Data).PhoneNum, "1");
}

}  // namespace
}  // namespace ht::kelvane
