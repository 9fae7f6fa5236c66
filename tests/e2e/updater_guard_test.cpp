// The built updater where the machine is odd rather than the package: a working folder that is a
// link to another folder, working folders of an earlier run that are links, a volume without
// room for the update, and an installation folder given in the \\?\ form.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/paths.h"
#include "expected_log.h"
#include "platform/process.h"
#include "updater_fixture.h"

#ifdef _WIN32
#include "../../platform/win32/windows_api.h"
#endif

namespace fs = std::filesystem;
using namespace ht::test;
using ht::test::EntryToWrite;

namespace {

[[maybe_unused]] bool contains(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

// Makes `link` a link to the folder `target`, which must hold a file named "marker": natively a
// symbolic link; on Windows a junction (which any user may make), else a symbolic link. Returns
// why it could not.
std::optional<std::string> linkFolder(const fs::path& target, const fs::path& link) {
#ifdef _WIN32
  std::string why;
  auto cmd = ht::platform::findOnPath("cmd");
  if (cmd) {
    ht::platform::ProcessSpec request;
    request.program = *cmd;
    request.args = {"/c", "mklink", "/J", utf8(link), utf8(target)};
    request.stdoutMode = ht::platform::StreamMode::Capture;
    request.stderrMode = ht::platform::StreamMode::Capture;
    auto made = ht::platform::runProcess(request);
    why = made ? "mklink /J: " + made->failureText() + " " + made->out + made->err : made.error().text();
  } else {
    why = cmd.error().text();
  }
  std::error_code failed;
  if (!fs::exists(link / "marker", failed)) {
    const DWORD flags = SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
    if (!CreateSymbolicLinkW(link.wstring().c_str(), target.wstring().c_str(), flags)) {
      why += "; CreateSymbolicLinkW: error " + std::to_string(GetLastError());
    }
  }
#else
  std::string why;
  std::error_code failed;
  fs::create_directory_symlink(target, link, failed);
  if (failed) return failed.message();
#endif
  // Whatever was made must lead to the target.
  std::error_code missing;
  if (!fs::exists(link / "marker", missing)) return why + " (no link that leads to its target was made)";
  return std::nullopt;
}

class OddMachine : public ::testing::Test {
 protected:
  // A folder outside the installation with files that must survive whatever the run does.
  fs::path makeElsewhere(const std::string& name) {
    const fs::path p = box.root() / name;
    fs::create_directories(p / "backup");
    fs::create_directories(p / "unzip");
    writeFile(p / "marker", "not the updater's");
    writeFile(p / "backup" / "keep.txt", "kept in backup");
    writeFile(p / "unzip" / "keep.txt", "kept in unzip");
    writeFile(p / "update.log", "someone else's log\n");
    return p;
  }

  UpdaterSandbox box;
  const std::string dir = box.installArg();
};

// A user who may write to the installation folder must not make the updater (which may run with
// more rights) empty or write another folder.
TEST_F(OddMachine, AWorkingFolderThatIsALinkIsRefusedBeforeAnythingIsTouched) {
  const fs::path elsewhere = makeElsewhere("elsewhere");
  writeFile(box.install() / "a.txt", "old a");
  fs::remove_all(box.install() / "update");
  if (auto why = linkFolder(elsewhere, box.install() / "update")) {
    GTEST_SKIP() << "this system can't link a folder here: " << *why;
  }
  const Snapshot elsewhereBefore = snapshot(elsewhere);
  const Snapshot installBefore = snapshot(box.install(), "update");
  const std::string zip = box.package("p.zip", {{.name = "a.txt", .content = "new a"}});

  const auto outcome = box.run({"-zip", zip, "-dir", dir, "-restart", "1"});

  EXPECT_EQ(outcome.exitCode, 2) << outcome.err;
  EXPECT_EQ(outcome.err, ht::slashJoin({dir, "update"}) + " is a link, not a folder: refusing to work through it\n");
  EXPECT_EQ(outcome.out, "");
  const Snapshot elsewhereAfter = snapshot(elsewhere);
  EXPECT_EQ(elsewhereAfter, elsewhereBefore) << describe(elsewhereAfter);
  const Snapshot installAfter = snapshot(box.install(), "update");
  EXPECT_EQ(installAfter, installBefore) << describe(installAfter);
  EXPECT_TRUE(box.managerStarts().empty());
}

// A file named "update" where the run keeps its working folder: refused on both builds with
// the same status and message, and nothing is touched, the file least of all.
TEST_F(OddMachine, AFileNamedUpdateIsRefusedBeforeAnythingIsTouched) {
  writeFile(box.install() / "a.txt", "old a");
  fs::remove_all(box.install() / "update");
  writeFile(box.install() / "update", "a file of the user's");
  const Snapshot before = snapshot(box.install());
  const std::string zip = box.package("p.zip", {{.name = "a.txt", .content = "new a"}});

  const auto outcome = box.run({"-zip", zip, "-dir", dir, "-restart", "1"});

  EXPECT_EQ(outcome.exitCode, 2) << outcome.err;
  EXPECT_EQ(outcome.err, ht::slashJoin({dir, "update"}) +
                             " is a file, not a folder: the update needs that name for its working folder\n");
  EXPECT_EQ(outcome.out, "");
  const Snapshot after = snapshot(box.install());
  EXPECT_EQ(after, before) << describe(after);
  EXPECT_TRUE(box.managerStarts().empty());
}

// The working folders of an earlier run that are links: emptying them removes the link itself,
// never what it leads to, and the run installs.
TEST_F(OddMachine, BackupAndExtractionFoldersThatAreLinksAreRemovedNotFollowed) {
  const fs::path backupTarget = makeElsewhere("backup-target");
  const fs::path unzipTarget = makeElsewhere("unzip-target");
  for (const auto& [target, name] : {std::pair{backupTarget, "backup"}, std::pair{unzipTarget, "unzip"}}) {
    if (auto why = linkFolder(target, box.install() / "update" / name)) {
      GTEST_SKIP() << "this system can't link a folder here: " << *why;
    }
  }
  const Snapshot backupBefore = snapshot(backupTarget);
  const Snapshot unzipBefore = snapshot(unzipTarget);
  writeFile(box.install() / "a.txt", "old a");
  const std::string zip = box.package("p.zip", {{.name = "a.txt", .content = "new a"}});

  const auto outcome = box.run({"-zip", zip, "-dir", dir});

  EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
  EXPECT_EQ(readFile(box.install() / "a.txt"), "new a");
  const Snapshot backupAfter = snapshot(backupTarget);
  EXPECT_EQ(backupAfter, backupBefore) << describe(backupAfter);
  const Snapshot unzipAfter = snapshot(unzipTarget);
  EXPECT_EQ(unzipAfter, unzipBefore) << describe(unzipAfter);
  EXPECT_FALSE(fs::exists(box.install() / "update" / "backup"));
  EXPECT_FALSE(fs::exists(box.install() / "update" / "unzip"));
}

// Links inside the installation work as what they stand for: a plugins folder that lives
// elsewhere takes its updates through its link (the backup copies it as a folder), a link to an
// ancestor doesn't make the backup go round, and a file link that the package replaces goes
// aside whole: its target keeps its content and its read-only attribute.
TEST_F(OddMachine, LinksInsideTheInstallationWorkAsWhatTheyStandFor) {
#ifdef _WIN32
  GTEST_SKIP() << "Wine 8 can't make junctions, and its symbolic links are not those of Windows: tested natively";
#else
  const fs::path elsewhere = makeElsewhere("plugins-elsewhere");
  writeFile(elsewhere / "lib.dll", "old lib");
  writeFile(box.install() / "a.txt", "old a");
  writeFile(box.install() / "marker", "the installation");
  fs::create_directories(box.install() / "sub");
  if (auto why = linkFolder(elsewhere, box.install() / "plugins")) GTEST_SKIP() << *why;
  if (auto why = linkFolder(box.install(), box.install() / "sub" / "loop")) GTEST_SKIP() << *why;
  const fs::path shared = box.root() / "shared.ini";
  writeFile(shared, "shared settings");
  setReadOnly(shared, true);
  fs::create_symlink(shared, box.install() / "config.ini");
  const Snapshot elsewhereBefore = snapshot(elsewhere);
  const std::string zip = box.package("p.zip", {{.name = "a.txt", .content = "new a"},
                                                {.name = "config.ini", .content = "new config"},
                                                {.name = "plugins/lib.dll", .content = "new lib"},
                                                {.name = "plugins/new.dll", .content = "new plugin"}});

  const auto outcome = box.run({"-zip", zip, "-dir", dir});

  EXPECT_EQ(outcome.exitCode, 0) << outcome.err << describe(snapshot(box.install() / "update"));
  EXPECT_EQ(readFile(box.install() / "a.txt"), "new a");
  EXPECT_TRUE(fs::is_symlink(box.install() / "plugins"));
  Snapshot elsewhereExpected = elsewhereBefore;
  elsewhereExpected["lib.dll"] = {"new lib"};
  elsewhereExpected["new.dll"] = {"new plugin"};
  const Snapshot elsewhereAfter = snapshot(elsewhere);
  EXPECT_EQ(elsewhereAfter, elsewhereExpected) << describe(elsewhereAfter);
  EXPECT_TRUE(fs::is_symlink(box.install() / "sub" / "loop"));
  EXPECT_FALSE(fs::is_symlink(box.install() / "config.ini"));
  EXPECT_EQ(readFile(box.install() / "config.ini"), "new config");
  EXPECT_EQ(readFile(shared), "shared settings");
  EXPECT_EQ(fs::status(shared).permissions() & fs::perms::owner_write, fs::perms::none) << "still read-only";
#endif
}

#ifndef _WIN32
// A tmpfs of 32 MiB mounted for the test's scope (the test must run as root).
class SmallVolume {
 public:
  explicit SmallVolume(const fs::path& dir) : dir_(dir) {
    fs::create_directories(dir);
    mounted_ = tool("mount", {"-t", "tmpfs", "-o", "size=32m", "tmpfs", utf8(dir)}, why_);
  }
  ~SmallVolume() {
    std::string ignored;
    if (mounted_) (void)tool("umount", {utf8(dir_)}, ignored);
  }
  SmallVolume(const SmallVolume&) = delete;
  SmallVolume& operator=(const SmallVolume&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }
  uint64_t available() const { return fs::space(dir_).available; }

 private:
  static bool tool(const std::string& name, const std::vector<std::string>& args, std::string& why) {
    auto program = ht::platform::findOnPath(name);
    if (!program) {
      why = program.error().text();
      return false;
    }
    ht::platform::ProcessSpec request;
    request.program = *program;
    request.args = args;
    request.stderrMode = ht::platform::StreamMode::Capture;
    auto outcome = ht::platform::runProcess(request);
    if (!outcome) {
      why = outcome.error().text();
      return false;
    }
    why = outcome->err;
    return outcome->succeeded();
  }

  fs::path dir_;
  bool mounted_ = false;
  std::string why_;
};
#endif

// A package that declares more than the volume has free (64 MiB of zeros, 64 KiB compressed) is
// refused before the backup; a small one on the same volume goes through.
TEST_F(OddMachine, APackageLargerThanTheFreeSpaceIsRefusedBeforeTheDiskFills) {
#ifdef _WIN32
  GTEST_SKIP() << "a small volume is mounted only by the native build's test";
#else
  SmallVolume volume(box.root() / "volume");
  if (!volume.mounted()) {
    GTEST_SKIP() << "can't mount a tmpfs here (the test must run as root): " << volume.why();
  }
  const fs::path install = box.root() / "volume" / "app";
  fs::create_directories(install / "update");
  copyProgram(box.install() / "harlowin.exe", install / "harlowin.exe");
  writeFile(install / "settings.ini", "old settings");
  const Snapshot before = snapshot(install, "update");
  const std::string big = box.package("big.zip", {{.name = "zeros.bin", .content = std::string(64 << 20, '\0')},
                                                  {.name = "settings.ini", .content = "new settings"}});
  const uint64_t freeBefore = volume.available();

  const auto outcome = box.run({"-zip", big, "-dir", utf8(install)});

  EXPECT_EQ(outcome.exitCode, 2) << outcome.err;
  const std::string text = "not enough free space for the update: needs ";
  EXPECT_TRUE(contains(outcome.err, text)) << outcome.err;
  EXPECT_TRUE(contains(outcome.err, " are free on the volume of " + utf8(install) + "\n")) << outcome.err;
  const uint64_t freeAfter = volume.available();
  EXPECT_LT(freeBefore - freeAfter, 1u << 20) << "bytes written: " << freeBefore - freeAfter;
  const Snapshot after = snapshot(install, "update");
  EXPECT_EQ(after, before) << describe(after);
  const std::vector<std::string> log = maskedLogLines(readFile(install / "update" / "update.log"));
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0], logs::opened());
  EXPECT_TRUE(contains(log[1], "level=error msg=\"" + text)) << log[1];

