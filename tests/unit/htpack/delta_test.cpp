// A delta made of a small release pair over the in-memory file system: which files it leaves out,
// patches or packs whole, its manifest's lines, the same bytes every time, and what verify's
// delta check refuses with and without the release before.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "byte_source.h"
#include "delta_check.h"
#include "held_file.h"
#include "htpack_run.h"
#include "manifest.h"
#include "manifest_package.h"
#include "memory_fs.h"
#include "noise.h"
#include "read_package.h"
#include "stepping_clock.h"
#include "temp_dir.h"
#include "update_run.h"
#include "zip_reader.h"
#include "zip_writer.h"
#include "zstd_patch.h"

namespace ht::htpack {
namespace {

using test::noise;

// `bytes` with `n` bytes from `at` on changed.
std::string changed(std::string bytes, size_t at, size_t n) {
  for (size_t i = at; i < at + n; ++i) bytes[i] = static_cast<char>(bytes[i] ^ 0x5A);
  return bytes;
}

std::string sha(const std::string& bytes) {
  return updater::sha256Text(test::sha256Of(bytes));
}

using Entry = ht::test::ReadEntry;

std::vector<Entry> entriesOf(const std::string& bytes) {
  return ht::test::readEntries(bytes);
}

const Entry& entryNamed(const std::vector<Entry>& entries, const std::string& name) {
  for (const Entry& e : entries) {
    if (e.name == name) return e;
  }
  throw std::runtime_error("no entry " + name);
}

class Delta : public ::testing::Test {
 protected:
  void SetUp() override {
    // Changed a little: patched, named by the new release's spelling when the old one differs.
    fs_.putFile("/old/app.exe", app_);
    fs_.putFile("/new/app.exe", changed(app_, 10000, 10));
    fs_.putFile("/old/Data/Table.bin", table_);
    fs_.putFile("/new/data/table.bin", changed(table_, 100, 3));
    // The same: left out.
    fs_.putFile("/old/lib/same.dll", "same content");
    fs_.putFile("/new/lib/same.dll", "same content");
    // Changed, but too small for a patch to be fewer bytes: whole.
    fs_.putFile("/old/notes.txt", "a");
    fs_.putFile("/new/notes.txt", "b");
    // Added, removed, an empty folder.
    fs_.putFile("/new/added.txt", "added");
    fs_.putFile("/old/gone.txt", "gone");
    fs_.makeDirs("/new/empty");
  }
  int run(std::vector<std::string> args) {
    args.insert(args.begin(), "htpack");
    return runHtpack(args, fs_);
  }
  int makeDelta(const std::string& out, std::vector<std::string> more = {}) {
    std::vector<std::string> args{"make", "-new", "/new", "-old", "/old", "-delta", "-out", out};
    args.insert(args.end(), more.begin(), more.end());
    return run(args);
  }
  // The delta check of the package at `path`, against `oldDir` when given.
  Result<DeltaFindings> check(const std::string& path, const std::string& oldDir) {
    auto manifest = updater::parseManifest(entryNamed(entriesOf(fs_.content(path)), "update/release.manifest").content);
    if (!manifest) return manifest.error();
    auto file = fs_.openRead(path);
    if (!file) return file.error();
    return checkDelta(fs_, **file, std::nullopt, *manifest, oldDir);
  }

  const std::string app_ = noise(20000, 1);
  const std::string table_ = noise(5000, 2);
  test::MemoryFs fs_;
};

TEST_F(Delta, ListsEveryFileAndPacksOnlyWhatChanged) {
  ASSERT_EQ(makeDelta("/d.zip", {"-old-release", "7", "-release", "8"}), 0);
  const auto entries = entriesOf(fs_.content("/d.zip"));
  std::vector<std::string> names;
  for (const Entry& e : entries) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"added.txt", "update/patch/app.exe", "update/patch/data/table.bin",
                                             "empty/", "notes.txt", "update/release.manifest"}));
  const std::string newApp = fs_.content("/new/app.exe");
  const std::string newTable = fs_.content("/new/data/table.bin");
  EXPECT_EQ(entryNamed(entries, "update/release.manifest").content,
            "HTMANIFEST 1\nrelease 8\nbase 7\n"
            "file 5 " +
                sha("added") +
                " added.txt\n"
                "file 20000 " +
                sha(newApp) +
                " app.exe\n"
                "file 5000 " +
                sha(newTable) +
                " data/table.bin\n"
                "file 12 " +
                sha("same content") +
                " lib/same.dll\n"
                "file 1 " +
                sha("b") +
                " notes.txt\n"
                "patch 20000 " +
                sha(app_) +
                " app.exe\n"
                "patch 5000 " +
                sha(table_) +
                " data/table.bin\n"
                "remove " +
                sha("gone") + " gone.txt\n");
  // Each patch is stored, far smaller than its file, and makes the new file of the old one.
  const struct {
    const char* entry;
    const std::string& before;
    const std::string& after;
  } patches[] = {{"update/patch/app.exe", app_, newApp}, {"update/patch/data/table.bin", table_, newTable}};
  for (const auto& p : patches) {
    SCOPED_TRACE(p.entry);
    const Entry& patch = entryNamed(entries, p.entry);
    EXPECT_EQ(patch.method, 0);
    EXPECT_LT(patch.content.size(), p.after.size() / 10);
    auto made = applyPatch(p.before, patch.content, p.after.size());
    ASSERT_TRUE(made.isOk()) << made.error().text();
    EXPECT_EQ(*made, p.after);
  }
  EXPECT_EQ(entryNamed(entries, "notes.txt").content, "b");
  EXPECT_EQ(entryNamed(entries, "added.txt").content, "added");
  EXPECT_EQ(run({"verify", "-in", "/d.zip", "-old", "/old"}), 0);
}

