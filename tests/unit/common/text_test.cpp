/*
 * Checks the classification of code points, the quoting of text and the comparison that ignores
 * ASCII case. The first two belong together: code points that the first table calls unprintable
 * turn up as escapes in the quoting table, so a change in classification usually needs both tables
 * changed.
 */
#include "common/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ht {
namespace {

struct PrintableCase {
  const char* name;
  char32_t rune;
  bool printable;
};

// Of the spaces listed, only U+0020 counts as printable; the no-break and ideographic ones don't.
// Marks and symbols do, while format characters, surrogates, private use and unassigned code
// points don't.
TEST(IsPrintable, FollowsTheClassification) {
  const PrintableCase cases[] = {
      {"NUL", 0x00, false},
      {"unit separator", 0x1F, false},
      {"space", 0x20, true},
      {"tilde", 0x7E, true},
      {"DEL", 0x7F, false},
      {"C1 control NEL", 0x85, false},
      {"no-break space", 0xA0, false},
      {"inverted exclamation", 0xA1, true},
      {"soft hyphen", 0xAD, false},
      {"registered sign", 0xAE, true},
      {"y with diaeresis", 0xFF, true},
      {"A with macron", 0x100, true},
      {"combining grave (mark)", 0x300, true},
      {"unassigned U+0378", 0x378, false},
      {"zero width space (format)", 0x200B, false},
      {"line separator", 0x2028, false},
      {"paragraph separator", 0x2029, false},
      {"ideographic space", 0x3000, false},
      {"CJK one", 0x4E00, true},
      {"CJK upgrade", 0x5347, true},
      {"surrogate", 0xD800, false},
      {"private use", 0xE000, false},
      {"full-width comma", 0xFF0C, true},
      {"byte order mark", 0xFEFF, false},
      {"replacement character (symbol)", 0xFFFD, true},
      {"grinning face (symbol)", 0x1F600, true},
      {"CJK extension B", 0x20000, true},
      {"language tag (format)", 0xE0001, false},
      {"supplementary private use", 0xF0000, false},
      {"last code point", 0x10FFFF, false},
  };
  for (const PrintableCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isPrintable(c.rune), c.printable);
  }
}

// `input` is a std::string so that a row can hold a NUL, given with an explicit length; built from
// the bare literal it would be empty.
struct QuoteCase {
  const char* name;
  std::string input;
  std::string quoted;
};

TEST(Quote, EscapesByTheQuotingRule) {
  const QuoteCase cases[] = {
      {"empty", "", R"("")"},
      {"plain ASCII", "abc 123", R"("abc 123")"},
      {"double quote", "a\"b", R"("a\"b")"},
      {"backslash", "D:\\Apps\\x", R"("D:\\Apps\\x")"},
      {"Chinese stays", "升级系统成功", "\"升级系统成功\""},
      {"full-width comma stays", "，", "\"，\""},
      {"Latin-1 letter stays", "é", "\"é\""},
      {"emoji stays", "\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
      {"replacement character stays", "\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},
      {"named control escapes", "\a\b\t\n\v\f\r", R"("\a\b\t\n\v\f\r")"},
      {"NUL", std::string("\0", 1), R"("\x00")"},
      {"escape", "\x1b[0m", R"("\x1b[0m")"},
      {"unit separator", "\x1f", R"("\x1f")"},
      {"DEL", "\x7f", R"("\x7f")"},
      {"C1 control", "\xC2\x85", R"("\u0085")"},
      {"no-break space", "\xC2\xA0", R"("\u00a0")"},
      {"soft hyphen", "\xC2\xAD", R"("\u00ad")"},
      {"ideographic space", "\xE3\x80\x80", R"("\u3000")"},
      {"line separator", "\xE2\x80\xA8", R"("\u2028")"},
      {"byte order mark", "\xEF\xBB\xBF", R"("\ufeff")"},
      {"private use", "\xEE\x80\x80", R"("\ue000")"},
      {"language tag above U+FFFF", "\xF3\xA0\x80\x81", R"("\U000e0001")"},
      {"last code point", "\xF4\x8F\xBF\xBF", R"("\U0010ffff")"},
      {"invalid byte", "a\xff" "b", R"("a\xffb")"},
      {"lone continuation byte", "\x80", R"("\x80")"},
      {"truncated sequence, one escape per byte", "\xE5\x8D", R"("\xe5\x8d")"},
      {"truncated sequence before ASCII", "\xE5\x8D" "a", R"("\xe5\x8da")"},
      {"overlong slash", "\xC0\xAF", R"("\xc0\xaf")"},
      {"encoded surrogate", "\xED\xA0\x80", R"("\xed\xa0\x80")"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      {"hex digits lower case", "\xC2\x9F", R"("\u009f")"},
  };
  for (const QuoteCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(quote(c.input), c.quoted);
  }
}

// The text already in `out` stays, and no surrounding quotes are added, though a quote inside the
// input is still escaped.
TEST(Quote, BodyAppendsWithoutQuotes) {
  std::string out = "msg=";
  appendQuotedBody(out, "a\"b\n");
  EXPECT_EQ(out, R"(msg=a\"b\n)");
}

}  // namespace
// The unequal pairs catch folding by a blind flip of bit 0x20. "[" is 0x5B and "{" is 0x7B, the
// same distance as between "A" and "a", and "@" and the backtick differ likewise. So do the second
// bytes of É and é, 89 and A9.
TEST(EqualsIgnoringAsciiCase, OnlyAsciiLettersFold) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  const std::vector<Case> cases = {
      {"update", "Update", true},
      {"UPDATE", "update", true},
      {"update", "update", true},
      {"", "", true},
      {"update", "updates", false},
      {"update", "updatf", false},
      {"\xC3\x89t\xC3\xA9", "\xC3\xA9t\xC3\xA9", false},  // É and é are not ASCII letters
      {"a[", "A{", false},
      {"@", "`", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " / " + c.b);
    EXPECT_EQ(equalsIgnoringAsciiCase(c.a, c.b), c.equal);
  }
}

}  // namespace ht
