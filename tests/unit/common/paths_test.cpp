/*
 * Checks two families of path functions against tables of literal results. slashJoin and
 * slashClean split at forward slashes only and treat a backslash as part of a name. systemClean,
 * systemJoin and systemDir accept both separators, write backslashes and know drives and shares.
 * The expected texts have the Windows form whatever system runs the tests.
 */
#include "common/paths.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ht {
namespace {

// The views in `parts` point into string literals, which live as long as the program, so rows can
// be copied freely.
struct JoinCase {
  const char* name;
  std::vector<std::string_view> parts;
  std::string expected;
};

// slashJoin is called with a braced list, whose length is fixed in the source, so a row's vector
// has to be spelled out for each size. A row with no parts or more than four records a failure and
// yields an empty string; a longer row needs a new case here.
std::string slashJoinOf(const std::vector<std::string_view>& parts) {
  switch (parts.size()) {
    case 1: return slashJoin({parts[0]});
    case 2: return slashJoin({parts[0], parts[1]});
    case 3: return slashJoin({parts[0], parts[1], parts[2]});
    case 4: return slashJoin({parts[0], parts[1], parts[2], parts[3]});
    default: ADD_FAILURE() << "table holds 1 to 4 parts"; return {};
  }
}

// Dot-dot can climb out of the first part: "D:\x/unzip" with "../../evil" has the elements "D:\x"
// and "unzip", both are cancelled, and "evil" remains. A caller can't rely on the result lying
// below the folder it passed. "x\y" counts as one element, so a single dot-dot removes it. Parts
// that are all empty give an empty string, but parts that cancel out give ".".
TEST(SlashJoin, KeepsTheInstallationFolderAndAddsSlashParts) {
  const std::vector<JoinCase> cases = {
      {"working folder", {"D:\\Apps\\Manager", "update"}, "D:\\Apps\\Manager/update"},
      {"log file", {"D:\\Apps\\Manager", "update", "update.log"}, "D:\\Apps\\Manager/update/update.log"},
      {"backup", {"D:\\Apps\\Manager/update", "backup"}, "D:\\Apps\\Manager/update/backup"},
      {"trailing backslash stays", {"D:\\Apps\\Manager\\", "update"}, "D:\\Apps\\Manager\\/update"},
      {"empty first part skipped", {"", "update"}, "update"},
      {"empty first part, two more", {"", "update", "update.log"}, "update/update.log"},
      {"all parts empty", {"", ""}, ""},
      {"backslash is an ordinary character", {"x\\..\\y", "z"}, "x\\..\\y/z"},
      {"runs of slashes", {"a//b/", "/c//"}, "a/b/c"},
      {"dot elements dropped", {"./a/.", "./b"}, "a/b"},
      {"dot-dot cancels the element before", {"a/b", "../c"}, "a/c"},
      {"dot-dot at start of relative path stays", {"a", "../../b"}, "../b"},
      {"only dot-dots stay", {"..", ".."}, "../.."},
      {"dot-dot at start of rooted path dropped", {"/", "../x"}, "/x"},
      {"rooted path", {"/tmp/", "x/"}, "/tmp/x"},
      {"everything cancelled", {"a", ".."}, "."},
      {"entry name with trailing slash", {"unzip", "dir/"}, "unzip/dir"},
      {"entry name climbing out", {"D:\\x/unzip", "../../evil"}, "evil"},
      {"backslash segment cancelled by dot-dot", {"unzip", "x\\y/../../z"}, "z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(slashJoinOf(c.parts), c.expected);
  }
}

// Unlike a join of empty parts, cleaning an empty path gives ".". In "a/b/../../.." the first two
// dot-dots cancel b and a, and the third has nothing left to cancel and stays; after a root it
// would be dropped.
TEST(SlashClean, EmptyAndRoot) {
  EXPECT_EQ(slashClean(""), ".");
  EXPECT_EQ(slashClean("/"), "/");
  EXPECT_EQ(slashClean("//"), "/");
  EXPECT_EQ(slashClean("/.."), "/");
  EXPECT_EQ(slashClean("a/b/../../.."), "..");
}

// Shared by the SystemClean and SystemDir tables.
struct PathCase {
  const char* name;
  std::string_view input;
  std::string expected;
};

// A drive without a separator is relative to that drive's current folder: in "C:foo\..\..\x" the
// first dot-dot cancels foo and the second must stay, giving "C:..\x". From "C:\" it would be
// dropped. In "a/../c:x" the cancelled element leaves "c:x" in front, which would read as a drive,
// so ".\" is put before it.
TEST(SystemClean, WindowsRulesOnEveryBuild) {
  const std::vector<PathCase> cases = {
      {"mixed separators", "D:\\Apps\\Manager/update/backup", "D:\\Apps\\Manager\\update\\backup"},
      {"forward slashes become backslashes", "C:/a/b", "C:\\a\\b"},
      {"runs of separators", "a\\\\b//c\\/d", "a\\b\\c\\d"},
      {"dot dropped, trailing separator dropped", "C:\\a\\.\\b\\", "C:\\a\\b"},
      {"dot-dot cancels", "C:\\a\\b\\..\\c", "C:\\a\\c"},
      {"dot-dot above the drive root dropped", "C:\\..\\..\\a", "C:\\a"},
      {"drive root", "C:\\", "C:\\"},
      {"bare drive is its current folder", "C:", "C:."},
      {"drive-relative", "C:foo", "C:foo"},
      {"drive-relative climbing", "C:foo\\..\\..\\x", "C:..\\x"},
      {"dot-dot at start of relative path stays", "..\\a\\..\\..", "..\\.."},
      {"dot-dot at start of rooted path dropped", "\\..\\a", "\\a"},
      {"share", "\\\\server\\share\\x\\..\\y", "\\\\server\\share\\y"},
      {"share with slashes", "//server/share/x", "\\\\server\\share\\x"},
      {"bare share", "\\\\server\\share", "\\\\server\\share"},
      {"dot-dot does not climb over the share", "\\\\server\\share\\..\\..", "\\\\server\\share\\"},
      {"three leading separators are no share", "\\\\\\server\\share", "\\server\\share"},
      {"empty", "", "."},
      {"colon in a first element that came to the front", "a/../c:x", ".\\c:x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(systemClean(c.input), c.expected);
  }
}

struct TwoPartCase {
  const char* name;
  std::string_view a;
  std::string_view b;
  std::string expected;
};

// Gluing "\" and "server\share" together with a separator would produce the two leading
// backslashes of a share, so the result must keep just one. "C:" and "x" join without a separator,
// because "C:\x" would name a place below the root instead of the drive's current folder.
TEST(SystemJoin, JoinsWithBackslashAndCleans) {
  const std::vector<TwoPartCase> cases = {
      {"entry below a mixed folder", "D:\\Apps\\Manager/update/backup", "x.dll", "D:\\Apps\\Manager\\update\\backup\\x.dll"},
      {"folder with trailing backslash", "C:\\a\\", "b", "C:\\a\\b"},
      {"drive root", "C:\\", "x", "C:\\x"},
      {"bare drive stays drive-relative", "C:", "x", "C:x"},
      {"share", "\\\\server\\share", "x", "\\\\server\\share\\x"},
      {"empty first part", "", "x", "x"},
      {"empty second part", "a/b", "", "a\\b"},
      {"both empty", "", "", ""},
      {"non-ASCII name", "C:\\安装", "文件.txt", "C:\\安装\\文件.txt"},
      {"no share made from a root and a name", "\\", "server\\share", "\\server\\share"},
      {"no share made from a rooted server name", "\\\\server", "share", "\\server\\share"},
      {"relative folder", "unzip", "a", "unzip\\a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(systemJoin(c.a, c.b), c.expected);
  }
}

// The last element is removed and the remainder cleaned. A trailing separator leaves an empty last
// element, so "a/b/" gives "a\b" and not "a". A root is where climbing ends: "C:\a" gives "C:\",
// and a bare share gives itself.
TEST(SystemDir, ParentByTheSystemRules) {
  const std::vector<PathCase> cases = {
      {"drive path", "C:\\a\\b", "C:\\a"},
      {"drive root's child", "C:\\a", "C:\\"},
      {"slash path", "a/b", "a"},
      {"bare name", "b", "."},
      {"trailing separator", "a/b/", "a\\b"},
      {"mixed separators cleaned", "D:\\Apps\\Manager/update/unzip/a\\b.txt", "D:\\Apps\\Manager\\update\\unzip\\a"},
      {"drive-relative", "C:a", "C:."},
      {"share child", "\\\\server\\share\\x", "\\\\server\\share\\"},
      {"bare share", "\\\\server\\share", "\\\\server\\share"},
      {"rooted", "/a", "\\"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(systemDir(c.input), c.expected);
  }
}

}  // namespace
}  // namespace ht
