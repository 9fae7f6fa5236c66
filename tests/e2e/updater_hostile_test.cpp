// The built updater against packages made to harm the installation or the updater itself, and on
// installations that are merely odd: names Windows turns into devices or streams, entries aimed
// at the updater's own working folder, names whose trailing dots and spaces Windows drops, a
// working folder spelled in another letter case, and trees deeper than any path allows.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "expected_log.h"
#include "platform/fs.h"
#include "updater_fixture.h"

namespace fs = std::filesystem;
using namespace ht::test;
using ht::test::EntryToWrite;

namespace {

bool endsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool anyLineHas(const std::vector<std::string>& lines, const std::string& part) {
  for (const auto& line : lines) {
    if (line.find(part) != std::string::npos) return true;
  }
  return false;
}

// The tree below `dir` (its folder "update" left out) read through the platform layer, which takes
// paths beyond 260 characters on Windows as well; the test's own std::filesystem does not.
void collectLong(const std::string& dir, const std::string& rel, Snapshot& out) {
  ht::platform::FileSystem& pfs = ht::platform::realFileSystem();
  auto entries = pfs.readDir(dir);
  ASSERT_TRUE(entries) << entries.error().text();
  for (const auto& e : *entries) {
    if (rel.empty() && e.name == "update") continue;
    const std::string path = dir + "/" + e.name;
    const std::string name = rel + e.name;
    if (e.isDir) {
      out[name] = {"<dir>", false};
      collectLong(path, name + "/", out);
      continue;
    }
    auto file = pfs.openRead(path);
    ASSERT_TRUE(file) << file.error().text();
    std::string content(4096, '\0');
    auto got = (*file)->read(content.data(), content.size());
    ASSERT_TRUE(got) << got.error().text();
    content.resize(*got);
    auto info = pfs.stat(path);
    ASSERT_TRUE(info) << info.error().text();
    out[name] = {content, (info->mode & ht::platform::mode::OwnerWrite) == 0};
  }
}

Snapshot longSnapshot(const std::string& dir) {
  Snapshot s;
  collectLong(dir, "", s);
  return s;
}

// Removes a tree through the platform layer, for the same reason.
void removeLong(const std::string& dir) {
  ht::platform::FileSystem& pfs = ht::platform::realFileSystem();
  if (auto entries = pfs.readDir(dir)) {
    for (const auto& e : *entries) {
      const std::string path = dir + "/" + e.name;
      if (e.isDir) {
        removeLong(path);
      } else {
        (void)pfs.chmod(path, 0666);
        (void)pfs.removeFile(path);
      }
    }
  }
  (void)pfs.removeDir(dir);
}

class HostilePackage : public ::testing::Test {
 protected:
  UpdaterSandbox box;
  const std::string dir = box.installArg();
};

TEST_F(HostilePackage, NamesThatWindowsTurnsIntoSomethingElseStopTheRunBeforeAnythingIsStopped) {
  struct Case {
    std::string entry;
    std::string quoted;
  };
  const std::vector<Case> cases = {
      {"x/NUL", R"("x/NUL")"},
      {"aux.txt", R"("aux.txt")"},
      {"COM1", R"("COM1")"},
      {"Nul .txt", R"("Nul .txt")"},
      {"ab:stream", R"("ab:stream")"},
      {"update/update.log", R"("update/update.log")"},
      {"update/backup/harlowin.exe", R"("update/backup/harlowin.exe")"},
      {"Update/Unzip./x.txt", R"("Update/Unzip./x.txt")"},
  };
  writeFile(box.install() / "update" / "update.log", "an earlier run's line\n");
  const Snapshot before = snapshot(box.install(), "update");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    const std::string zip = box.package("p.zip", {{.name = "a.txt", .content = "new a"},
                                                  {.name = c.entry, .content = "hostile"},
                                                  {.name = "z.txt", .content = "new z"}});
    const auto outcome = box.run({"-zip", zip, "-dir", dir});

    EXPECT_EQ(outcome.exitCode, 2) << outcome.err;
    EXPECT_TRUE(endsWith(outcome.err, "zip: unsafe entry name " + c.quoted + "\n")) << outcome.err;
    const Snapshot after = snapshot(box.install(), "update");
    EXPECT_EQ(after, before) << describe(after);
    const std::vector<std::string> log = box.log();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.front(), "an earlier run's line") << "the log keeps its history";
    EXPECT_FALSE(anyLineHas(log, "taskkill")) << "the manager application was not stopped";
  }
}

TEST_F(HostilePackage, OtherFilesOfTheWorkingFolderAreInstalled) {
  writeFile(box.install() / "update" / "update.log", "an earlier run's line\n");
  const std::string zip = box.package("p.zip", {{.name = "update/notes.txt", .content = "release notes"},
                                                {.name = "Update/backups/kept.txt", .content = "kept"}});
  const auto outcome = box.run({"-zip", zip, "-dir", dir});

  EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
  EXPECT_EQ(readFile(box.install() / "update" / "notes.txt"), "release notes");
  EXPECT_TRUE(fs::exists(box.install() / "Update" / "backups" / "kept.txt"));
  EXPECT_EQ(box.log().front(), "an earlier run's line");
  EXPECT_TRUE(anyLineHas(box.log(), fixedStart(msg::kSucceeded)));
}

