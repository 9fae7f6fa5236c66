// Delta packages run by the built updater as the manager application runs it: a release
// sequence shipped as deltas installs exactly; a delta made against other files ends with status
// 5 before taskkill, naming the first file that differs, with nothing touched; and a run killed
// while it applies the patches leaves the installation as it was, the next run making it exact.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <signal.h>
#endif

#include <chrono>
#include <filesystem>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "delta_package.h"
#include "expected_log.h"
#include "install_trees.h"
#include "manifest.h"
#include "manifest_package.h"
#include "updater_fixture.h"

namespace fs = std::filesystem;
using namespace ht::test;

namespace {

// `tree` with every `every`-th file changed in a few places, as a rebuilt program changes.
Tree changedInPlaces(const Tree& tree, const std::string& version, int every) {
  Tree out = tree;
  int n = 0;
  for (auto& [path, content] : out) {
    if (n++ % every != 0 || content.size() < 64) continue;
    for (size_t at = 17; at + version.size() < content.size(); at += content.size() / 3 + 1) {
      content.replace(at, version.size(), version);
    }
  }
  return out;
}

// The delta from `old` to `release`: a changed file as a patch against its old content, an added
// file whole, an unchanged one left out, a dropped one removed.
std::string deltaPackage(const Tree& old, const Tree& release, uint64_t number, uint64_t base) {
  ht::updater::Manifest manifest;
  manifest.release = number;
  manifest.base = base;
  std::vector<EntryToWrite> entries;
  for (const auto& [path, content] : release) {
    manifest.files.push_back(listedFile(path, content));
    const auto before = old.find(path);
    if (before == old.end()) {
      entries.push_back({.name = path, .content = content});
    } else if (before->second != content) {
      manifest.patches.push_back({path, before->second.size(), sha256Of(before->second)});
      entries.push_back(patchEntry(path, before->second, content));
    }
  }
  for (const auto& [path, content] : old) {
    if (!release.count(path)) manifest.removals.push_back({path, sha256Of(content)});
  }
  return makeZip(withManifest(entries, ht::updater::manifestText(manifest))).bytes;
}

// The installation `install` should hold after `release`: its files, and the files there that
// no release listed (the manager application's stand-in) as they are.
Snapshot expectedAfter(const fs::path& install, const Tree& old, const Tree& release) {
  TempFolder folder;
  writeTree(folder.path(), release);
  for (const auto& [path, state] : snapshot(install, "update")) {
    if (state.content != "<dir>" && !old.count(path) && !release.count(path))
      writeFile(folder.path() / path, state.content);
  }
  return snapshot(folder.path());
}

struct Releases {
  Tree v1 = installationTree("v1", 4, 12, 1 << 20);
  Tree v2 = [&] {
    Tree t = changedInPlaces(v1, "v2", 3);
    t.erase(t.begin()->first);
    t["added/new.dll"] = "added in release 2";
    return t;
  }();
  Tree v3 = changedInPlaces(v2, "v3", 4);
};

const Releases& releases() {
  static const Releases r;
  return r;
}

TEST(Delta, AReleaseSequenceShippedAsDeltasInstallsExactly) {
  const Releases& r = releases();
  UpdaterSandbox box;
  writeTree(box.install(), r.v1);
  const struct {
    const Tree& from;
    const Tree& to;
    uint64_t number;
  } steps[] = {{r.v1, r.v2, 2}, {r.v2, r.v3, 3}};
  for (const auto& step : steps) {
    SCOPED_TRACE("release " + std::to_string(step.number));
    const Snapshot expected = expectedAfter(box.install(), step.from, step.to);
    const std::string zip = deltaPackage(step.from, step.to, step.number, step.number - 1);
    // Release 2's delta meets no record of release 1: every file is read.
    const auto outcome = box.run({"-zip", box.packageBytes("delta.zip", zip), "-dir", box.installArg()});
    ASSERT_EQ(outcome.exitCode, 0) << outcome.err;
    const Snapshot now = snapshot(box.install(), "update");
    EXPECT_TRUE(now == expected) << differences(now, expected);
    EXPECT_TRUE(fs::exists(box.install() / "update" / "installed.files"));
  }
}

TEST(Delta, OneMadeAgainstOtherFilesEndsWithStatus5BeforeTaskkillNamingTheFirst) {
  const Releases& r = releases();
  // The first file release 3's delta patches, and the first it leaves out.
  std::string patched, unchanged;
  for (const auto& [path, content] : r.v3) {
    const auto before = r.v2.find(path);
    if (before == r.v2.end()) continue;
    if (before->second != content && patched.empty()) patched = path;
    if (before->second == content && unchanged.empty()) unchanged = path;
  }
  ASSERT_FALSE(patched.empty());
  ASSERT_FALSE(unchanged.empty());
  const std::string zip = deltaPackage(r.v2, r.v3, 3, 0);
  const struct {
    const char* name;
    std::function<void(const fs::path&)> change;
    std::string named;
  } cases[] = {
      {"a byte changed in a base file",
       [&](const fs::path& dir) {
         std::string content = readFile(dir / patched);
         content[content.size() / 2] ^= 1;
         writeFile(dir / patched, content);
       },
       patched},
      {"a base file missing", [&](const fs::path& dir) { fs::remove(dir / patched); }, patched},
      {"a base file the user replaced", [&](const fs::path& dir) { writeFile(dir / patched, "my own"); }, patched},
      {"an unchanged file changed, with no record of the release",
       [&](const fs::path& dir) { writeFile(dir / unchanged, "edited"); }, unchanged},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdaterSandbox box;
    writeTree(box.install(), r.v2);
    c.change(box.install());
    const Snapshot before = snapshot(box.install(), "update");

    const auto outcome = box.run({"-zip", box.packageBytes("delta.zip", zip), "-dir", box.installArg()});

    const std::string text = "the package does not fit the installed files: " + c.named;
    EXPECT_EQ(outcome.exitCode, 5) << outcome.err;
    EXPECT_EQ(outcome.err, text + "\n");
    EXPECT_EQ(snapshot(box.install(), "update"), before);
    EXPECT_EQ(readFile(box.taskkillHook(".ran")), "");
    ASSERT_FALSE(box.log().empty());
    EXPECT_EQ(box.log().back(), logLine("error", text));
    EXPECT_FALSE(fs::exists(box.install() / "update" / "install.journal"));
  }
}

#ifndef _WIN32
// The updater's process that works on `install`, found by its command line; 0 when none.
long updaterWorkingOn(const std::string& install) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    if (readFile(entry.path() / "comm") != "updater\n") continue;
    std::string cmdline = readFile(entry.path() / "cmdline");
    if (cmdline.find(install) != std::string::npos) return std::stol(pid);
  }
  return 0;
}
#endif

