// Three releases of an application shipped as a maker ships them: each package made by `htpack
// make` from the release's folder, each installed by the built updater. After each install the
// folder holds exactly that release's files, the files the manager application and the user
// keep there, and the record of what was installed; a file a release drops goes, one the user
// changed since stays with its log line, and a failed install puts every removed file back.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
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

using Files = std::map<std::string, std::string>;

const Files kRelease1 = {{"app.exe", "app 1"}, {"docs/manual.txt", "the manual"}, {"plugins/a.dll", "a 1"}};
const Files kRelease2 = {{"app.exe", "app 2"},
                         {"docs/manual.txt", "the manual"},
                         {"plugins/a.dll", "a 2"},
                         {"plugins/old-plugin.dll", "old plugin"},
                         {"config.ini", "as shipped"}};
// Release 3 drops the manual, the old plugin and the config, and adds a plugin.
const Files kRelease3 = {{"app.exe", "app 3"}, {"plugins/a.dll", "a 3"}, {"plugins/new.dll", "new plugin"}};

class Releases : public ::testing::Test {
 protected:
  void SetUp() override {
    writeFile(box.install() / "user-notes.txt", "the user's own");
    before = snapshot(box.install(), "update");
  }

  // The package of `files` as htpack makes it, with release `number`.
  std::string packageOf(const Files& files, int number) {
    const fs::path dir = box.root() / ("release-" + std::to_string(number));
    for (const auto& [path, content] : files) {
      fs::create_directories((dir / path).parent_path());
      writeFile(dir / path, content);
    }
    const std::string out = utf8(box.root() / ("release-" + std::to_string(number) + ".zip"));
    const auto made =
        box.runProgram(HT_HTPACK_EXE, {"make", "-new", utf8(dir), "-out", out, "-release", std::to_string(number)});
    EXPECT_EQ(made.exitCode, 0) << made.err;
    return out;
  }

  ht::platform::ProcessOutcome install(const std::string& package) {
    return box.run({"-zip", package, "-dir", box.installArg()});
  }

  // What the folder must hold with `files` installed: what was there before the first install,
  // those files and their folders, and `extra`.
  Snapshot expected(const Files& files, const Files& extra = {}) {
    Snapshot want = before;
    for (const Files* set : {&files, &extra}) {
      for (const auto& [path, content] : *set) {
        want[path] = {content};
        for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
          want[path.substr(0, slash)] = {"<dir>"};
        }
      }
    }
    return want;
  }

  UpdaterSandbox box;
  Snapshot before;
};

TEST_F(Releases, EachInstallLeavesExactlyItsReleaseAndTheUsersOwnFiles) {
  const std::string v1 = packageOf(kRelease1, 1);
  const std::string v2 = packageOf(kRelease2, 2);
  const std::string v3 = packageOf(kRelease3, 3);

  for (const auto& [package, files] : std::vector<std::pair<std::string, Files>>{{v1, kRelease1}, {v2, kRelease2}}) {
    const auto outcome = install(package);
    ASSERT_EQ(outcome.exitCode, 0) << outcome.err;
    const Snapshot now = snapshot(box.install(), "update");
    EXPECT_EQ(now, expected(files)) << differences(now, expected(files));
    EXPECT_TRUE(fs::exists(box.install() / "update" / "installed.files"));
  }
  // The user changes the config the second release shipped; the third drops it, and it stays.
  writeFile(box.install() / "config.ini", "edited by the user");

  const auto outcome = install(v3);

  ASSERT_EQ(outcome.exitCode, 0) << outcome.err;
  const Snapshot now = snapshot(box.install(), "update");
  const Snapshot want = expected(kRelease3, {{"config.ini", "edited by the user"}});
  EXPECT_EQ(now, want) << differences(now, want);
  EXPECT_FALSE(fs::exists(box.install() / "docs" / "manual.txt"));
  EXPECT_FALSE(fs::exists(box.install() / "plugins" / "old-plugin.dll"));
  EXPECT_NE(std::find(box.log().begin(), box.log().end(),
                      logLine("info", filledIn(msg::kKeptChanged, {installPath(box.installArg(), "config.ini")}))),
            box.log().end())
      << ::testing::PrintToString(box.log());
  EXPECT_EQ(box.log().back(), logs::succeeded());
}

