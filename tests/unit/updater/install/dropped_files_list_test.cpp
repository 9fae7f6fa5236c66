// Which files a release with a manifest drops: what the release before installed and this one
// lacks, while it is as installed, and the release's own removals; never a file no manifest
// listed, nor one someone changed since.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dropped_files.h"
#include "logger.h"
#include "memory_fs.h"
#include "platform/crypto.h"
#include "release_manifest.h"

namespace ht::updater {
namespace {

using test::MemoryFs;

// The fixture lays out an installation in memory, together with the record of the files release 2
// installed. A test changes the new release or that record, and dropped() then writes the
// release's manifest, runs droppedFiles() with the log open and returns the paths chosen for
// removal. The log is read afterwards to see why a file was kept. The last test needs no fixture:
// it writes a record and parses it back.
const std::string kInstall = "/apps/manager";
const std::string kLog = "/logs/update.log";

Sha256 sha256Of(const std::string& content) {
  auto hash = platform::newSha256();
  (*hash)->update(content.data(), content.size());
  auto digest = (*hash)->finish();
  Sha256 out{};
  std::copy(digest->begin(), digest->end(), out.begin());
  return out;
}

// Size and hash come from the same text, so an entry matches a file on disk only if the file holds
// exactly that text.
ManifestFile fileOf(const std::string& path, const std::string& content) {
  return {path, content.size(), sha256Of(content)};
}

class DroppedFilesList : public ::testing::Test {
 protected:
  void SetUp() override {
    fs_.makeDirs("/logs");
    // The user's notes and both tools are on disk but not in the record below, so only an explicit
    // removal can drop the tools.
    for (const auto& [path, content] : std::vector<std::pair<std::string, std::string>>{
             {"app.exe", "app v2"},
             {"docs/manual.txt", "manual v2"},
             {"plugins/old.dll", "old plugin"},
             {"Config.ini", "edited by the user"},
             {"user-notes.txt", "the user's own"},
             {"tools/legacy.exe", "legacy"},
             {"tools/stale.exe", "stale, rebuilt since"},
         }) {
      fs_.putFile(kInstall + "/" + path, content);
    }
    Manifest before;
    before.release = 2;
    // Two entries differ from the disk on purpose: config.ini was recorded as "as shipped" but now
    // holds the user's edit, and plugins/gone.dll isn't there at all.
    before.files = {fileOf("app.exe", "app v2"), fileOf("config.ini", "as shipped"),
                    fileOf("docs/manual.txt", "manual v2"), fileOf("plugins/old.dll", "old plugin"),
                    fileOf("plugins/gone.dll", "removed by hand already")};
    fs_.putFile(kInstall + "/update/installed.files", installedFilesText(before));
  }

  // The log is closed before the result is returned, so a test calls log() only after this. If the
  // log couldn't be opened, a null pointer is passed on to the close.
  std::vector<std::string> dropped(const Manifest& release) {
    auto opened = initLogger(fs_, kLog);
    fs_.makeDirs("/work");
    auto out = droppedFiles(fs_, folders_, test::releaseManifestOf(fs_, "/work/release.manifest", release));
    closeLogFile(opened ? std::move(opened.value()) : nullptr);
    return out;
  }
  std::string log() { return fs_.content(kLog); }

  // Release 3: the application and the manual again (spelled otherwise), the plugin and the
  // config dropped; two explicit removals, one that still has the content it names.
  Manifest release3() {
    Manifest release;
    release.release = 3;
    release.files = {fileOf("APP.EXE", "app v3"), fileOf("Docs/Manual.txt", "manual v3")};
    // The hash decides: "legacy" is what the first tool holds, but the second holds "stale,
    // rebuilt since", so its hash differs and it stays. The third has no hash and no file on disk.
    release.removals = {{"tools/legacy.exe", sha256Of("legacy")},
                        {"tools/stale.exe", sha256Of("stale")},
                        {"tools/absent.exe", std::nullopt}};
    return release;
  }