TEST(Delta, ARunKilledWhileItAppliesThePatchesLeavesTheInstallationAndTheNextRunIsExact) {
#ifdef _WIN32
  GTEST_SKIP() << "kills at random moments are native only (the test finds the run by its /proc entry)";
#else
  // Large files changed in places: their patches take the extraction a while.
  Tree v1 = installationTree("v1", 2, 6, 1 << 20);
  for (int i = 0; i < 6; ++i) v1["big/part" + std::to_string(i) + ".bin"] = std::string(3 << 20, 'a' + i) + "end";
  const Tree v2 = changedInPlaces(v1, "v2", 1);
  const std::string zip = deltaPackage(v1, v2, 2, 1);

  // How long a whole run takes from its process's start to taskkill: the kills come in there,
  // counted from the moment the process is seen, whatever the machine's load does to the start.
  int64_t windowUs = 0;
  {
    UpdaterSandbox box;
    writeTree(box.install(), v1);
    writeFile(box.taskkillHook(".ran"), "");  // the stand-in notes its run there
    const std::string package = box.packageBytes("d.zip", zip);
    auto run = std::async(std::launch::async, [&] { return box.run({"-zip", package, "-dir", box.installArg()}); });
    while (updaterWorkingOn(box.installArg()) == 0 &&
           run.wait_for(std::chrono::microseconds(100)) != std::future_status::ready) {
    }
    const auto start = std::chrono::steady_clock::now();
    while (readFile(box.taskkillHook(".ran")).empty() &&
           run.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
    }
    windowUs = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
    ASSERT_EQ(run.get().exitCode, 0);
  }
  std::mt19937 random(20261218);
  int killedBeforeTaskkill = 0;
  int rounds = 0;
  // Twelve rounds, and more (up to three times as many) while none was killed in time.
  for (int round = 0; round < 12 || (killedBeforeTaskkill == 0 && round < 36); ++round, ++rounds) {
    const int64_t delayUs = std::uniform_int_distribution<int64_t>(windowUs / 10, windowUs)(random);
    SCOPED_TRACE("round " + std::to_string(round) + ", kill " + std::to_string(delayUs) +
                 " us after the process started");
    UpdaterSandbox box;
    writeTree(box.install(), v1);
    const Snapshot before = snapshot(box.install(), "update");
    const Snapshot expected = expectedAfter(box.install(), v1, v2);
    const std::string package = box.packageBytes("d.zip", zip);
    writeFile(box.taskkillHook(".ran"), "");
    auto run = std::async(std::launch::async, [&] { return box.run({"-zip", package, "-dir", box.installArg()}); });
    long pid = 0;
    while ((pid = updaterWorkingOn(box.installArg())) == 0 &&
           run.wait_for(std::chrono::microseconds(100)) != std::future_status::ready) {
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delayUs));
    if (pid != 0 && readFile(box.taskkillHook(".ran")).empty()) ::kill(static_cast<pid_t>(pid), SIGKILL);
    const auto outcome = run.get();
    const bool killed = outcome.signal == SIGKILL && readFile(box.taskkillHook(".ran")).empty();
    if (killed) {
      ++killedBeforeTaskkill;
      const Snapshot killedAt = snapshot(box.install(), "update");
      EXPECT_TRUE(killedAt == before) << "a kill before taskkill touched the installation: "
                                      << differences(killedAt, before);
    }
    // A run that got past taskkill (the kill came late, or not at all) is the journal's to undo
    // or finish; one that installed, or that the next run finishes, leaves the record of release
    // 2, which the same delta no longer fits (5). Either way the installation ends exact.
    const auto next = box.run({"-zip", package, "-dir", box.installArg()});
    if (killed) {
      EXPECT_EQ(next.exitCode, 0) << next.err;
    } else {
      EXPECT_TRUE(next.exitCode == 0 || next.exitCode == 5) << next.exitCode << ": " << next.err;
    }
    const Snapshot now = snapshot(box.install(), "update");
    EXPECT_TRUE(now == expected) << differences(now, expected);
  }
  std::cout << "[ kills    ] " << killedBeforeTaskkill << " of " << rounds
            << " runs killed while extracting and patching" << std::endl;
  EXPECT_GT(killedBeforeTaskkill, 0);
#endif
}

}  // namespace
