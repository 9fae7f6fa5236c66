// The built updater killed (SIGKILL, natively) at random moments once the manager application
// is stopped: during the install's moves, while it flushes, while it cleans up, while it stages
// the files of a folder on another volume, and during the undo of an install that failed late. Afterwards every file of
// the installation is whole (its old or its new version), and the next run, with another package, undoes what the
// killed run left and installs exactly. A kill tests the order of the steps, not what reaches the disk, so the
// sandboxes lie on the memory volume where there is one: the runs' flushes cost nothing there and the rounds stay
// short.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/paths.h"
#include "expected_log.h"
#include "install_trees.h"
#include "manifest_package.h"
#include "updater_fixture.h"

#ifndef _WIN32
#include <signal.h>
#include <sys/types.h>
#endif

namespace fs = std::filesystem;
using namespace ht::test;
using Clock = std::chrono::steady_clock;

namespace {

#ifndef _WIN32

constexpr uint32_t kSeed = 20240611;
constexpr int kInstallRounds = 16;
constexpr int kUndoRounds = 8;
// The kills are timed from a calibration run; on a loaded machine later runs may go faster or
// slower than it did, and a series of kills may miss the window it aims at. A series goes on,
// up to four times its length, until one kill has landed inside the install (or the undo):
// a test that never interrupts what it is about proves nothing.
constexpr int kMoreRoundsAtMost = 4;

constexpr int64_t kTimeoutMs = 60000;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Where the kill is aimed from: the end of taskkill (the stand-in notes it), or the log's line
// that the undo of a failed install begins.
enum class From { Taskkill, RollbackLine };

struct Timing {
  int64_t commitUs = -1;  // from the mark to "升级系统成功" in the log (-1: never)
  int64_t endUs = 0;      // from the mark to the run's end
};

struct KilledRun {
  ht::platform::ProcessOutcome outcome;
  bool killed = false;
};

class Interruption {
 public:
  explicit Interruption(UpdaterSandbox& box) : box_(box) {}

  // Runs the updater with `args`, and `delayUs` after the mark kills it (when it still runs).
  KilledRun runAndKill(const std::vector<std::string>& args, From from, int64_t delayUs) {
    start(args);
    KilledRun result;
    if (waitForMark(from)) {
      std::this_thread::sleep_for(std::chrono::microseconds(delayUs));
      if (run_.wait_for(std::chrono::seconds(0)) != std::future_status::ready && isUpdater(pid_)) {
        result.killed = ::kill(static_cast<pid_t>(pid_), SIGKILL) == 0;
      }
    }
    result.outcome = run_.get();
    result.killed = result.killed && result.outcome.signal == SIGKILL;
    return result;
  }

  // Runs the updater with `args` to its end and measures it from the mark.
  Timing measure(const std::vector<std::string>& args, From from, ht::platform::ProcessOutcome& outcome) {
    start(args);
    Timing timing;
    if (waitForMark(from)) {
      const auto mark = Clock::now();
      while (run_.wait_for(std::chrono::microseconds(200)) != std::future_status::ready) {
        if (timing.commitUs < 0 && contains(readFile(logPath()), fixedStart(msg::kSucceeded))) {
          timing.commitUs = sinceUs(mark);
        }
      }
      timing.endUs = sinceUs(mark);
    }
    outcome = run_.get();
    return timing;
  }

 private:
  static int64_t sinceUs(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t).count();
  }

  fs::path logPath() const { return box_.install() / "update" / "update.log"; }

  void start(const std::vector<std::string>& args) {
    writeFile(box_.taskkillHook(".ran"), "");
    run_ = std::async(std::launch::async, [this, args] { return box_.run(args); });
  }

