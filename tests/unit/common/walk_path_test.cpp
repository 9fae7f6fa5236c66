#include "common/walk_path.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

}  // namespace
}  // namespace ht