#ifndef _WIN32
// The second removal's rename fails as a failing disk would: the install is undone, and the file
// removed before it is back, byte for byte.
TEST_F(Releases, AFailedInstallPutsEveryRemovedFileBack) {
  ASSERT_EQ(install(packageOf(kRelease2, 2)).exitCode, 0);
  const Snapshot installed2 = snapshot(box.install(), "update");
  box.failRenamesOnto(box.install() / "update" / "backup" / "plugins" / "old-plugin.dll");

  const auto outcome = install(packageOf(kRelease3, 3));

  box.failRenamesOnto({});
  EXPECT_EQ(outcome.exitCode, 1) << outcome.err;
  const Snapshot now = snapshot(box.install(), "update");
  EXPECT_EQ(now, installed2) << differences(now, installed2);
}
#endif

// A file release 3 drops is held by another program, for longer than the install waits: the
// install gives up after it removed the others, is undone, and every removed file is back, byte
// for byte and with its read-only attribute. The install renames the package's files in first and
// makes the removals last, in byte order (config.ini, docs/manual.txt, plugins/old-plugin.dll),
// so no file of the package fails after a removal: the last removal's file is the one held. It is
// held sharing reading, as a virus scanner holds it: one held without any sharing can't be read,
// so nothing tells that it is still the file release 2 installed, and the release keeps it.
TEST_F(Releases, AnInstallThatGivesUpOnAHeldFilePutsEveryRemovedFileBack) {
#ifndef _WIN32
  GTEST_SKIP() << "POSIX has no sharing modes: a file another program has open can still be renamed, so nothing "
                  "holds a file here; the Windows build under Wine runs this test";
#endif
  ASSERT_EQ(install(packageOf(kRelease2, 2)).exitCode, 0);
  setReadOnly(box.install() / "docs" / "manual.txt", true);
  const Snapshot installed2 = snapshot(box.install(), "update");
  ASSERT_TRUE(installed2.at("docs/manual.txt").readOnly) << "the snapshots compare the attribute";
  const std::string v3 = packageOf(kRelease3, 3);
  // The holder counts from this run's stop of the manager application, not release 2's.
  fs::rename(box.install() / "update" / "update.log", box.install() / "update" / "release-2.log");
  RunningHolder holder(box, {"plugins/old-plugin.dll", "read", 30000}, 0);
  ASSERT_TRUE(holder.waitUntilHolding()) << holder.report();

  auto run = std::async(std::launch::async, [&] { return install(v3); });
  // While the install waits for the held file, the two removals before it are made.
  bool removedWhileWaiting = false;
  (void)waitUntil(
      [&] {
        if (!fs::exists(box.install() / "config.ini") && !fs::exists(box.install() / "docs" / "manual.txt")) {
          removedWhileWaiting = true;
        }
        return removedWhileWaiting || run.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
      },
      120000);
  const auto outcome = run.get();
  const std::string held = holder.report();

  EXPECT_EQ(outcome.exitCode, 1) << outcome.err;
  EXPECT_TRUE(removedWhileWaiting) << "config.ini and docs/manual.txt were never both gone while the run went on";
  EXPECT_NE(held.find("stop seen\n"), std::string::npos) << held;
  EXPECT_EQ(held.find("let go"), std::string::npos) << held;
  const Snapshot now = snapshot(box.install(), "update");
  EXPECT_EQ(now, installed2) << differences(now, installed2);
  const std::string dir = box.installArg();
  const std::string path = ht::systemJoin(dir, "plugins/old-plugin.dll");
  const std::vector<std::string> last = lastRunLines(box.log());
  ASSERT_GE(last.size(), 3u);
  EXPECT_EQ(last[last.size() - 3], logs::copyFailed(path));
  // The backup holds a second name of the file (the volume takes links), and deleting it, the
  // removal's first step, is what is refused: the holder shares no deleting, under any name.
  const std::string secondName = ht::systemJoin(dir, "update/backup/plugins/old-plugin.dll");
  EXPECT_EQ(last[last.size() - 2].rfind(
                logLineStart("error", filledIn(msg::kInstallFailed, {"remove " + secondName + ": "})), 0),
            0u)
      << last[last.size() - 2];
  EXPECT_EQ(last.back(), logs::rollback(dir));
}

}  // namespace