  // Waits until the mark is reached; false when the run ended first (or never got there).
  bool waitForMark(From from) {
    const auto ended = [this] { return run_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
    const bool ran = waitUntil([&] { return ended() || !readFile(box_.taskkillHook(".ran")).empty(); }, kTimeoutMs);
    if (!ran || ended()) return false;
    const std::string note = readFile(box_.taskkillHook(".ran"));
    pid_ = std::stol(note.substr(note.find('=') + 1));
    if (from == From::Taskkill) return true;
    return waitUntil([&] { return ended() || contains(readFile(logPath()), fixedStart(msg::kRollback)); },
                     kTimeoutMs) &&
           !ended();
  }

  static bool isUpdater(long pid) {
    std::string comm = readFile(fs::path("/proc") / std::to_string(pid) / "comm");
    return comm == "updater\n";
  }

  UpdaterSandbox& box_;
  std::future<ht::platform::ProcessOutcome> run_;
  long pid_ = 0;
};

// The installation, the package of the killed run and the package of the run after it.
struct Versions {
  Tree old = installationTree("v1", 12, 30, 2 << 20);
  Tree first = packageTree(old, "v2", 2, 120);
  Tree second = packageTree(old, "v3", 3, 60);
  std::string firstZip = ht::test::makeZip(entriesOf(first)).bytes;
  std::string secondZip = ht::test::makeZip(entriesOf(second)).bytes;
};

const Versions& versions() {
  static const Versions v;
  return v;
}

// What a round found after the kill.
enum class Found { Untouched, Partway, JournalLeft, FinishedByTheNextRun, Committed, EndedBeforeTheKill };
int roundsFound(std::map<Found, int>& tally) {
  return tally[Found::Partway] + tally[Found::JournalLeft];
}
bool keepKilling(int round, int rounds, std::map<Found, int>& tally) {
  return round < rounds || (round < rounds * kMoreRoundsAtMost && roundsFound(tally) == 0);
}

const char* nameOf(Found f) {
  switch (f) {
    case Found::Untouched:
      return "killed before the first move";
    case Found::Partway:
      return "killed part-way, old and new files side by side";
    case Found::JournalLeft:
      return "killed with the journal on disk and one whole version";
    case Found::FinishedByTheNextRun:
      return "killed at the end with the journal on disk, finished by the next run";
    case Found::Committed:
      return "killed after the commit";
    case Found::EndedBeforeTheKill:
      return "ended before the kill";
  }
  return "";
}

// `s` without the names that a run stopped part-way leaves beside the files of a folder on
// another volume: the staged copies ("<name>~ht<token>.new", from the moment they are made) and,
// while its journal is there, the kept old files ("<name>~ht<token>.old").
Snapshot withoutNamesBeside(Snapshot s, bool journal) {
  std::erase_if(s, [journal](const auto& entry) {
    return isNameBeside(entry.first, ".new") || (journal && isNameBeside(entry.first, ".old"));
  });
  return s;
}

// The package of the run after the killed one.
struct NextPackage {
  const Tree& tree;
  const std::string& zip;
};

// Checks the installation after the killed run, then runs the next package and checks that
// the result is exactly the installation the killed run left whole (the old one, or the new
// one when it had committed or the next run finished it) with the next package over it. With
// `namesBeside`, the killed run may have left names beside the files of a folder on another
// volume, which the next run removes. Returns what was found.
Found checkAndFinish(UpdaterSandbox& box, const KilledRun& killed, const Snapshot& old, const Snapshot& installed,
                     int expectedStatusUnkilled, const NextPackage& next, bool namesBeside = false) {
  const bool journal = fs::exists(box.install() / "update" / "install.journal");
  Snapshot now = snapshot(box.install(), "update");
  if (namesBeside) now = withoutNamesBeside(std::move(now), journal);
  const std::vector<std::string> damaged = damagedEntries(now, old, installed);
  EXPECT_TRUE(damaged.empty()) << ::testing::PrintToString(damaged);

  const bool committed =
      !journal && contains(readFile(box.install() / "update" / "update.log"), fixedStart(msg::kSucceeded));
  Found found = journal     ? (now != old && now != installed ? Found::Partway : Found::JournalLeft)
                : committed ? Found::Committed
                            : Found::Untouched;
  Snapshot base = journal || !committed ? old : installed;
  if (!killed.killed) {
    found = Found::EndedBeforeTheKill;
    EXPECT_EQ(killed.outcome.exitCode, expectedStatusUnkilled) << killed.outcome.err;
  } else if (!journal && !committed) {
    // No journal and no success: before the journal was written, or after the undo finished, or
    // between the journal's removal and the success line. The tree must be one whole version.
    EXPECT_TRUE(now == old || now == installed) << "from the old installation:\n"
                                                << differences(now, old) << "from the new one:\n"
                                                << differences(now, installed);
    if (now == installed) base = installed;
  }

  const std::string zip = box.packageBytes("v3.zip", next.zip);
  const auto outcome = box.run({"-zip", zip, "-dir", box.installArg()});
  EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
  const std::vector<std::string> last = lastRunLines(box.log());
  EXPECT_GE(last.size(), 2u);
  const std::string dir = box.installArg();
  const std::string recovery = last.size() >= 2 ? last[1] : "";
  const std::string undone = logs::undoneInterrupted(dir);
  const std::string finished = logs::finishedInterrupted(dir);
  // An install into a folder on another volume deletes the old files kept there before its
  // journal: killed in between, with every new file in place, it is finished by the next run.
  if (namesBeside && journal && now == installed && recovery == finished) {
    found = Found::FinishedByTheNextRun;
    base = installed;
  } else {
    EXPECT_EQ(recovery == undone, journal)
        << "the recovery line follows the log's first line when a journal was left: " << recovery;
  }
  const Snapshot after = snapshot(box.install(), "update");
  const Snapshot expected = applied(base, next.tree);
  EXPECT_TRUE(after == expected) << differences(after, expected);
  EXPECT_FALSE(fs::exists(box.install() / "update" / "install.journal"));
  if (!last.empty()) {
    EXPECT_EQ(last.back(), logs::succeeded());
  }
  return found;
}

void report(const std::string& what, const std::map<Found, int>& tally) {
  std::cout << "[ kills    ] " << what << ":";
  for (const auto& [found, n] : tally) std::cout << " " << n << " " << nameOf(found) << ";";
  std::cout << std::endl;
}

// Kills runs of `firstZip` over the installation `old` at random moments from taskkill's end to
// the commit, each in a sandbox of its own; the next run, with `next`, must make the folder
// exact. `afterFirst` gives the folder a whole first install leaves.
void killDuringInstalls(const Tree& old, const std::string& firstZip,
                        const std::function<Snapshot(const Snapshot&)>& afterFirst, const NextPackage& next,
                        const std::string& what) {
  std::cout << "[ kills    ] seed " << kSeed << std::endl;
  std::mt19937 random(kSeed);

  // The window the kills aim at: from taskkill's end to the commit, as the faster of two whole
  // runs takes it (the first run of a test binary is often the slowest).
  int64_t windowUs = INT64_MAX;
  for (int calibration = 0; calibration < 2; ++calibration) {
    UpdaterSandbox box(memoryBackedTempFolder());
    writeTree(box.install(), old);
    ht::platform::ProcessOutcome outcome;
    Interruption run(box);
    const Timing t =
        run.measure({"-zip", box.packageBytes("v2.zip", firstZip), "-dir", box.installArg()}, From::Taskkill, outcome);
    ASSERT_EQ(outcome.exitCode, 0) << outcome.err;
    ASSERT_GE(t.commitUs, 0);
    windowUs = std::min(windowUs, t.commitUs + t.commitUs / 4);
    std::cout << "[ kills    ] a whole run: commit " << t.commitUs << " us and end " << t.endUs
              << " us after taskkill; kills within " << windowUs << " us" << std::endl;
  }

  std::map<Found, int> tally;
  for (int round = 0; keepKilling(round, kInstallRounds, tally); ++round) {
    const int64_t delayUs = std::uniform_int_distribution<int64_t>(0, windowUs)(random);
    SCOPED_TRACE("seed " + std::to_string(kSeed) + ", round " + std::to_string(round) + ", kill " +
                 std::to_string(delayUs) + " us after taskkill");
    UpdaterSandbox box(memoryBackedTempFolder());
    writeTree(box.install(), old);
    const Snapshot before = snapshot(box.install(), "update");
    Interruption run(box);
    const KilledRun killed = run.runAndKill({"-zip", box.packageBytes("v2.zip", firstZip), "-dir", box.installArg()},
                                            From::Taskkill, delayUs);
    ++tally[checkAndFinish(box, killed, before, afterFirst(before), 0, next)];
    if (::testing::Test::HasFatalFailure()) return;
  }
  report(what, tally);
  // The window lies mostly between the journal and the commit; a test that never got a kill in
  // there would prove little.
  EXPECT_GT(roundsFound(tally), 0);
}

TEST(Interrupted, KilledAfterTaskkillTheNextRunWithAnotherPackageUndoesAndInstallsExactly) {
  const Versions& v = versions();
  killDuringInstalls(
      v.old, v.firstZip, [&](const Snapshot& old) { return applied(old, v.first); }, {v.second, v.secondZip},
      "install");
}

// The same with a first package whose manifest drops files of the installation: killed while
// it moves them into the backup, the next run puts them back (or, after the commit, they stay
// gone) and installs exactly.
TEST(Interrupted, KilledDuringAnInstallThatRemovesFilesTheNextRunMakesItExact) {
  const Versions& v = versions();
  std::vector<std::string> dropped;
  size_t n = 0;
  for (const auto& [path, content] : v.old) {
    if (!v.first.count(path) && n++ % 9 == 0) dropped.push_back(path);
  }
  ASSERT_GT(dropped.size(), 10u);
  ht::updater::Manifest manifest = manifestListing(2, entriesOf(v.first));
  for (const std::string& path : dropped) manifest.removals.push_back({path, std::nullopt});
  const std::string firstZip =
      ht::test::makeZip(withManifest(entriesOf(v.first), ht::updater::manifestText(manifest))).bytes;
  killDuringInstalls(
      v.old, firstZip,
      [&](const Snapshot& old) {
        Snapshot s = applied(old, v.first);
        for (const std::string& path : dropped) s.erase(path);
        return s;
      },
      {v.second, v.secondZip}, "install that removes files");
}

// Moves the installation's folder `name` to `elsewhere` and links it back.
void linkToAnotherVolume(const fs::path& install, const std::string& name, const fs::path& elsewhere) {
  fs::copy(install / name, elsewhere / name, fs::copy_options::recursive);
  fs::remove_all(install / name);
  fs::create_directory_symlink(elsewhere / name, install / name);
}

// The same with a folder of the installation linked to another volume: the package's files for
// it are staged beside their targets (copies made after taskkill, before the journal) and
// renamed in place, the old ones kept beside them. A kill may leave those names; the next run,
// whose package has newer versions of the same files there, removes or replaces them and
// installs exactly.
TEST(Interrupted, KilledDuringAnInstallIntoAFolderOnAnotherVolumeTheNextRunMakesItExact) {
  const Versions& v = versions();
  std::mt19937 random(kSeed + 2);
  const std::string linked = "lib5";
  const Tree next = [&] {
    Tree t = v.second;
    for (const auto& [path, content] : v.first) {
      if (path.rfind(linked + "/", 0) == 0) t[path] = "v3 " + path;
    }
    return t;
  }();
  const std::string nextZip = ht::test::makeZip(entriesOf(next)).bytes;

  int64_t windowUs = INT64_MAX;
  for (int calibration = 0; calibration < 2; ++calibration) {
    UpdaterSandbox box(memoryBackedTempFolder());
    FolderOnAnotherVolume elsewhere(box.root());
    if (elsewhere.path().empty())
      GTEST_SKIP() << "no second volume beside the sandbox (/dev/shm and the temporary folder are one)";
    writeTree(box.install(), v.old);
    linkToAnotherVolume(box.install(), linked, elsewhere.path());
    ht::platform::ProcessOutcome outcome;
    Interruption run(box);
    const Timing t = run.measure({"-zip", box.packageBytes("v2.zip", v.firstZip), "-dir", box.installArg()},
                                 From::Taskkill, outcome);
    ASSERT_EQ(outcome.exitCode, 0) << outcome.err;
    ASSERT_GE(t.commitUs, 0);
    windowUs = std::min(windowUs, t.commitUs + t.commitUs / 4);
    std::cout << "[ kills    ] a whole run with " << linked << " on another volume: commit " << t.commitUs
              << " us after taskkill; kills within " << windowUs << " us" << std::endl;
  }

  std::map<Found, int> tally;
  int namesLeft = 0;
  for (int round = 0; keepKilling(round, kInstallRounds, tally); ++round) {
    const int64_t delayUs = std::uniform_int_distribution<int64_t>(0, windowUs)(random);
    SCOPED_TRACE("seed " + std::to_string(kSeed + 2) + ", round " + std::to_string(round) + ", kill " +
                 std::to_string(delayUs) + " us after taskkill");
    UpdaterSandbox box(memoryBackedTempFolder());
    FolderOnAnotherVolume elsewhere(box.root());
    writeTree(box.install(), v.old);
    linkToAnotherVolume(box.install(), linked, elsewhere.path());
    const Snapshot old = snapshot(box.install(), "update");
    Interruption run(box);
    const KilledRun killed = run.runAndKill({"-zip", box.packageBytes("v2.zip", v.firstZip), "-dir", box.installArg()},
                                            From::Taskkill, delayUs);
    const Snapshot left = snapshot(box.install(), "update");
    namesLeft += left != withoutNamesBeside(left, true) ? 1 : 0;
    ++tally[checkAndFinish(box, killed, old, applied(old, v.first), 0, {next, nextZip}, true)];
    EXPECT_TRUE(fs::is_symlink(box.install() / linked));
    if (HasFatalFailure()) return;
  }
  report("install with a folder on another volume", tally);
  std::cout << "[ kills    ] " << namesLeft << " of " << kInstallRounds << " kills left names beside files"
            << std::endl;
  EXPECT_GT(roundsFound(tally), 0);
}

// The install fails late: the last file of the package, new in the installation's last folder,
// meets a disk error (EIO) as it is moved in. Every other file has been moved by then, so the
// undo has all of them to put back; it is killed at random moments.
TEST(Interrupted, KilledDuringTheUndoOfALateFailureTheNextRunFinishesTheUndoAndInstalls) {
  const Versions& v = versions();
  std::mt19937 random(kSeed + 1);
  const Tree late = [&] {
    Tree t = v.first;
    t["zz/late.dll"] = "late";
    return t;
  }();
  const std::string lateZip = ht::test::makeZip(entriesOf(late)).bytes;

  // Two whole runs first: status 1, exactly the old installation, and how long the undo takes
  // (the faster of the two).
  int64_t windowUs = INT64_MAX;
  for (int calibration = 0; calibration < 2; ++calibration) {
    UpdaterSandbox box(memoryBackedTempFolder());
    writeTree(box.install(), v.old);
    fs::create_directory(box.install() / "zz");
    box.failRenamesOnto(box.install() / "zz" / "late.dll");
    const Snapshot old = snapshot(box.install(), "update");
    const std::string dir = box.installArg();
    const std::string zip = box.packageBytes("late.zip", lateZip);
    ht::platform::ProcessOutcome outcome;
    Interruption run(box);
    const Timing t = run.measure({"-zip", zip, "-dir", dir}, From::RollbackLine, outcome);
    ASSERT_EQ(outcome.exitCode, 1) << outcome.err;
    const Snapshot after = snapshot(box.install(), "update");
    EXPECT_TRUE(after == old) << differences(after, old);
    const std::vector<std::string> last = lastRunLines(box.log());
    ASSERT_GE(last.size(), 3u);
    const std::string moved = ht::slashJoin({dir, "update/unzip", "zz/late.dll"});
    EXPECT_EQ(std::vector<std::string>(last.end() - 3, last.end()),
              logs::failedInstall(dir, moved, "rename " + moved + ": Input/output error"));
    windowUs = std::min(windowUs, t.endUs + t.endUs / 5);
    std::cout << "[ kills    ] a whole undo ends " << t.endUs << " us after its log line; kills within " << windowUs
              << " us" << std::endl;
  }

  std::map<Found, int> tally;
  for (int round = 0; keepKilling(round, kUndoRounds, tally); ++round) {
    const int64_t delayUs = std::uniform_int_distribution<int64_t>(0, windowUs)(random);
    SCOPED_TRACE("seed " + std::to_string(kSeed + 1) + ", round " + std::to_string(round) + ", kill " +
                 std::to_string(delayUs) + " us after the rollback line");
    UpdaterSandbox box(memoryBackedTempFolder());
    writeTree(box.install(), v.old);
    fs::create_directory(box.install() / "zz");
    box.failRenamesOnto(box.install() / "zz" / "late.dll");
    const Snapshot old = snapshot(box.install(), "update");
    Interruption run(box);
    const KilledRun killed = run.runAndKill({"-zip", box.packageBytes("late.zip", lateZip), "-dir", box.installArg()},
                                            From::RollbackLine, delayUs);
    box.failRenamesOnto({});
    ++tally[checkAndFinish(box, killed, old, applied(old, v.first), 1, {v.second, v.secondZip})];
    if (HasFatalFailure()) return;
  }
  report("undo", tally);
  EXPECT_GT(roundsFound(tally), 0);
}

#else

TEST(Interrupted, KillsAtRandomMomentsAreNativeOnly) {
  GTEST_SKIP() << "the kills at random moments run natively (SIGKILL); Wine's processes end otherwise";
}

#endif

}  // namespace
