// The extraction of a package that carries a manifest: only the files it lists, each with its
// size and SHA-256, all of them, and the manifest itself never written.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "extraction_check.h"
#include "manifest.h"
#include "manifest_check.h"
#include "manifest_package.h"
#include "memory_fs.h"
#include "release_manifest.h"
#include "temp_dir.h"
#include "unzip.h"
#include "zip_writer.h"

namespace ht::updater {
namespace {

using test::EntryToWrite;
using test::listedFile;
using test::makeZip;

// The manifest's own entry is named below "update" as well, so if it were written it would land in
// /app/update/unzip/update, not in /app/update; the tests look for it there.
const std::string kDest = "/app/update/unzip";

// The release's files: two at the top, one below a folder.
Manifest release7() {
  // The order matters to the tests below: files[0] is app.exe and files[1] is docs/readme.txt, and
  // the cases that spoil a line pick it by index.
  return {7,
          {listedFile("app.exe", "the program"), listedFile("docs/readme.txt", "read me"), listedFile("empty.txt", "")},
          {}};
}

EntryToWrite manifestEntry(const Manifest& manifest, const std::string& name = std::string(kManifestEntry)) {
  return {.name = name, .content = manifestText(manifest)};
}

// Matches release7() in names and contents. The folder entry docs/ has no line in the manifest and
// still passes, while an entry app.exe/, which takes a listed file's name, is refused as not
// listed.
std::vector<EntryToWrite> release7Files() {
  return {{.name = "app.exe", .content = "the program"},
          {.name = "docs/", .content = ""},
          {.name = "docs/readme.txt", .content = "read me", .method = 0},
          {.name = "empty.txt", .content = ""}};
}

// Both arguments come by value, so the caller's lists stay as they are; the manifest ends up as
// the package's first entry.
std::vector<EntryToWrite> concat(EntryToWrite first, std::vector<EntryToWrite> rest) {
  rest.insert(rest.begin(), std::move(first));
  return rest;
}

struct Extracted {
  std::string outcome;  // "ok" or the failure's text
  std::optional<ReleaseManifest> manifest;
};

// The file system belongs to the caller, who can look at what was written after a failure too.
// Unlike the last test, this runs the extraction with one worker.
Extracted extractInMemory(test::MemoryFs& fs, const std::vector<EntryToWrite>& entries) {
  fs.putFile("/p.zip", makeZip(entries).bytes);
  fs.makeDirs(kDest);
  Extracted out;
  Status st = unzip(fs, "/p.zip", kDest, ExtractFlush::None, 1, &out.manifest);
  out.outcome = st ? "ok" : st.error().text();
  return out;
}

TEST(ManifestExtraction, ExtractsTheListedFilesAndHandsTheManifestOn) {
  const struct {
    const char* name;
    std::vector<EntryToWrite> entries;
  } cases[] = {
      {"the manifest first",
       [] {
         // A braced list can't insert into another, so a lambda called on the spot builds the
         // entries.
         auto e = release7Files();
         e.insert(e.begin(), manifestEntry(release7()));
         return e;
       }()},
      {"the manifest last, with its folder's entry, in other letter case",
       [] {
         auto e = release7Files();
         e.push_back({.name = "update/", .content = ""});
         // The manifest is recognized whatever its letter case and its place in the package: here
         // the files it lists come before it.
         e.push_back(manifestEntry(release7(), "Update/Release.MANIFEST"));
         return e;
       }()},
      {"names the package spells otherwise",
       {manifestEntry(release7()),
        {.name = "APP.exe", .content = "the program"},
        {.name = "docs\\readme.txt", .content = "read me"},
        {.name = "empty.txt", .content = ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::MemoryFs fs;
    const Extracted got = extractInMemory(fs, c.entries);

    ASSERT_EQ(got.outcome, "ok");
    ASSERT_TRUE(got.manifest.has_value());
    // Comparing the texts covers the release and all the file lines at once, and needs no
    // comparison operator on the manifest types.
    EXPECT_EQ(manifestText(test::manifestOf(*got.manifest)), manifestText(release7()));
    // Asked for with a slash although the third package spells it with a backslash. That package
    // also has APP.exe, so a look-up of app.exe here would depend on how the file system in memory
    // treats letter case.
    EXPECT_EQ(fs.content(kDest + "/docs/readme.txt"), "read me");
    EXPECT_TRUE(fs.exists(kDest + "/empty.txt"));
    EXPECT_FALSE(fs.exists(kDest + "/update/release.manifest"));
  }
}

// A package with no manifest is extracted without a list to hold it to, and the empty optional
// tells the caller so.
TEST(ManifestExtraction, APackageWithoutOneLeavesTheManifestUnset) {
  test::MemoryFs fs;
  const Extracted got = extractInMemory(fs, release7Files());

  EXPECT_EQ(got.outcome, "ok");
  EXPECT_FALSE(got.manifest.has_value());
  EXPECT_EQ(fs.content(kDest + "/app.exe"), "the program");
}

// Every way a package and its manifest disagree fails the extraction with its text, and the
// manifest is not handed on. What fails an entry is found before anything is made for it.
TEST(ManifestExtraction, EachDisagreementFailsTheExtraction) {
  Manifest shorter = release7();
  // "the program" is 11 bytes, so a listed 5 fails on the size alone, before a hash matters.
  shorter.files[0].size = 5;
  Manifest otherContent = release7();
  // "READ ME" and "read me" are both 7 bytes: the size check passes and the SHA-256 has to find
  // the difference.
  otherContent.files[1] = listedFile("docs/readme.txt", "READ ME");
  Manifest more = release7();
  more.files.push_back(listedFile("lib/core.dll", "core"));
  // The row over 64 MiB holds a single stored byte and merely states a size one above the limit,
  // so the refusal must come from the stated size. The two manifests differ in letter case alone
  // and still count as two. A hash is known only after the whole content was read, so that row
  // names no path in notMade.
  const struct {
    const char* name;
    std::vector<EntryToWrite> entries;
    std::string expected;
    std::string notMade;  // below the extraction folder
  } cases[] = {
      {"a file not listed",
       {manifestEntry(release7()), {.name = "lib/extra.dll", .content = "x"}},
       "manifest: lib/extra.dll: not listed",
       "lib"},
      {"a listed file as a folder",
       {manifestEntry(release7()), {.name = "app.exe/", .content = ""}},
       "manifest: app.exe/: not listed",
       "app.exe"},
      {"another size", concat(manifestEntry(shorter), release7Files()),
       "manifest: app.exe: size 11 differs from the listed 5", "app.exe"},
      {"another content of the same size", concat(manifestEntry(otherContent), release7Files()),
       "manifest: docs/readme.txt: SHA-256 differs from the listed one", ""},
      {"a listed file missing", concat(manifestEntry(more), release7Files()),
       "manifest: lib/core.dll: listed but not in the package", "lib"},
      {"a manifest that does not parse",
       {{.name = std::string(kManifestEntry), .content = "HTMANIFEST 2\nrelease 7\n"},
        {.name = "a.txt", .content = "a"}},
       "manifest: line 1: not a manifest of this updater",
       "a.txt"},
      {"a manifest without its last line feed",
       {{.name = std::string(kManifestEntry), .content = "HTMANIFEST 1\nrelease 7"}},
       "manifest: not whole (no line feed at its end)",
       ""},
      {"two manifests",
       {manifestEntry(release7()), manifestEntry(release7(), "UPDATE/release.manifest")},
       "manifest: more than one in the package",
       ""},
      {"a manifest over 64 MiB",
       {{.name = std::string(kManifestEntry), .content = "x", .method = 0, .uncompressedSize = kMostManifestBytes + 1},
        {.name = "a.txt", .content = "a"}},
       "manifest: over 64 MiB",
       "a.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::MemoryFs fs;
    const Extracted got = extractInMemory(fs, c.entries);

    EXPECT_EQ(got.outcome, c.expected);
    EXPECT_FALSE(got.manifest.has_value());
    // With an empty notMade the path would be the extraction folder itself, which extractInMemory
    // has made, and the expectation would fail.
    if (!c.notMade.empty()) {
      EXPECT_FALSE(fs.exists(kDest + "/" + c.notMade));
    }
    EXPECT_FALSE(fs.exists(kDest + "/update/release.manifest"));
    // The check that a package can be extracted, without writing, refuses it alike.
    fs.putFile("/p.zip", makeZip(c.entries).bytes);
    auto package = fs.openRead("/p.zip");
    ASSERT_TRUE(package.isOk());
    Status checked = checkExtraction(**package);
    EXPECT_EQ(checked ? "ok" : checked.error().text(), c.expected);
  }
}

// With two workers the entries are extracted side by side, each hashed on its own.
TEST(ManifestExtraction, TwoWorkersCheckEveryEntry) {
  std::vector<EntryToWrite> entries;
  Manifest manifest;
  manifest.release = 3;
  for (int i = 0; i < 40; ++i) {
    // Appended piece by piece: MinGW's GCC 12 warns falsely about "f" + std::to_string(i) + ".bin".
    std::string name = "f";
    name += std::to_string(i);
    name += ".bin";
    // Sizes run from 1000 bytes for f0 to 309841 for f39. Letters repeat after 26 files but sizes
    // don't, so no two files share content, and a hash credited to the wrong file would show.
    const std::string content(1000 + 7919 * i, static_cast<char>('a' + i % 26));
    entries.push_back({.name = name, .content = content});
    manifest.files.push_back(listedFile(name, content));
  }
  // Must stay the last entry: the loop below swaps the manifest by replacing back().
  entries.push_back(manifestEntry(manifest));
  // Taken before the next line spoils the manifest; the good case is parsed back from this text.
  const std::string goodText = manifestText(manifest);
  // One flipped bit in the hash of f33.bin, with its size still right, so the other 39 files pass
  // and the failure must name this one.
  manifest.files[33].sha256[0] ^= 1;
  const struct {
    const char* name;
    Manifest manifest;
    std::string expected;
  } cases[] = {
      {"all listed", *parseManifest(goodText), "ok"},
      {"one hash off", manifest, "manifest: f33.bin: SHA-256 differs from the listed one"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir tmp;
    std::vector<EntryToWrite> package = entries;
    package.back() = manifestEntry(c.manifest);
    test::writeFile(tmp.join("p.zip"), makeZip(package).bytes);
    // Declared anew for each case, so a manifest from the good run can't be mistaken for one
    // handed on by the failing run.
    std::optional<ReleaseManifest> got;
    Status st = unzip(platform::realFileSystem(), tmp.join("p.zip"), tmp.join("out"), ExtractFlush::None, 2, &got);

    EXPECT_EQ(st ? "ok" : st.error().text(), c.expected);
    // One bad file among forty is enough to keep the manifest from being handed on, whichever
    // worker met it.
    EXPECT_EQ(got.has_value(), c.expected == "ok");
  }
}

}  // namespace
}  // namespace ht::updater
