// The update run given a package that carries a manifest, over the in-memory file system: it
// installs what the package alone would, logging the same steps, and a package that disagrees
// with its manifest ends as one that can't be extracted, before the manager application is
// stopped and with the installation untouched.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "delta_package.h"
#include "held_file.h"
#include "install_fixture.h"
#include "manifest_package.h"
#include "memory_fs.h"
#include "messages.h"
#include "stepping_clock.h"
#include "temp_dir.h"
#include "update_run.h"
#include "zip_writer.h"

namespace ht::updater {
namespace {

using test::firstPackage;
using test::installed;
using test::kInstall;
using test::kJournal;
using test::kLog;
using test::kZip;
using test::manifestListing;
using test::MemoryFs;
using test::withManifest;

// The log's lines with their times left out.
std::vector<std::string> untimedLines(const std::string& log) {
  std::vector<std::string> lines;
  for (size_t at = 0; at < log.size();) {
    size_t end = log.find('\n', at);
    if (end == std::string::npos) end = log.size();
    const std::string line = log.substr(at, end - at);
    const size_t level = line.find(" level=");
    lines.push_back(level == std::string::npos ? line : line.substr(level));
    at = end + 1;
  }
  return lines;
}

// Every path below `dir` whose last name is the manifest entry's.
void manifestsBelow(MemoryFs& fs, const std::string& dir, std::vector<std::string>& found) {
  auto entries = fs.readDir(dir);
  if (!entries) return;
  for (const auto& e : *entries) {
    const std::string path = dir + "/" + e.name;
    if (e.name == "release.manifest") found.push_back(path);
    if (e.isDir) manifestsBelow(fs, path, found);
  }
}

class ManifestRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // taskkill is looked up on PATH: an empty folder keeps every run from starting a program.
    path_.emplace("PATH", root_.join("nothing-on-path"));
    test::makeDir(root_.join("nothing-on-path"));
  }
  // A run of `package` on a fresh old installation; its log in `log`.
  int run(MemoryFs& fs, const std::vector<test::EntryToWrite>& package, std::string& log) {
    test::makeOldInstallation(fs);
    fs.putFile(kLog, "");
    fs.makeDirs("/downloads");
    fs.putFile(kZip, test::makeZip(package).bytes);
    const int status = runUpdater({"updater", "-zip", kZip, "-dir", kInstall}, fs, clock_);
    log = fs.content(kLog);
    return status;
  }

  test::TempDir root_;
  std::optional<test::ScopedEnvironmentVariable> path_;
  test::SteppingClock clock_;
};

TEST_F(ManifestRun, InstallsWhatThePackageAloneWouldWithTheSameLog) {
  MemoryFs plain;
  std::string plainLog;
  ASSERT_EQ(run(plain, firstPackage(), plainLog), 0) << plainLog;
  MemoryFs listed;
  std::string listedLog;
  const auto package = withManifest(firstPackage(), manifestText(manifestListing(12, firstPackage())));

  ASSERT_EQ(run(listed, package, listedLog), 0) << listedLog;

  EXPECT_EQ(installed(listed), installed(plain));
  EXPECT_EQ(untimedLines(listedLog), untimedLines(plainLog));
  std::vector<std::string> manifests;
  manifestsBelow(listed, kInstall, manifests);
  EXPECT_EQ(manifests, std::vector<std::string>{});
}

TEST_F(ManifestRun, ADisagreementEndsBeforeTaskkillWithTheInstallationUntouched) {
  Manifest oneShort = manifestListing(12, firstPackage());
  oneShort.files.erase(oneShort.files.begin() + 2);
  Manifest otherDigest = manifestListing(12, firstPackage());
  otherDigest.files.back().sha256[31] ^= 0x80;
  const struct {
    const char* name;
    Manifest manifest;
  } cases[] = {{"a file not listed", oneShort}, {"another content", otherDigest}};
  MemoryFs untouched;
  test::makeOldInstallation(untouched);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryFs fs;
    std::string log;

    EXPECT_EQ(run(fs, withManifest(firstPackage(), manifestText(c.manifest)), log), 2) << log;

    EXPECT_EQ(installed(fs), installed(untouched));
    EXPECT_FALSE(fs.exists(kJournal));
    EXPECT_EQ(log.find(std::string(msg::kTaskkillCommand)), std::string::npos) << log;
    // As for any package that can't be extracted: the extraction's line is the last.
    const std::vector<std::string> lines = untimedLines(log);
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("解压压缩包"), std::string::npos) << log;
  }
}

// A delta of the old installation: big.bin patched, a.txt and harlowin.exe whole, the rest left
// as installed.
std::vector<test::EntryToWrite> deltaPackage(const std::string& bigBase) {
  Manifest manifest(
      13,
      {test::listedFile("a.txt", "new a"), test::listedFile("big.bin", std::string(70000, 'n')),
       test::listedFile("config/keep.dat", "kept, read-only"), test::listedFile("config/settings.ini", "old settings"),
       test::listedFile("harlowin.exe", "new manager"), test::listedFile("plugins/net/lib.dll", "old lib")});
  manifest.base = 0;
  manifest.patches = {{"big.bin", bigBase.size(), test::sha256Of(bigBase)}};
  return withManifest({{.name = "a.txt", .content = "new a"},
                       test::patchEntry("big.bin", bigBase, std::string(70000, 'n')),
                       {.name = "harlowin.exe", .content = "new manager", .method = 0}},
                      manifestText(manifest));
}

TEST_F(ManifestRun, ADeltaInstallsItsReleaseOverTheFilesItWasMadeAgainst) {
  MemoryFs fs;
  std::string log;
  ASSERT_EQ(run(fs, deltaPackage(std::string(70000, 'o')), log), 0) << log;

  EXPECT_EQ(fs.content(kInstall + "/big.bin"), std::string(70000, 'n'));
  EXPECT_EQ(fs.content(kInstall + "/a.txt"), "new a");
  EXPECT_EQ(fs.content(kInstall + "/harlowin.exe"), "new manager");
  EXPECT_EQ(fs.content(kInstall + "/config/settings.ini"), "old settings");
  auto record = parseManifest(fs.content(kInstall + "/update/installed.files"));
  ASSERT_TRUE(record) << record.error().text();
  EXPECT_EQ(record->release, 13u);
  EXPECT_EQ(record->files.size(), 6u);
  EXPECT_FALSE(fs.exists(kInstall + "/update/unzip/big.bin"));
}

TEST_F(ManifestRun, ADeltaMadeAgainstOtherFilesEndsWithStatus5BeforeTaskkill) {
  MemoryFs untouched;
  test::makeOldInstallation(untouched);
  std::string otherBase(70000, 'o');
  otherBase[12345] = 'x';
  MemoryFs fs;
  std::string log;

  EXPECT_EQ(run(fs, deltaPackage(otherBase), log), 5) << log;

  EXPECT_EQ(installed(fs), installed(untouched));
  EXPECT_FALSE(fs.exists(kJournal));
  EXPECT_EQ(log.find(std::string(msg::kTaskkillCommand)), std::string::npos) << log;
  const std::vector<std::string> lines = untimedLines(log);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), " level=error msg=\"the package does not fit the installed files: big.bin\"") << log;
}

}  // namespace
}  // namespace ht::updater