  const std::string small = box.package("small.zip", {{.name = "settings.ini", .content = "new settings"}});
  const auto fits = box.run({"-zip", small, "-dir", utf8(install)});
  EXPECT_EQ(fits.exitCode, 0) << fits.err;
  EXPECT_EQ(readFile(install / "settings.ini"), "new settings");
#endif
}

// The installation folder in the long form: the parts the updater joins to it with '/' are made
// valid for it by the platform layer, and the log shows the paths as they were joined.
TEST_F(OddMachine, AnInstallationFolderInTheLongFormIsUpdated) {
#ifndef _WIN32
  GTEST_SKIP() << "the \\\\?\\ form is a Windows path";
#else
  const std::string longDir = "\\\\?\\" + dir;
  writeFile(box.install() / "a.txt", "old a");
  const std::string zip =
      box.package("p.zip", {{.name = "a.txt", .content = "new a"}, {.name = "sub/b.txt", .content = "new b"}});

  const auto outcome = box.run({"-zip", zip, "-dir", longDir, "-restart", "1"});

  EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
  EXPECT_EQ(readFile(box.install() / "a.txt"), "new a");
  EXPECT_EQ(readFile(box.install() / "sub" / "b.txt"), "new b");
  EXPECT_FALSE(fs::exists(box.install() / "update" / "unzip"));
  EXPECT_EQ(box.log(), logs::successfulRun(longDir, zip, true));
  // Started again (and waited for), by a name it can find its own folder with.
  const std::vector<std::string> starts = box.managerStarts();
  ASSERT_EQ(starts.size(), 2u) << ::testing::PrintToString(starts);
  EXPECT_EQ(starts[1], "ended");
#endif
}

}  // namespace
