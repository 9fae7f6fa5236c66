// One update at a time per installation folder: a run started while another works on the same
// folder ends with status 4 and touches nothing; the manager application that a finished run
// restarts may start the next update at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "expected_log.h"
#include "install_trees.h"
#include "updater_fixture.h"

namespace fs = std::filesystem;
using namespace ht::test;

namespace {

// Long enough for a fresh Wine prefix to start a program.
constexpr int64_t kStartTimeoutMs = 120000;

size_t countOf(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

class UpdateLock : public ::testing::Test {
 protected:
  void SetUp() override {
    writeFile(box.install() / "a.txt", "old a");
    writeFile(box.install() / "keep.txt", "keep");
    old = snapshot(box.install(), "update");
  }

  UpdaterSandbox box;
  const std::string dir = box.installArg();
  Snapshot old;
};

TEST_F(UpdateLock, ASecondRunOnTheSameFolderEndsWithStatus4AndTouchesNothing) {
  // The first run stays in taskkill (the stand-in's hooks) until the test lets it go on.
  const std::string path = box.pathWithStandInTaskkill();
  writeFile(box.taskkillHook(".ran"), "");
  writeFile(box.taskkillHook(".wait-ms"), "300000");
  const std::string first =
      box.package("v2.zip", {{.name = "a.txt", .content = "a v2"}, {.name = "b.txt", .content = "b v2"}});
  const std::string second = box.package("v3.zip", {{.name = "a.txt", .content = "a v3"}});
  auto firstRun = std::async(std::launch::async, [&] { return box.run({"-zip", first, "-dir", dir}, path); });
  const bool stopped = waitUntil([&] { return !readFile(box.taskkillHook(".ran")).empty(); }, kStartTimeoutMs);
  if (!stopped) {
    writeFile(box.taskkillHook(".release"), "");
    FAIL() << "the first run never reached taskkill";
  }
  // Everything, the working folder included: the backup, the extraction and the log so far.
  const Snapshot during = snapshot(box.install());

  // The lock belongs to the folder, whatever spelling names it.
  std::vector<std::pair<std::string, std::string>> spellings = {{"as given", dir},
                                                                {"with a trailing separator", dir + "/"}};
#ifdef _WIN32
  std::string slashes = dir;
  std::replace(slashes.begin(), slashes.end(), '\\', '/');
  std::string capitals = dir;
  for (char& c : capitals) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  spellings.push_back({"with '/' separators", slashes});
  spellings.push_back({"in capitals", capitals});
#endif
  for (const auto& [name, spelling] : spellings) {
    SCOPED_TRACE(name);
    const auto outcome = box.run({"-zip", second, "-dir", spelling, "-restart", "1"}, path);
    EXPECT_EQ(outcome.exitCode, 4) << outcome.err;
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "another update of this folder is running\n");
    const Snapshot now = snapshot(box.install());
    EXPECT_EQ(now, during) << describe(now);
  }

  writeFile(box.taskkillHook(".release"), "");
  const auto outcome = firstRun.get();
  EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
  Snapshot expected = old;
  expected["a.txt"] = {"a v2"};
  expected["b.txt"] = {"b v2"};
  EXPECT_EQ(snapshot(box.install(), "update"), expected);
  const std::vector<std::string> log = box.log();
  EXPECT_EQ(countOf(log, logs::opened()), 1u) << "the refused runs wrote no log line";
  EXPECT_EQ(log.back(), logs::succeeded());
  EXPECT_TRUE(box.managerStarts().empty());
}

// A first install: the folder does not exist yet when the runs start. The first run holds it
// while it waits in taskkill; a second run started then must find it locked, not go on beside it.
TEST_F(UpdateLock, AFolderThatDidNotExistYetIsLockedByTheRunThatMadeIt) {
  const fs::path fresh = box.root() / "new install";
  const std::string freshDir = utf8(fresh);
  const std::string path = box.pathWithStandInTaskkill();
  writeFile(box.taskkillHook(".ran"), "");
  writeFile(box.taskkillHook(".wait-ms"), "300000");
  const std::string first = box.package("v1.zip", {{.name = "a.txt", .content = "a v1"}});
  const std::string second = box.package("v2.zip", {{.name = "a.txt", .content = "a v2"}});
  auto firstRun = std::async(std::launch::async, [&] { return box.run({"-zip", first, "-dir", freshDir}, path); });
  auto runsInTaskkill = [&] {
    const std::string ran = readFile(box.taskkillHook(".ran"));
    return static_cast<size_t>(std::count(ran.begin(), ran.end(), '\n'));
  };
  if (!waitUntil([&] { return runsInTaskkill() >= 1; }, kStartTimeoutMs)) {
    writeFile(box.taskkillHook(".release"), "");
    FAIL() << "the first run never reached taskkill";
  }
  // A second run that got past the lock would wait in taskkill too: it is let go at once then.
  auto secondRun = std::async(std::launch::async, [&] { return box.run({"-zip", second, "-dir", freshDir}, path); });
  const bool secondEnded = waitUntil(
      [&] { return secondRun.wait_for(std::chrono::seconds(0)) == std::future_status::ready || runsInTaskkill() >= 2; },
      kStartTimeoutMs);
  const size_t inTaskkill = runsInTaskkill();
  writeFile(box.taskkillHook(".release"), "");
  const auto secondOutcome = secondRun.get();
  const auto firstOutcome = firstRun.get();

  EXPECT_TRUE(secondEnded);
  EXPECT_EQ(inTaskkill, 1u) << "both runs got past the lock";
  EXPECT_EQ(secondOutcome.exitCode, 4) << secondOutcome.err;
  EXPECT_EQ(secondOutcome.err, "another update of this folder is running\n");
  EXPECT_EQ(firstOutcome.exitCode, 0) << firstOutcome.err;
  EXPECT_EQ(snapshot(fresh, "update"), (Snapshot{{"a.txt", {"a v1"}}}));
}

// Many runs of the same package started together into a folder that does not exist yet, round
// after round: each run installs whole or finds the folder locked, and the folder ends with the
// package exactly and no journal of an unfinished install.
TEST_F(UpdateLock, ConcurrentFirstInstallsNeverBothProceed) {
#ifdef _WIN32
  constexpr int kRounds = 3;
#else
  constexpr int kRounds = 10;
#endif
  constexpr int kRuns = 4;
  const Tree package = packageTree(installationTree("v1", 10, 30, 64 * 1024), "v1", 1, 0);
  const std::string zip = box.package("first.zip", entriesOf(package));
  const Snapshot expected = applied({}, package);
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const fs::path fresh = box.root() / ("fresh" + std::to_string(round));
    const std::string freshDir = utf8(fresh);
    std::vector<std::future<ht::platform::ProcessOutcome>> runs;
    for (int i = 0; i < kRuns; ++i) {
      runs.push_back(std::async(std::launch::async, [&] { return box.run({"-zip", zip, "-dir", freshDir}); }));
    }
    int installed = 0;
    for (auto& run : runs) {
      const auto outcome = run.get();
      EXPECT_TRUE(outcome.exitCode == 0 || outcome.exitCode == 4) << outcome.exitCode << " " << outcome.err;
      if (outcome.exitCode == 0) ++installed;
    }
    EXPECT_GE(installed, 1);
    EXPECT_FALSE(fs::exists(fresh / "update" / "install.journal"));
    const Snapshot now = snapshot(fresh, "update");
    EXPECT_EQ(now, expected) << differences(now, expected);
  }
}

