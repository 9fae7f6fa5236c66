// A file of the installation held by another program (opened sharing reading only, as an
// application still ending or a virus scanner holds it) when the install reaches it: the install
// waits for it, up to 10 seconds. Let go 3 s after the manager application was stopped: the run
// ends with 0 and the new version. Held for 30 s: the run gives up, undoes what it moved and ends
// with 1, the installation exactly as before, including a file that the running application held
// without sharing while the backup was made (so the backup has no copy of it).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/paths.h"
#include "expected_log.h"
#include "install_trees.h"
#include "running_holder.h"
#include "updater_fixture.h"

namespace fs = std::filesystem;
using namespace ht::test;

namespace {

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(HeldFile, TheInstallWaitsForAFileLetGoSoonAndUndoesWhenItIsHeldTooLong) {
#ifndef _WIN32
  GTEST_SKIP() << "POSIX has no sharing modes: a file another program has open can still be renamed, so nothing "
                  "holds a file here; the Windows build under Wine runs this test";
#endif
  const struct {
    const char* name;
    std::vector<Holder> holders;
    int64_t status;
  } cases[] = {
      {"let go 3 s after the stop", {{"data/held.dll", "read", 3000}}, 0},
      // a.dll, held without any sharing (as the running application holds its files) until the
      // stop: the backup gives it a second name where the system lets a held file take one
      // (Wine does) and otherwise can't copy it; either way the undo must put its very file back.
      {"held for 30 s after the stop", {{"a.dll", "none", 0}, {"data/held.dll", "read", 30000}}, 1},
  };
  const Tree old = {{"a.dll", "a v1"}, {"data/held.dll", "held v1"}, {"data/keep.txt", "keep"}, {"z.dll", "z v1"}};
  const Tree package = {{"a.dll", "a v2"},
                        {"data/held.dll", "held v2"},
                        {"data/new.dll", "new v2"},
                        {"new/b.dll", "b v2"},
                        {"z.dll", "z v2"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdaterSandbox box;
    writeTree(box.install(), old);
    const Snapshot before = snapshot(box.install(), "update");
    const std::string dir = box.installArg();
    std::vector<std::unique_ptr<RunningHolder>> holders;
    for (const auto& h : c.holders) {
      holders.push_back(std::make_unique<RunningHolder>(box, h, static_cast<int>(holders.size())));
      ASSERT_TRUE(holders.back()->waitUntilHolding()) << holders.back()->report();
    }

    const auto outcome = box.run({"-zip", box.package("v2.zip", entriesOf(package)), "-dir", dir});
    const std::string heldWhileRunning = holders.back()->report();
    holders.clear();

    EXPECT_EQ(outcome.exitCode, c.status) << outcome.err;
    EXPECT_TRUE(contains(heldWhileRunning, "stop seen\n")) << heldWhileRunning;
    const Snapshot after = snapshot(box.install(), "update");
    const std::vector<std::string> last = lastRunLines(box.log());
    ASSERT_GE(last.size(), 3u);
    if (c.status == 0) {
      // The file was let go while the run waited for it, and nothing failed.
      EXPECT_TRUE(contains(heldWhileRunning, "let go ") && !contains(heldWhileRunning, "let go early"))
          << heldWhileRunning;
      EXPECT_EQ(after, applied(before, package)) << describe(after);
      EXPECT_EQ(last.back(), logs::succeeded());
      for (const auto& line : last) EXPECT_FALSE(contains(line, fixedStart(msg::kCopyFailed))) << line;
      continue;
    }
    // Still held when the run gave up; a.dll is back whole, whether the backup linked it or
    // logged that it couldn't copy it.
    EXPECT_FALSE(contains(heldWhileRunning, "let go")) << heldWhileRunning;
    EXPECT_EQ(after, before) << describe(after);
    const std::string held = ht::systemJoin(dir, "data/held.dll");
    EXPECT_EQ(last[last.size() - 3], logs::copyFailed(held));
    EXPECT_TRUE(last[last.size() - 2].rfind(
                    logLineStart("error", filledIn(msg::kInstallFailed, {"rename " + held + ": "})), 0) == 0)
        << last[last.size() - 2];
    EXPECT_EQ(last.back(), logs::rollback(dir));
  }
}

// A package that spells names in another letter case than the installation has them: on
// Windows both spellings name the same file. An install that fails late (a file held for longer
// than the install waits) is undone exactly: every name comes back with its own spelling.
TEST(LetterCase, ARollbackGivesEachNameItsOwnSpellingBack) {
#ifndef _WIN32
  GTEST_SKIP() << "names that differ in letter case are different files here; the Windows build under Wine runs "
                  "this test";
#endif
  const Tree old = {{"Readme.TXT", "readme v1"}, {"Lib/Core.DLL", "core v1"}, {"zz/held.dll", "held v1"}};
  // In the journal's byte order the held file comes last: both others were replaced by then.
  const Tree package = {{"README.txt", "readme v2"}, {"lib/core.dll", "core v2"}, {"zz/held.dll", "held v2"}};
  UpdaterSandbox box;
  writeTree(box.install(), old);
  const Snapshot before = snapshot(box.install(), "update");
  auto holder = std::make_unique<RunningHolder>(box, Holder{"zz/held.dll", "read", 30000}, 0);
  ASSERT_TRUE(holder->waitUntilHolding()) << holder->report();

  const auto outcome = box.run({"-zip", box.package("v2.zip", entriesOf(package)), "-dir", box.installArg()});
  const std::string held = holder->report();
  holder.reset();

  EXPECT_EQ(outcome.exitCode, 1) << outcome.err;
  EXPECT_FALSE(contains(held, "let go")) << held;
  const Snapshot after = snapshot(box.install(), "update");
  EXPECT_EQ(after, before) << describe(after);
}

}  // namespace
