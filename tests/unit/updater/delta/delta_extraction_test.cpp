// The extraction of a delta package against the installation it patches: the patched files made
// from the installed ones, the files it leaves out left to the installation, and a package made
// against other files refused before anything is extracted, naming the first that differs.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "delta_package.h"
#include "extraction_check.h"
#include "manifest_package.h"
#include "memory_fs.h"
#include "patch_apply.h"
#include "unzip.h"

namespace ht::updater {
namespace {

using test::EntryToWrite;
using test::listedFile;
using test::sha256Of;

const std::string kInstall = "/apps/manager";
const std::string kDest = "/apps/manager/update/unzip";

// A program large enough that its patch is a small part of it.
std::string program(int version) {
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "function " + std::to_string(i) + " of the program\n";
  if (version > 1) text.replace(30000, 20, "changed in version " + std::to_string(version));
  return text;
}

const std::string kCoreV1 = "core library, the same in both releases";
const std::string kReadme = "read me";

struct Delta {
  Manifest manifest;
  std::vector<EntryToWrite> entries;
  std::vector<std::pair<std::string, std::string>> installed;  // path, content
  std::string record;  // update/installed.files of the installation, when not empty
};

// Release 1 installed; the delta to release 2 patches app.exe, adds new/added.dll, leaves
// lib/core.dll and readme.txt as they are and drops plugins/old.dll.
Delta delta() {
  Delta d;
  d.manifest.release = 2;
  d.manifest.base = 1;
  d.manifest.files = {listedFile("app.exe", program(2)), listedFile("lib/core.dll", kCoreV1),
                      listedFile("new/added.dll", "added"), listedFile("readme.txt", kReadme)};
  d.manifest.patches = {{"app.exe", program(1).size(), sha256Of(program(1))}};
  d.manifest.removals = {{"plugins/old.dll", std::nullopt}};
  d.entries = {test::patchEntry("app.exe", program(1), program(2)), {.name = "new/added.dll", .content = "added"}};
  d.installed = {
      {"app.exe", program(1)}, {"lib/core.dll", kCoreV1}, {"plugins/old.dll", "old plugin"}, {"readme.txt", kReadme}};
  return d;
}

std::string recordOfRelease(uint64_t release) {
  Manifest before(release, {listedFile("app.exe", program(1)), listedFile("lib/core.dll", kCoreV1),
                            listedFile("plugins/old.dll", "old plugin"), listedFile("readme.txt", kReadme)});
  return manifestText(before);
}

struct Outcome {
  std::string text;  // "ok" or the failure's
  ErrorKind kind = ErrorKind::Other;
};

Outcome extract(test::MemoryFs& fs, const Delta& d) {
  for (const auto& [path, content] : d.installed) fs.putFile(kInstall + "/" + path, content);
  if (!d.record.empty()) fs.putFile(kInstall + "/update/installed.files", d.record);
  std::vector<EntryToWrite> entries = d.entries;
  entries.push_back({.name = std::string(kManifestEntry), .content = manifestText(d.manifest)});
  fs.putFile("/p.zip", test::makeZip(entries).bytes);
  fs.makeDirs(kDest);
  Status st = unzip(fs, "/p.zip", ExtractPlaces(kDest, kInstall), ExtractFlush::None, 1);
  return st ? Outcome{"ok"} : Outcome{st.error().text(), st.error().kind()};
}

TEST(DeltaExtraction, MakesThePatchedFilesAndLeavesTheUnchangedToTheInstallation) {
  test::MemoryFs fs;
  const Outcome got = extract(fs, delta());
  ASSERT_EQ(got.text, "ok");
  EXPECT_EQ(fs.content(kDest + "/app.exe"), program(2));
  EXPECT_EQ(fs.content(kDest + "/new/added.dll"), "added");
  EXPECT_FALSE(fs.exists(kDest + "/lib/core.dll"));
  EXPECT_FALSE(fs.exists(kDest + "/readme.txt"));
  EXPECT_FALSE(fs.exists(kDest + "/update/patch"));
  // The record of the release lists every file of it, the unchanged ones too, and no patch.
  auto record = parseManifest(fs.content(kDest + "/update/installed.files"));
  ASSERT_TRUE(record) << record.error().text();
  EXPECT_EQ(record->files.size(), 4u);
  EXPECT_FALSE(record->base.has_value());
  EXPECT_TRUE(record->patches.empty());
  // The installation is as it was.
  EXPECT_EQ(fs.content(kInstall + "/app.exe"), program(1));
}

TEST(DeltaExtraction, APackageMadeAgainstOtherFilesIsRefusedNamingTheFirst) {
  const std::string doesNotFit = "the package does not fit the installed files: ";
  const struct {
    const char* name;
    std::function<void(Delta&)> change;
    std::string expected;
  } cases[] = {
      {"a patched file's base with one byte changed", [](Delta& d) { d.installed[0].second[100] ^= 1; },
       doesNotFit + "app.exe"},
      {"a patched file missing", [](Delta& d) { d.installed.erase(d.installed.begin()); }, doesNotFit + "app.exe"},
      {"a patched file replaced by the user", [](Delta& d) { d.installed[0].second = "my own app.exe"; },
       doesNotFit + "app.exe"},
      {"an unchanged file changed, and no record", [](Delta& d) { d.installed[1].second = "core, edited"; },
       doesNotFit + "lib/core.dll"},
      {"two that differ: the first in the manifest's order",
       [](Delta& d) {
         d.installed[3].second = "edited";
         d.installed[1].second = "core, edited";
       },
       doesNotFit + "lib/core.dll"},
      {"an unchanged file missing", [](Delta& d) { d.installed.pop_back(); }, doesNotFit + "readme.txt"},
      {"the record of another release than the base", [](Delta& d) { d.record = recordOfRelease(7); },
       doesNotFit + "update/installed.files"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Delta d = delta();
    c.change(d);
    test::MemoryFs fs;
    const Outcome got = extract(fs, d);
    EXPECT_EQ(got.text, c.expected);
    EXPECT_EQ(got.kind, ErrorKind::DoesNotFit);
    // Refused before any entry was extracted.
    EXPECT_FALSE(fs.exists(kDest + "/new/added.dll"));
    EXPECT_FALSE(fs.exists(kDest + "/app.exe"));
  }
}

// What the record of the base release says is taken for what is installed: a file left out is
// not read when the record lists it as released (an edit since then stays).
TEST(DeltaExtraction, TheRecordOfTheBaseSparesReadingTheUnchangedFiles) {
  for (const uint64_t base : {1, 0}) {
    SCOPED_TRACE(base == 0 ? "no base named" : "base 1 named");
    Delta d = delta();
    d.manifest.base = base;
    d.record = recordOfRelease(1);
    d.installed[1].second = "core, edited since";
    test::MemoryFs fs;
    EXPECT_EQ(extract(fs, d).text, "ok");
    EXPECT_EQ(fs.content(kInstall + "/lib/core.dll"), "core, edited since");
  }
}

TEST(DeltaExtraction, APatchThatDoesNotMakeTheListedFileIsAnExtractionFailure) {
  const struct {
    const char* name;
    std::function<void(Delta&)> change;
    std::string expectedStart;
  } cases[] = {
      {"a corrupt patch", [](Delta& d) { d.entries[0].content[d.entries[0].content.size() / 2] ^= 0x55; },
       "manifest: app.exe: "},
      {"a result that is not the listed one", [](Delta& d) { d.manifest.files[0].sha256[0] ^= 1; },
       "manifest: app.exe: SHA-256 differs from the listed one"},
      {"a patch of another size", [](Delta& d) { d.manifest.files[0].size += 1; },
       "manifest: app.exe: not a patch of the listed file (its content size is not the listed size)"},
      {"a frame of a legacy format",
       [](Delta& d) { d.entries[0].content = std::string("\x27\xb5\x2f\xfd", 4) + std::string(40, '\x01'); },
       "manifest: app.exe: not a patch of the listed file (no zstd frame)"},
      {"an empty patch", [](Delta& d) { d.entries[0].content.clear(); }, "manifest: app.exe: "},
      {"two frames in one patch", [](Delta& d) { d.entries[0].content += test::zstdPatch("", "more"); },
       "manifest: app.exe: the patch is not one whole frame"},
      {"a patch entry the manifest has no line for",
       [](Delta& d) { d.entries.push_back(test::patchEntry("lib/core.dll", kCoreV1, kCoreV1)); },
       "manifest: update/patch/lib/core.dll: not listed"},
      {"a patch line without its entry", [](Delta& d) { d.entries.erase(d.entries.begin()); },
       "manifest: app.exe: patch not in the package"},
      {"a file both whole and patched",
       [](Delta& d) { d.entries.push_back({.name = "app.exe", .content = program(2)}); },
       "manifest: app.exe: both whole and patched"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Delta d = delta();
    c.change(d);
    test::MemoryFs fs;
    const Outcome got = extract(fs, d);
    EXPECT_EQ(got.text.substr(0, c.expectedStart.size()), c.expectedStart) << got.text;
    EXPECT_NE(got.kind, ErrorKind::DoesNotFit);
    EXPECT_EQ(fs.content(kInstall + "/app.exe"), program(1));
  }
}

// htpack and packsign check what the updater would refuse without an installation: a delta's
// patches are held to their frame headers.
TEST(DeltaExtraction, TheCheckWithoutAnInstallationHoldsPatchesToTheirHeaders) {
  for (const bool sizeOff : {false, true}) {
    SCOPED_TRACE(sizeOff ? "a patch of another size" : "a good delta");
    Delta d = delta();
    if (sizeOff) d.manifest.files[0].size += 1;
    std::vector<EntryToWrite> entries = d.entries;
    entries.push_back({.name = std::string(kManifestEntry), .content = manifestText(d.manifest)});
    test::MemoryFs fs;
    fs.putFile("/p.zip", test::makeZip(entries).bytes);
    auto package = fs.openRead("/p.zip");
    ASSERT_TRUE(package);
    Status st = checkExtraction(**package);
    EXPECT_EQ(
        st ? "ok" : st.error().text(),
        sizeOff ? "manifest: app.exe: not a patch of the listed file (its content size is not the listed size)" : "ok");
  }
}

}  // namespace
}  // namespace ht::updater

namespace ht::updater {
namespace {

// A patch entry's content as a reader may hand it out: the first pieces can be shorter than a
// frame's header (a stored entry that starts near the end of a block the reader read).
class Pieces final : public EntryReader {
 public:
  Pieces(std::string bytes, size_t size) : bytes_(std::move(bytes)), size_(size) {}
  Result<std::span<const char>> next(char*, size_t n) override {
    const size_t take = std::min({n, bytes_.size() - at_, size_});
    std::span<const char> piece(bytes_.data() + at_, take);
    at_ += take;
    return piece;
  }

 private:
  std::string bytes_;
  size_t size_;
  size_t at_ = 0;
};

TEST(DeltaPatch, DecodesHoweverSmallThePiecesOfThePatchCome) {
  const std::string base = program(1);
  const std::string target = program(2);
  const ManifestFile file = listedFile("app.exe", target);
  for (const size_t size : {1, 5, 17, 4096}) {
    SCOPED_TRACE("pieces of " + std::to_string(size) + " bytes");
    Pieces patch(test::zstdPatch(base, target), size);
    std::string out(target.size(), '\0');
    Status st = decodePatch(base.data(), base.size(), patch, file, out.data(), out.size());
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(out, target);
    Pieces head(test::zstdPatch(base, target), size);
    auto first = patchHead(head);
    ASSERT_TRUE(first);
    EXPECT_EQ(patchedSizeOf(*first), std::optional<uint64_t>(target.size()));
  }
}

}  // namespace
}  // namespace ht::updater