// The first run restarts the manager application (-restart 1), which at once starts an update
// of the same folder (as an application that finds a newer version does); that run must not
// find the folder locked. Its status is recorded by a program in between, since the run stops
// the application that started it.
TEST_F(UpdateLock, TheRestartedApplicationMayStartTheNextUpdateAtOnce) {
  const std::string first =
      box.package("v2.zip", {{.name = "a.txt", .content = "a v2"}, {.name = "b.txt", .content = "b v2"}});
  const std::string second =
      box.package("v3.zip", {{.name = "a.txt", .content = "a v3"}, {.name = "c.txt", .content = "c v3"}});
  const fs::path record = box.root() / "second-run.txt";
  const std::vector<std::string> command = {
      programPath(HT_PROGRAMS_DIR, "recorded_run"), utf8(record), HT_UPDATER_EXE, "-zip", second, "-dir", dir};
  std::string lines;
  for (const auto& arg : command) lines += arg + "\n";
  writeFile(box.install() / "harlowin.run", lines);

  const auto outcome = box.run({"-zip", first, "-dir", dir, "-restart", "1"});

  EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
  ASSERT_TRUE(waitUntil([&] { return fs::exists(record); }, kStartTimeoutMs)) << "the second run never ended";
  const std::string recorded = readFile(record);
  EXPECT_EQ(recorded.substr(0, recorded.find('\n')), "status=0") << recorded;
  Snapshot expected = old;
  expected["a.txt"] = {"a v3"};
  expected["b.txt"] = {"b v2"};
  expected["c.txt"] = {"c v3"};
  Snapshot after = snapshot(box.install(), "update");
  ASSERT_EQ(after.count("harlowin.started"), 1u) << describe(after);
  after.erase("harlowin.started");
  EXPECT_EQ(after, expected) << describe(after);
  const std::vector<std::string> log = box.log();
  EXPECT_EQ(countOf(log, logs::opened()), 2u) << ::testing::PrintToString(log);
  EXPECT_EQ(countOf(log, logs::succeeded()), 2u) << ::testing::PrintToString(log);
  EXPECT_EQ(countOf(log, logs::restarted()), 1u) << ::testing::PrintToString(log);
}

}  // namespace