  MemoryFs fs_{true};  // names compared as Windows compares them
  const InstallFolders folders_{kInstall};
};

TEST_F(DroppedFilesList, DropsWhatTheReleaseBeforeInstalledAndThisOneLacksAndItsRemovalsAsTheyAre) {
  EXPECT_EQ(dropped(release3()), (std::vector<std::string>{"plugins/old.dll", "tools/legacy.exe"}));
  // The config the user edited stays, and so does the removal whose content is not the one named.
  EXPECT_NE(log().find("msg=\"保留已修改的文件:\\\\apps\\\\manager\\\\config.ini\""), std::string::npos) << log();
  // The message is quoted in the log with its backslashes doubled, and the literal doubles them
  // again, hence four for each one in the path.
  EXPECT_NE(log().find("msg=\"保留已修改的文件:\\\\apps\\\\manager\\\\tools\\\\stale.exe\""), std::string::npos)
      << log();
  EXPECT_EQ(log().find("gone.dll"), std::string::npos) << "a file gone already needs no word";
}

// The same file is kept under release3(), where a hash is named that it doesn't match; without one
// there is nothing to compare.
TEST_F(DroppedFilesList, ARemovalWithoutAHashTakesTheFileWhateverItHolds) {
  Manifest release = release3();
  release.removals = {{"tools/stale.exe", std::nullopt}};
  const auto out = dropped(release);
  EXPECT_NE(std::find(out.begin(), out.end(), "tools/stale.exe"), out.end());
}

TEST_F(DroppedFilesList, ARecordThatCantBeReadRemovesNothingButTheReleasesOwnRemovals) {
  // Each record fails at a different check. The second has a hash of the full 64 digits, so the
  // parser gets past it and refuses the path instead.
  const struct {
    const char* name;
    std::string record;
    std::string why;
  } cases[] = {
      {"damaged", "HTMANIFEST 1\nrelease 2\nfile 1 zz app.exe\n", "manifest: line 3: the SHA-256 is not 64 hex digits"},
      {"a path outside", "HTMANIFEST 1\nrelease 2\nfile 1 " + std::string(64, '0') + " ../../etc/passwd\n",
       "manifest: line 3: unsafe path \\\"../../etc/passwd\\\""},
      {"cut short", "HTMANIFEST 1\nrelease", "manifest: not whole (no line feed at its end)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs_.putFile(kInstall + "/update/installed.files", c.record);
    // Emptying the log keeps a message from an earlier case from satisfying this one.
    fs_.putFile(kLog, "");
    // plugins/old.dll is unchanged but stays, as no readable record says a release installed it.
    // tools/legacy.exe still goes, because its removal comes from the new manifest.
    EXPECT_EQ(dropped(release3()), (std::vector<std::string>{"tools/legacy.exe"}));
    EXPECT_NE(log().find("msg=\"已安装文件列表不可用:" + c.why + "\""), std::string::npos) << log();
  }
}

TEST_F(DroppedFilesList, WithoutARecordOnlyTheReleasesRemovalsGo) {
  // SetUp() wrote this record, so the test must stop here if it can't be removed.
  ASSERT_TRUE(fs_.removeFile(kInstall + "/update/installed.files"));
  EXPECT_EQ(dropped(release3()), (std::vector<std::string>{"tools/legacy.exe"}));
}

TEST(InstalledFilesRecord, HoldsTheReleasesFilesAndNumberButNoRemovals) {
  Manifest release;
  release.release = 7;
  // The files are given as b, then a, and come back with a.txt first, so the round trip sorts them
  // by path.
  release.files = {fileOf("b.txt", "b"), fileOf("a.txt", "a")};
  release.removals = {{"old.txt", std::nullopt}};
  auto back = parseManifest(installedFilesText(release));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->release, 7u);
  ASSERT_EQ(back->files.size(), 2u);
  EXPECT_EQ(back->files[0].path, "a.txt");
  EXPECT_TRUE(back->removals.empty());
}

}  // namespace
}  // namespace ht::updater
