// A run that made a missing installation path for its lock and then refuses the package before
// its backup takes away what it made, its working folder included; an extraction failure keeps
// the working folders, and a run that another run keeps out of the folder touches nothing.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/paths.h"
#include "held_file.h"
#include "memory_fs.h"
#include "package_trust.h"
#include "signed_package.h"
#include "stepping_clock.h"
#include "temp_dir.h"
#include "update_run.h"
#include "zip_writer.h"

namespace ht::updater {
namespace {

using test::MemoryFs;

const std::string kInstall = "/new/apps/manager";
const std::string kZip = "/downloads/package.zip";

// The in-memory file system with two things only a race shows: a file that someone puts where
// the run makes its working folder, and a lock that another run took first.
class RacedFs : public MemoryFs {
 public:
  Status mkdir(const std::string& path, uint32_t perm) override {
    if (path == plantFileAt) putFile(path, "planted");
    return MemoryFs::mkdir(path, perm);
  }
  Result<std::unique_ptr<platform::FolderLock>> lockFolder(const std::string& path) override {
    if (lockTaken) return pathError("lock", path, "held by another run", ErrorKind::Busy);
    return MemoryFs::lockFolder(path);
  }
  std::string plantFileAt;
  bool lockTaken = false;
};

// 20 MiB of zeros: a small package that declares much.
std::string largeDeclaring() {
  return test::makeZip(
             {{.name = "a.txt", .content = "new a"}, {.name = "zeros.bin", .content = std::string(20 << 20, '\0')}})
      .bytes;
}

class MadeFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    // taskkill is looked up on PATH: an empty folder keeps every run from starting a program.
    test::makeDir(root_.join("nothing-on-path"));
    path_.emplace("PATH", root_.join("nothing-on-path"));
    auto trust = trustFromPems({test::testKeyText("trusted-1.pub.pem")}, 0);
    ASSERT_TRUE(trust.isOk()) << trust.error().text();
    signed_ = *trust;
  }

  test::TempDir root_;
  std::optional<test::ScopedEnvironmentVariable> path_;
  test::SteppingClock clock_;
  PackageTrust signed_;
};

TEST_F(MadeFolders, ARefusalBeforeTheBackupTakesAwayWhatTheRunMade) {
  const std::string good = test::signedZip(largeDeclaring(), "trusted-1", 3);
  struct Case {
    const char* name;
    bool withKeys;
    std::string package;
    uint64_t free;
  };
  const Case cases[] = {
      {"the signature", true, largeDeclaring(), 1ull << 40},
      {"no room for the copy", true, good, good.size()},
      {"no room for the update", true, good, 20 << 20},
      {"no room, a build without keys", false, largeDeclaring(), 20 << 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RacedFs fs;
    fs.makeDirs("/downloads");
    fs.putFile(kZip, c.package);
    fs.setFreeSpace(c.free);
    const PackageTrust trust = c.withKeys ? signed_ : PackageTrust{};
    EXPECT_EQ(runUpdater({"updater", "-zip", kZip, "-dir", kInstall}, fs, clock_, trust), 2);
    EXPECT_FALSE(fs.exists("/new"));
    EXPECT_EQ(fs.content(kZip), c.package);
  }
}

// What someone else put there stays, with the folders that hold it.
TEST_F(MadeFolders, AFilePutWhereTheWorkingFolderGoesStaysWithItsFolders) {
  RacedFs fs;
  fs.makeDirs("/downloads");
  fs.putFile(kZip, test::signedZip(largeDeclaring(), "trusted-1", 3));
  fs.setFreeSpace(1ull << 40);
  fs.plantFileAt = kInstall + "/update";
  EXPECT_EQ(runUpdater({"updater", "-zip", kZip, "-dir", kInstall}, fs, clock_, signed_), 2);
  EXPECT_EQ(fs.content(kInstall + "/update"), "planted");
}

TEST_F(MadeFolders, AnExtractionFailureKeepsTheWorkingFolders) {
  RacedFs fs;
  fs.makeDirs("/downloads");
  fs.putFile(kZip, test::signedZip(test::makeZip({{.name = "a.txt", .content = "new a", .flipCrc = true}}).bytes,
                                      "trusted-1", 3));
  fs.setFreeSpace(1ull << 40);
  EXPECT_EQ(runUpdater({"updater", "-zip", kZip, "-dir", kInstall}, fs, clock_, signed_), 2);
  EXPECT_EQ(fs.content(kInstall + "/update/unzip"), "<dir>");
  EXPECT_EQ(fs.content(kInstall + "/update/backup"), "<dir>");
  EXPECT_FALSE(fs.exists(kInstall + "/update/package.copy"));
}

TEST_F(MadeFolders, ARunThatAnotherRunKeepsOutLeavesThePathToIt) {
  RacedFs fs;
  fs.makeDirs("/downloads");
  fs.putFile(kZip, largeDeclaring());
  fs.lockTaken = true;
  EXPECT_EQ(runUpdater({"updater", "-zip", kZip, "-dir", kInstall}, fs, clock_, signed_), 4);
  EXPECT_EQ(fs.content(kInstall), "<dir>");
}

}  // namespace
}  // namespace ht::updater