TEST_F(Delta, TheSameFoldersGiveTheSameBytes) {
  ASSERT_EQ(makeDelta("/one.zip"), 0);
  ASSERT_EQ(makeDelta("/two.zip"), 0);
  EXPECT_EQ(fs_.content("/one.zip"), fs_.content("/two.zip"));
  // Without -old-release the base is unnamed.
  const std::string manifest = entryNamed(entriesOf(fs_.content("/one.zip")), "update/release.manifest").content;
  EXPECT_EQ(manifest.substr(0, 32), "HTMANIFEST 1\nrelease 0\nbase 0\nfi");
}

// A delta of a release to itself holds its manifest alone, and every file is found unchanged.
TEST_F(Delta, OfAnUnchangedReleaseHoldsItsManifestAlone) {
  ASSERT_EQ(run({"make", "-new", "/old", "-old", "/old", "-delta", "-out", "/d.zip"}), 0);
  const auto entries = entriesOf(fs_.content("/d.zip"));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "update/release.manifest");
  auto found = check("/d.zip", "/old");
  ASSERT_TRUE(found.isOk()) << found.error().text();
  EXPECT_EQ(found->patches, 0u);
  EXPECT_EQ(found->unchanged, 5u);
}

// The updater takes a made delta over an installation of the release before and leaves exactly
// the new release there.
TEST_F(Delta, TheUpdaterInstallsItOverTheReleaseBefore) {
  ASSERT_EQ(makeDelta("/d.zip", {"-old-release", "7", "-release", "8"}), 0);
  test::MemoryFs target;
  const std::string dir = "/apps/manager";
  target.makeDirs(dir);
  for (const char* path : {"app.exe", "lib/same.dll", "notes.txt", "gone.txt"})
    target.putFile(dir + "/" + path, fs_.content(std::string("/old/") + path));
  // An installation on Windows finds the file by either spelling; this one has the new release's.
  target.putFile(dir + "/data/table.bin", table_);
  target.makeDirs("/downloads");
  target.putFile("/downloads/d.zip", fs_.content("/d.zip"));
  test::TempDir empty;  // taskkill is looked up on PATH: nothing there to start
  test::ScopedEnvironmentVariable path("PATH", empty.path());
  test::SteppingClock clock;
  ASSERT_EQ(updater::runUpdater({"updater", "-zip", "/downloads/d.zip", "-dir", dir}, target, clock), 0)
      << target.content(dir + "/update/update.log");
  for (const char* file : {"app.exe", "data/table.bin", "lib/same.dll", "notes.txt", "added.txt"}) {
    SCOPED_TRACE(file);
    EXPECT_EQ(target.content(dir + "/" + file), fs_.content(std::string("/new/") + file));
  }
  EXPECT_FALSE(target.exists(dir + "/gone.txt"));
  EXPECT_FALSE(target.exists(dir + "/update/patch"));
}

