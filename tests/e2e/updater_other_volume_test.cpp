// The built updater on an installation with a folder linked to another volume (a plugins folder
// moved to a second disk and linked back), where no rename from update/unzip can reach: the
// package's files for it are staged beside their targets and renamed in place. The install ends
// with exactly the new files there and nothing beside them; an install that fails gives back
// exactly the old ones, with their attributes. Under Wine the folder lies on /dev/shm (Wine
// gives tmpfs another volume serial number than a disk) and the links are Unix ones; the disk
// errors are injected natively only.
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "common/paths.h"
#include "expected_log.h"
#include "install_trees.h"
#include "temp_dir.h"
#include "updater_fixture.h"

namespace fs = std::filesystem;
using namespace ht::test;
using ht::test::EntryToWrite;

namespace {


class LinkedFolderOnAnotherVolume : public ::testing::Test {
 protected:
  void SetUp() override {
    if (elsewhere.path().empty()) {
      GTEST_SKIP() << "no volume beside the sandbox's (natively /dev/shm and the temporary folder are one; "
                      "on Windows only Wine's Z:\\dev\\shm is looked for)";
    }
    fs::create_directories(plugins() / "sub");
    writeFile(box.install() / "a.txt", "old a");
    writeFile(plugins() / "lib.dll", "old lib");
    writeFile(plugins() / "locked.dll", "old locked");
    setReadOnly(plugins() / "locked.dll", true);
    writeFile(plugins() / "keep.dll", "not in the package");
    writeFile(plugins() / "sub" / "deep.dll", "old deep");
    writeFile(shared(), "shared settings");
    setReadOnly(shared(), true);
#ifndef _WIN32
    // A file link to a read-only file outside the installation. (Wine renames the file a Unix
    // link leads to, not the link, so under Wine the package creates the file instead.)
    if (auto why = makeSymbolicLink(shared(), plugins() / "config.ini")) GTEST_SKIP() << *why;
#endif
    if (auto why = makeSymbolicLink(plugins(), box.install() / "plugins")) GTEST_SKIP() << *why;
    pluginsBefore = snapshot(plugins());
  }

  fs::path plugins() const {
    return elsewhere.path() / "plugins";
  }
  fs::path shared() const {
    return box.root() / "shared.ini";
  }

  // Replaced files (a read-only one and a file link among them) and new ones, in the linked
  // folder, in a new folder below it and in one that exists; and one outside it.
  std::vector<EntryToWrite> package() const {
    return {{.name = "a.txt", .content = "new a"},
            {.name = "plugins/config.ini", .content = "new config"},
            {.name = "plugins/fresh/one.dll", .content = "in a new folder"},
            {.name = "plugins/lib.dll", .content = "new lib"},
            {.name = "plugins/locked.dll", .content = "new locked"},
            {.name = "plugins/new.dll", .content = "new plugin", .externalAttrs = ht::test::unixAttrs(0100444)},
            {.name = "plugins/sub/deep.dll", .content = "new deep"}};
  }

  // The file link's target is never written through, nor its attribute changed.
  void expectTheLinkTargetUntouched() {
    EXPECT_EQ(readFile(shared()), "shared settings");
    EXPECT_TRUE(ht::test::isReadOnly(utf8(shared())));
  }

  // Whether `path` is (natively) or is not a symbolic link; Wine shows a Unix link as what it
  // leads to.
  static void expectLink(const fs::path& path, bool link) {
#ifndef _WIN32
    EXPECT_EQ(fs::is_symlink(path), link) << utf8(path);
#else
    (void)path;
    (void)link;
#endif
  }

  UpdaterSandbox box;
  FolderOnAnotherVolume elsewhere{box.root()};
  Snapshot pluginsBefore;
};

TEST_F(LinkedFolderOnAnotherVolume, ReplacedAndNewFilesAreInstalledExactlyWithNothingLeftBeside) {
  const auto outcome = box.run({"-zip", box.package("p.zip", package()), "-dir", box.installArg()});

  EXPECT_EQ(outcome.exitCode, 0) << outcome.err << "\n" << ::testing::PrintToString(box.log());
  // Nothing beside the files: the names of the staged copies and the kept old files are gone.
  // The replaced read-only file and the file link are plain files now, with the package's
  // attribute.
  const Snapshot want = {
      {"config.ini", {"new config"}},       {"fresh", {"<dir>"}},     {"fresh/one.dll", {"in a new folder"}},
      {"keep.dll", {"not in the package"}}, {"lib.dll", {"new lib"}}, {"locked.dll", {"new locked"}},
      {"new.dll", {"new plugin", true}},    {"sub", {"<dir>"}},       {"sub/deep.dll", {"new deep"}},
  };
  const Snapshot got = snapshot(plugins());
  EXPECT_EQ(got, want) << differences(got, want);
  expectLink(plugins() / "config.ini", false);
  expectTheLinkTargetUntouched();
  expectLink(box.install() / "plugins", true);
  EXPECT_EQ(readFile(box.install() / "a.txt"), "new a");
  EXPECT_EQ(box.log().back(), logs::succeeded());
}

// The install fails before the linked folder's files, amid them or after them all: a file meets
// a disk error as it is moved in, or, before the journal, a folder stands where the package has
// a file. The old files there come back over the new ones with their attributes (the file link
// too), and nothing stays beside them: neither the staged copies the install never reached nor
// the kept second name of the file that failed.
TEST_F(LinkedFolderOnAnotherVolume, AnInstallThatFailsGivesBackExactlyTheOldFilesAndNothingBeside) {
  const std::string dir = box.installArg();
  const auto unzipped = [&](const std::string& path) { return installPath(dir, "update/unzip/" + path); };
  const auto ioError = [](const std::string& from) { return "rename " + from + ": Input/output error"; };
  struct Case {
    const char* name;
    std::string failing;     // the package's path whose rename into place fails
    bool folderInTheWay;     // instead, a folder stands at that path before the run
    std::string copyFailed;  // the file the "复制文件出错" line names
    std::string failure;     // the run's error
  };
  const std::string staged = installPath(dir, "plugins/lib.dll") + "~ht<token>.new";
  const Case cases[] = {
      {"a disk error before the linked folder's files", "a.txt", false, unzipped("a.txt"), ioError(unzipped("a.txt"))},
      {"a disk error amid them, on a replaced file", "plugins/lib.dll", false, staged, ioError(staged)},
      {"a disk error after them all, on a new file in a new folder", "zz/late.dll", false, unzipped("zz/late.dll"),
       ioError(unzipped("zz/late.dll"))},
      {"a folder in the way, found before the journal", "zz-data", true, unzipped("zz-data"),
       "rename " + installPath(dir, "zz-data") + ": is a directory"},
  };
  std::vector<EntryToWrite> entries = package();
  entries.push_back({.name = "zz/late.dll", .content = "late"});
  entries.push_back({.name = "zz-data", .content = "a file"});
  const std::string zip = box.package("p.zip", entries);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.folderInTheWay) {
      fs::create_directory(box.install() / c.failing);
    } else {
#ifdef _WIN32
      std::cout << "[ skipped  ] " << c.name << ": disk errors are injected natively" << std::endl;
      continue;
#else
      box.failRenamesOnto(box.install() / c.failing);
#endif
    }
    const Snapshot before = snapshot(box.install(), "update");

