/*
 * Takes a WalkPath down through names and back up, comparing str() after each step. The first test
 * pins the exact text with paths written out by hand; the second compares with systemJoin over
 * many starts and pairs of names. In both, one leave() undoes one enter(), last entered first,
 * until the start's own text is back.
 */
#include "common/walk_path.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/paths.h"

namespace ht {
namespace {

TEST(WalkPath, EntersByTheSystemJoinAndLeavesBackToEachPathBefore) {
  struct Case {
    const char* name;
    std::string start;
    std::vector<std::string> names;
    std::vector<std::string> expected;  // the path after each enter()
  };
  const std::vector<Case> cases = {
      {"slash-joined start stays as given",
       "D:\\Apps/update",
       {"backup", "sub"},
       {"D:\\Apps\\update\\backup", "D:\\Apps\\update\\backup\\sub"}},
      {"join rewrites a dot start", ".", {"x", "y"}, {"x", "x\\y"}},
      {"a name holding a separator", "C:\\a", {"b\\c", "d"}, {"C:\\a\\b\\c", "C:\\a\\b\\c\\d"}},
      {"a name that climbs back up", "C:\\a\\b", {"x\\..\\..", "y"}, {"C:\\a", "C:\\a\\y"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WalkPath walk(c.start);
    for (size_t i = 0; i < c.names.size(); ++i) {
      walk.enter(c.names[i]);
      EXPECT_EQ(walk.str(), c.expected[i]);
    }
    for (size_t i = c.names.size(); i-- > 0;) {
      walk.leave();
      EXPECT_EQ(walk.str(), i == 0 ? c.start : c.expected[i - 1]);
    }
  }
}

// Each step gives what the system join of the path before it and the name gives, whatever the
// start (drives, shares, roots, dots, a trailing separator) and the names.
TEST(WalkPath, EveryStepIsTheSystemJoinOfThePathBefore) {
  std::vector<std::string> starts = {"", ".", "..", "a", "a/", "a/.", "a/..", "a.", "..\\..", "x:y", ".\\x:y"};
  for (const char* rooted : {"C:", "C:.", "C:\\", "C:/", "C:x", "\\", "/", "//", "/tmp/a/b/", "\\\\?\\C:\\x"}) {
    starts.push_back(rooted);
  }
  for (const char* share : {"\\\\server", "\\\\server\\share", "//server/share/"}) starts.push_back(share);
  const std::vector<std::string> names = {"x",  "a.b", "b.",   ".",   "..",    "...",  "x:y",
                                          "C:", "\\",  "a\\b", "a/b", "x\\..", "\xff", "server"};
  for (const std::string& start : starts) {
    for (const std::string& first : names) {
      for (const std::string& second : names) {
        SCOPED_TRACE("[" + start + "] + [" + first + "] + [" + second + "]");
        WalkPath walk(start);
        walk.enter(first);
        const std::string once = systemJoin(start, first);
        ASSERT_EQ(walk.str(), once);
        walk.enter(second);
        ASSERT_EQ(walk.str(), systemJoin(once, second));
        walk.leave();
        ASSERT_EQ(walk.str(), once);
        walk.leave();
        ASSERT_EQ(walk.str(), start);
      }
    }
  }
}

}  // namespace
}  // namespace ht