// Trailing dots and spaces: Windows drops them from a name, and a deep installation folder
// (whose paths take the long form) must not keep them where a short one loses them.
TEST_F(HostilePackage, TheSamePackageGivesTheSameTreeInAShortAndAVeryLongInstallationFolder) {
  const std::vector<EntryToWrite> entries = {{.name = "a.", .content = "A"},
                                             {.name = "b ", .content = "B"},
                                             {.name = "c. .", .content = "C"},
                                             {.name = "d/e.", .content = "E"}};
  const std::string zip = box.package("p.zip", entries);
  const fs::path shortDir = box.root() / "s";
  const fs::path longParent = box.root() / std::string(200, 'L');
  const fs::path longDir = longParent / std::string(80, 'M');
  ASSERT_GT(utf8(longDir).size(), 260u);
  fs::create_directories(longParent);
  ASSERT_TRUE(ht::platform::realFileSystem().mkdir(utf8(longDir), 0777));
  std::vector<Snapshot> trees;
  for (const fs::path& install : {shortDir, longDir}) {
    SCOPED_TRACE(utf8(install));
    const auto outcome = box.run({"-zip", zip, "-dir", utf8(install)});
    EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
    trees.push_back(longSnapshot(utf8(install)));
  }
  removeLong(utf8(longDir));
  EXPECT_EQ(trees[0], trees[1]) << "short:\n" << describe(trees[0]) << "long:\n" << describe(trees[1]);
#ifdef _WIN32
  const Snapshot windowsNames = {
      {"a", {"A"}}, {"b", {"B"}}, {"c", {"C"}}, {"d", {"<dir>"}}, {"d/e", {"E"}}};
  EXPECT_EQ(trees[1], windowsNames) << describe(trees[1]);
#endif
}

// The working folder exists as "Update". Where letter case does not count (Windows) it is the
// updater's working folder, and the backup must not copy it into itself; where it counts, it
// is an ordinary folder of the installation and is backed up like any other.
TEST_F(HostilePackage, TheBackupLeavesOutTheWorkingFolderWhateverItsLetterCase) {
  fs::remove_all(box.install() / "update");
  fs::create_directories(box.install() / "Update");
  writeFile(box.install() / "Update" / "update.log", "an earlier run's line\n");
  writeFile(box.install() / "a.txt", "old a");
  // A folder where the package has a file fails the install, so the backup stays to be seen.
  fs::create_directories(box.install() / "b.txt");
  writeFile(box.install() / "b.txt" / "inside.txt", "a folder's file");
  const bool caseIgnored = fs::exists(box.install() / "update");
  const std::string zip = box.package("p.zip", {{.name = "a.txt", .content = "new a"},
                                                {.name = "b.txt", .content = "new b"}});
  const auto outcome = box.run({"-zip", zip, "-dir", dir});

  EXPECT_EQ(outcome.exitCode, 1) << outcome.err;
  EXPECT_EQ(readFile(box.install() / "a.txt"), "old a");
  const Snapshot backup = snapshot(box.install() / "update" / "backup");
  EXPECT_EQ(backup.count("a.txt"), 1u) << describe(backup);
  EXPECT_EQ(backup.count("b.txt/inside.txt"), 1u) << describe(backup);
  if (caseIgnored) {
    EXPECT_EQ(backup.size(), 4u) << "harlowin.exe, a.txt, b.txt/inside.txt only:\n" << describe(backup);
    EXPECT_EQ(box.log().front(), "an earlier run's line");
  } else {
    EXPECT_EQ(backup.count("Update/update.log"), 1u) << describe(backup);
  }
}

// One file below 16,000 folders: about the deepest a Windows path can reach, and far more than
// the native system allows. The run ends cleanly either way: installed, or refused with the
// file system's error and status 2, the installation untouched.
TEST_F(HostilePackage, APackageNestedDeeperThanAnyPathEndsCleanly) {
  std::string name;
  for (int i = 0; i < 16000; ++i) name += "d/";
  name += "bottom.txt";
  const Snapshot before = snapshot(box.install(), "update");
  const std::string zip = box.package("deep.zip", {{.name = name, .content = "deep"}});
  const auto outcome = box.run({"-zip", zip, "-dir", dir});

  if (outcome.exitCode == 0) {
    EXPECT_TRUE(fs::is_directory(box.install() / "d")) << "installed";
    return;
  }
  EXPECT_EQ(outcome.exitCode, 2) << outcome.err.substr(0, 300);
  const bool clearError = outcome.err.rfind("mkdir ", 0) == 0 || outcome.err.rfind("open ", 0) == 0;
  EXPECT_TRUE(clearError) << outcome.err.substr(0, 300);
  EXPECT_EQ(snapshot(box.install(), "update"), before);
  EXPECT_FALSE(anyLineHas(box.log(), "taskkill"));
}

}  // namespace