    const auto outcome = box.run({"-zip", zip, "-dir", dir});

#ifndef _WIN32
    box.failRenamesOnto({});
#endif
    EXPECT_EQ(outcome.exitCode, 1) << outcome.err;
    std::vector<std::string> log = box.log();
    for (auto& line : log) line = withStageTokensMasked(line);
    ASSERT_GE(log.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(log.end() - 3, log.end()), logs::failedInstall(dir, c.copyFailed, c.failure));
    const Snapshot got = snapshot(plugins());
    EXPECT_EQ(got, pluginsBefore) << differences(got, pluginsBefore);
    expectLink(plugins() / "config.ini", true);
    expectTheLinkTargetUntouched();
    const Snapshot install = snapshot(box.install(), "update");
    EXPECT_EQ(install, before) << differences(install, before);
  }
}

}  // namespace

namespace {

// Files of the package whose names are those the versions before staged and kept beside their
// targets: the names beside a target carry the run's own token now, so these are files like any
// other, installed next to the file whose names they once were.
TEST_F(LinkedFolderOnAnotherVolume, PackageFilesNamedAsTheOldNamesBesideAreInstalledLikeAnyOther) {
  std::vector<EntryToWrite> entries = package();
  entries.push_back({.name = "plugins/lib.dll.ht-new", .content = "a file of the package"});
  entries.push_back({.name = "plugins/lib.dll.ht-old", .content = "another one"});

  const auto outcome = box.run({"-zip", box.package("p.zip", entries), "-dir", box.installArg()});

  EXPECT_EQ(outcome.exitCode, 0) << outcome.err << "\n" << ::testing::PrintToString(box.log());
  const Snapshot got = snapshot(plugins());
  EXPECT_EQ(readFile(plugins() / "lib.dll"), "new lib");
  EXPECT_EQ(readFile(plugins() / "lib.dll.ht-new"), "a file of the package");
  EXPECT_EQ(readFile(plugins() / "lib.dll.ht-old"), "another one");
  for (const auto& [name, state] : got) EXPECT_FALSE(isNameBeside(name, ".new") || isNameBeside(name, ".old")) << name;
}

// A run stopped after it staged files beside their targets but before its journal existed: the
// list of what it staged names them, and the next run removes them (and the folders it made for
// them, when empty) before it stages its own. Names of that form that the list doesn't name are
// not the updater's to remove.
TEST_F(LinkedFolderOnAnotherVolume, WhatARunStoppedBeforeItsJournalStagedGoesWithTheNextRun) {
  const std::string token = "00000001deadbeef";
  writeFile(plugins() / ("gone.dll~ht" + token + ".new"), "staged by the stopped run");
  fs::create_directories(plugins() / "made" / "deeper");
  writeFile(plugins() / "made" / "deeper" / ("x.dll~ht" + token + ".new"), "staged too");
  writeFile(plugins() / ("other.dll~ht" + token + ".new"), "not on the list");
  fs::create_directories(box.install() / "update");
  writeFile(box.install() / "update" / "install.staged", "HTSTAGED " + token +
                                                             "\nF plugins/gone.dll\nD plugins/made\nD plugins/made/deeper\n"
                                                             "F plugins/made/deeper/x.dll\nF ../outside.dll\n");

  const auto outcome = box.run({"-zip", box.package("p.zip", package()), "-dir", box.installArg()});

  EXPECT_EQ(outcome.exitCode, 0) << outcome.err << "\n" << ::testing::PrintToString(box.log());
  EXPECT_FALSE(fs::exists(plugins() / ("gone.dll~ht" + token + ".new")));
  EXPECT_FALSE(fs::exists(plugins() / "made"));
  EXPECT_EQ(readFile(plugins() / ("other.dll~ht" + token + ".new")), "not on the list");
  EXPECT_FALSE(fs::exists(box.install() / "update" / "install.staged"));
  EXPECT_EQ(readFile(plugins() / "lib.dll"), "new lib");
}

}  // namespace
