// The updater given a package that carries a manifest, run as the manager application runs it:
// it installs exactly the listed files and never the manifest, and any disagreement between the
// package and its manifest ends the run as a package that can't be extracted.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "expected_log.h"
#include "manifest.h"
#include "manifest_package.h"
#include "signed_package.h"
#include "updater_fixture.h"
#include "zip_writer.h"

namespace fs = std::filesystem;
using namespace ht::test;
using ht::updater::Manifest;

namespace {

// The valid package that the tests start from. The "lib/" folder entry has no line in the
// manifest, which lists only files, yet the package still has to install. "lib/core.dll" is stored
// without compression (method 0).
const std::vector<EntryToWrite> kFiles = {{.name = "app.txt", .content = "app v2"},
                                          {.name = "lib/", .content = ""},
                                          {.name = "lib/core.dll", .content = "core v2", .method = 0}};

// Lists the same names and contents as `kFiles`, so the two must be changed together. The order
// matters as well: the disagreement test alters `files[0]` as app.txt and `files[1]` as
// lib/core.dll.
Manifest manifestOfFiles(uint64_t release) {
  return {release, {listedFile("app.txt", "app v2"), listedFile("lib/core.dll", "core v2")}, {}};
}

// Takes the manifest as plain text rather than a `Manifest`, so a test can pass text that does not
// parse or has extra lines appended. `files` is a copy, so adding the manifest as the last entry
// leaves the caller's list as it was.
std::string packageWith(const std::string& manifestText, std::vector<EntryToWrite> files = kFiles) {
  files.push_back({.name = std::string(ht::updater::kManifestEntry), .content = manifestText});
  return makeZip(files).bytes;
}

// Every file and folder below `dir` named like the manifest entry, as paths relative to it.
std::vector<std::string> manifestsBelow(const fs::path& dir) {
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    // Compares the last path component only, so a match at any depth counts, the working folder
    // "update" included. The name is spelled out here and has to stay equal to `kManifestEntry`,
    // or an empty result would prove nothing.
    if (entry.path().filename() == "release.manifest") found.push_back(entry.path().lexically_relative(dir).string());
  }
  return found;
}

class ManifestPackage : public ::testing::Test {
 protected:
  void SetUp() override {
    writeFile(box.install() / "app.txt", "app v1");
    writeFile(box.install() / "keep.txt", "keep");
    writeFile(box.install() / "update" / "update.log", "");
    writeFile(box.taskkillHook(".ran"), "");
  }
  ht::platform::ProcessOutcome run(const std::string& program, const std::string& bytes) {
    // Kept in the fixture because the expected log lines name the package path; `zip` is that of
    // the latest run.
    zip = box.packageBytes("p.zip", bytes);
    return box.runProgram(program, {"-zip", zip, "-dir", dir}, box.pathWithStandInTaskkill());
  }

  UpdaterSandbox box;
  // Initialised from `box`, so it must stay declared after it.
  const std::string dir = box.installArg();
  std::string zip;
};

TEST_F(ManifestPackage, InstallsExactlyItsFilesAndNeverTheManifest) {
  // Taken before the run and then changed entry by entry, so keep.txt is also checked to survive
  // unchanged.
  Snapshot expected = snapshot(box.install(), "update");
  const auto outcome = run(HT_UPDATER_EXE, packageWith(ht::updater::manifestText(manifestOfFiles(3))));

  ASSERT_EQ(outcome.exitCode, 0) << outcome.err;
  expected["app.txt"] = {"app v2"};
  expected["lib"] = {"<dir>"};
  expected["lib/core.dll"] = {"core v2"};
  const Snapshot after = snapshot(box.install(), "update");
  EXPECT_EQ(after, expected) << describe(after);
  // Searches the whole installation, including the "update" folder that the snapshots leave out.
  EXPECT_EQ(manifestsBelow(box.install()), std::vector<std::string>{});
  EXPECT_EQ(box.log(), logs::successfulRun(dir, zip));
}