// What verify's delta check finds of a made delta, as it stands and with one thing changed.
TEST_F(Delta, TheCheckAppliesThePatchesAndFindsTheUnchangedFiles) {
  ASSERT_EQ(makeDelta("/d.zip"), 0);
  auto found = check("/d.zip", "/old");
  ASSERT_TRUE(found.isOk()) << found.error().text();
  EXPECT_EQ(found->patches, 2u);
  EXPECT_EQ(found->unchanged, 1u);
  auto headersOnly = check("/d.zip", "");
  ASSERT_TRUE(headersOnly.isOk()) << headersOnly.error().text();
  EXPECT_EQ(headersOnly->unchanged, 1u);

  const struct {
    const char* name;
    std::function<void(test::MemoryFs&)> change;
    std::string error;
  } cases[] = {
      {"a patch's base with one byte changed",
       [&](test::MemoryFs& fs) { fs.putFile("/old/Data/Table.bin", changed(table_, 4000, 1)); },
       "/old/Data/Table.bin: not the file its patch is made against (SHA-256 " + sha(changed(table_, 4000, 1)) +
           "; it must have 5000 bytes, SHA-256 " + sha(table_) + ")"},
      {"a patch's base of another size", [&](test::MemoryFs& fs) { fs.putFile("/old/app.exe", app_ + "x"); },
       "/old/app.exe: not the file its patch is made against (20001 bytes; it must have 20000 bytes, SHA-256 " +
           sha(app_) + ")"},
      {"an unchanged file changed", [](test::MemoryFs& fs) { fs.putFile("/old/lib/same.dll", "same Content"); },
       "/old/lib/same.dll: not the file the package leaves out (SHA-256 " + sha("same Content") +
           "; it must have 12 bytes, SHA-256 " + sha("same content") + ")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::MemoryFs& fs = fs_;
    const std::string before = fs.content("/old/app.exe");
    const std::string table = fs.content("/old/Data/Table.bin");
    const std::string same = fs.content("/old/lib/same.dll");
    c.change(fs);
    auto refused = check("/d.zip", "/old");
    ASSERT_FALSE(refused.isOk());
    EXPECT_EQ(refused.error().text(), c.error);
    EXPECT_TRUE(check("/d.zip", "").isOk()) << "without the release before, nothing of it is read";
    fs.putFile("/old/app.exe", before);
    fs.putFile("/old/Data/Table.bin", table);
    fs.putFile("/old/lib/same.dll", same);
  }
  EXPECT_TRUE(check("/d.zip", "/old").isOk()) << "the cases' folder itself must pass";
}

// A made delta written again with one entry changed: what the check says, with the release
// before or, for what the package alone shows, without it.
TEST_F(Delta, TheCheckRefusesEntriesThatDoNotMatchTheManifest) {
  ASSERT_EQ(makeDelta("/d.zip"), 0);
  const auto made = entriesOf(fs_.content("/d.zip"));
  const std::string newApp = fs_.content("/new/app.exe");
  using Entries = std::vector<test::EntryToWrite>;
  const auto at = [](Entries& entries, const std::string& name) -> test::EntryToWrite& {
    for (test::EntryToWrite& e : entries) {
      if (e.name == name) return e;
    }
    throw std::runtime_error("no entry " + name);
  };
  const std::string patchName = "update/patch/app.exe";
  const std::string otherSize = makePatch(app_, newApp + "x").value();
  const struct {
    const char* name;
    std::function<void(Entries&)> change;
    bool needsOld;  // the fault shows only with the release before
    std::string error;
  } cases[] = {
      {"a corrupt patch",
       [&](Entries& e) {
         std::string& frame = at(e, patchName).content;
         frame[frame.size() / 2] = static_cast<char>(frame[frame.size() / 2] ^ 0x10);
       },
       true, "manifest: " + patchName + ": zstd: "},
      {"a patch of another size", [&](Entries& e) { at(e, patchName).content = otherSize; }, false,
       "manifest: " + patchName + ": makes 20001 bytes, the file is listed with 20000"},
      {"not a zstd frame", [&](Entries& e) { at(e, patchName).content = "not a frame at all"; }, false,
       "manifest: " + patchName + ": not a zstd frame"},
      {"a patch deflated", [&](Entries& e) { at(e, patchName).method = 8; }, false,
       "manifest: " + patchName + ": a patch that is not stored"},
      {"a patch missing", [&](Entries& e) { e.erase(e.begin() + 1); }, false,
       "manifest: app.exe: patched, but its patch is not in the package"},
      {"a patch the manifest doesn't list",
       [](Entries& e) { e.insert(e.begin(), {.name = "update/patch/lib/same.dll", .content = "x", .method = 0}); },
       false, "manifest: update/patch/lib/same.dll: a patch the manifest doesn't list"},
      {"a patched file whole too",
       [&](Entries& e) { e.insert(e.begin(), {.name = "app.exe", .content = newApp, .method = 0}); }, false,
       "manifest: app.exe: whole in the package, and patched"},
      {"a whole file of another content", [&](Entries& e) { at(e, "notes.txt").content = "c"; }, false,
       "manifest: notes.txt: 1 bytes, SHA-256 " + sha("c") + ", listed with 1 bytes, SHA-256 " + sha("b")},
      {"an entry the manifest doesn't list",
       [](Entries& e) { e.insert(e.begin(), {.name = "extra.txt", .content = "x"}); }, false,
       "manifest: extra.txt: an entry the manifest doesn't list"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Entries entries;
    for (const Entry& e : made) entries.push_back({.name = e.name, .content = e.content, .method = e.method});
    c.change(entries);
    fs_.putFile("/changed.zip", test::makeZip(entries).bytes);
    auto withOld = check("/changed.zip", "/old");
    ASSERT_FALSE(withOld.isOk());
    EXPECT_EQ(withOld.error().text().substr(0, c.error.size()), c.error);
    EXPECT_EQ(check("/changed.zip", "").isOk(), c.needsOld);
  }
  // The entries written again unchanged pass: the failures are the changes'.
  Entries same;
  for (const Entry& e : made) same.push_back({.name = e.name, .content = e.content, .method = e.method});
  fs_.putFile("/changed.zip", test::makeZip(same).bytes);
  EXPECT_TRUE(check("/changed.zip", "/old").isOk());
}

}  // namespace
}  // namespace ht::htpack