// Each disagreement: status 2 with its text on standard error, the log of a package that can't be
// extracted (the backup and extraction lines, then nothing), the installation untouched and
// taskkill never run.
TEST_F(ManifestPackage, EachDisagreementEndsWithStatus2BeforeTaskkill) {
  Manifest larger = manifestOfFiles(3);
  // The content "app v2" has 6 bytes, hence "size 6 differs from the listed 100" below.
  larger.files[0].size = 100;
  Manifest otherContent = manifestOfFiles(3);
  // Has the same length as "core v2", 7 bytes, so the sizes agree and only the SHA-256 can differ.
  otherContent.files[1] = listedFile("lib/core.dll", "CORE v2");
  Manifest more = manifestOfFiles(3);
  more.files.push_back(listedFile("lib/extra.dll", "extra"));
  std::vector<EntryToWrite> unlisted = kFiles;
  unlisted.push_back({.name = "readme.txt", .content = "read me"});
  const struct {
    const char* name;
    std::string bytes;
    // The expected text on standard error without its final newline, which the loop adds.
    std::string failure;
  } cases[] = {
      {"a file not listed", packageWith(ht::updater::manifestText(manifestOfFiles(3)), unlisted),
       "manifest: readme.txt: not listed"},
      {"a listed file missing", packageWith(ht::updater::manifestText(more)),
       "manifest: lib/extra.dll: listed but not in the package"},
      {"another size", packageWith(ht::updater::manifestText(larger)),
       "manifest: app.txt: size 6 differs from the listed 100"},
      {"another content", packageWith(ht::updater::manifestText(otherContent)),
       "manifest: lib/core.dll: SHA-256 differs from the listed one"},
      {"a manifest that does not parse", packageWith("HTMANIFEST 1\nrelease x\n"),
       "manifest: line 2: the release is not a number"},
      {"a removal outside the installation",
       packageWith(ht::updater::manifestText(manifestOfFiles(3)) + "remove - ../outside.txt\n"),
       "manifest: line 5: unsafe path \"../outside.txt\""},
      {"a removal through the working folder",
       packageWith(ht::updater::manifestText(manifestOfFiles(3)) + "remove - update/backup/app.txt\n"),
       "manifest: line 5: unsafe path \"update/backup/app.txt\""},
  };
  // One snapshot serves all cases, since no refused run may change anything outside "update".
  const Snapshot before = snapshot(box.install(), "update");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Emptied for each case, because the log is compared whole and lines of the previous run would
    // break the match. The taskkill record is not reset: it has to stay empty through all cases.
    writeFile(box.install() / "update" / "update.log", "");

    const auto outcome = run(HT_UPDATER_EXE, c.bytes);

    EXPECT_EQ(outcome.exitCode, 2);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, c.failure + "\n");
    // The run gets as far as the extraction line; no line for the failure follows, so the reason
    // is found only on standard error.
    EXPECT_EQ(box.log(), (std::vector<std::string>{logs::opened(), logs::backup(dir), logs::unzip(zip, dir)}));
    const Snapshot after = snapshot(box.install(), "update");
    EXPECT_EQ(after, before) << describe(after);
    EXPECT_EQ(readFile(box.taskkillHook(".ran")), "") << "taskkill was run";
    EXPECT_EQ(manifestsBelow(box.install()), std::vector<std::string>{});
  }
}

// The updater built with trusted keys: a manifest must name the release its package is signed for.
TEST_F(ManifestPackage, ASignedPackagesManifestNamesTheSignedRelease) {
  const Snapshot before = snapshot(box.install(), "update");
  // The package is signed for release 9 while its manifest says 8.
  const auto refused =
      run(HT_SIGNED_UPDATER_EXE, signedZip(packageWith(ht::updater::manifestText(manifestOfFiles(8))), "trusted-1", 9));

  EXPECT_EQ(refused.exitCode, 2);
  EXPECT_EQ(refused.err, "manifest: release 8 differs from the signed release 9\n");
  EXPECT_EQ(box.log(), (std::vector<std::string>{logs::opened(), logs::backup(dir), logs::unzip(zip, dir)}));
  EXPECT_EQ(snapshot(box.install(), "update"), before);
  // A refused package must not be recorded as the installed release.
  EXPECT_FALSE(fs::exists(box.install() / "update" / "installed.release"));
  EXPECT_EQ(readFile(box.taskkillHook(".ran")), "") << "taskkill was run";

  writeFile(box.install() / "update" / "update.log", "");
  // Same files, key and signed release as before; only the manifest's release changes from 8 to 9.
  // That the run now succeeds shows the mismatch alone caused the refusal.
  const auto installed =
      run(HT_SIGNED_UPDATER_EXE, signedZip(packageWith(ht::updater::manifestText(manifestOfFiles(9))), "trusted-1", 9));

  ASSERT_EQ(installed.exitCode, 0) << installed.err;
  EXPECT_EQ(readFile(box.install() / "lib" / "core.dll"), "core v2");
  EXPECT_EQ(readFile(box.install() / "update" / "installed.release"), "9\n");
  EXPECT_EQ(manifestsBelow(box.install()), std::vector<std::string>{});
}

}  // namespace
