/*
 * Holds the manifest's text format to one reading and one spelling. Texts go through parseManifest
 * and back through manifestText, and must come out byte for byte the same. Malformed texts sit in
 * a table with their exact error messages, and each is given both to parseManifest and, through
 * readThroughFile, to ReleaseFiles::read, so the two readers must refuse it in the same words. Two
 * short tests cover the functions that recognise special entries by name alone.
 */
#include "manifest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "memory_fs.h"
#include "release_files.h"

namespace ht::updater {
namespace {

// Parentheses matter here: with braces the string would hold the two characters "@a" instead of 64
// letters. As hex digits it is a valid digest whose bytes are all 0xaa.
const std::string kA(64, 'a');
// The bytes run 00, 11 up to ff, twice over, so a digest decoded at a wrong offset shows, which
// kA's equal bytes would hide.
const std::string kB = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// The failure of the reader that goes through a manifest in a file without holding it, or "ok".
std::string readThroughFile(const std::string& text) {
  // Declared first so that it outlives the open file and the reader made from it.
  test::MemoryFs fs;
  fs.putFile("/release.manifest", text);
  auto file = fs.openRead("/release.manifest");
  if (!file) return file.error().text();
  auto files = ReleaseFiles::read(std::move(*file));
  return files ? "ok" : files.error().text();
}

// Takes two digits a byte: for kB, i = 1 reads "11" and gives 0x11. The text must hold two hex
// digits for each byte of the digest, as std::stoi and substr throw otherwise. It gives the tests
// an expected value that does not come from the parser under test.
Sha256 digestOf(const std::string& hex) {
  Sha256 out{};
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  return out;
}

TEST(Manifest, ReadsEveryKindOfLineAndWritesTheSameTextBack) {
  // Files and removals are each in byte order already, which the exact comparison at the end
  // needs, since manifestText sorts. The first path has spaces in it, so a path must run to the
  // end of its line, and its size of 0 must be accepted.
  const std::string text =
      "HTMANIFEST 1\nrelease 42\n"
      "file 0 " +
      kA +
      " a file with spaces.txt\n"
      "file 12 " +
      kB +
      " bin/App.exe\n"
      "file 7 " +
      kA +
      " update/notes.txt\n"
      "remove " +
      kB +
      " docs/manual.txt\n"
      "remove - plugins/old.dll\n";
  auto manifest = parseManifest(text);
  ASSERT_TRUE(manifest) << manifest.error().text();
  EXPECT_EQ(manifest->release, 42u);
  ASSERT_EQ(manifest->files.size(), 3u);
  EXPECT_EQ(manifest->files[0].path, "a file with spaces.txt");
  EXPECT_EQ(manifest->files[1].path, "bin/App.exe");
  EXPECT_EQ(manifest->files[1].size, 12u);
  EXPECT_EQ(manifest->files[1].sha256, digestOf(kB));
  ASSERT_EQ(manifest->removals.size(), 2u);
  EXPECT_EQ(manifest->removals[0].sha256, digestOf(kB));
  // A "-" in place of the hash reads as no digest, not as an error or as a digest of zeros.
  EXPECT_FALSE(manifest->removals[1].sha256.has_value());
  EXPECT_EQ(manifestText(*manifest), text);
}

TEST(Manifest, ADeltaNamesItsBaseAndWhatItPatches) {
  // The base line stands before the files, and patches stand between files and removals.
  // bin/App.exe appears twice on purpose: its file line gives the new content (12 bytes, kB), its
  // patch line the content to be patched (10 bytes, kA), so mixing the two up fails below.
  const std::string text = "HTMANIFEST 1\nrelease 43\nbase 42\nfile 12 " + kB + " bin/App.exe\nfile 3 " + kA +
                           " lib/core.dll\npatch 10 " + kA + " bin/App.exe\nremove - plugins/old.dll\n";
  auto manifest = parseManifest(text);
  ASSERT_TRUE(manifest) << manifest.error().text();
  EXPECT_EQ(manifest->base, std::optional<uint64_t>(42));
  ASSERT_EQ(manifest->patches.size(), 1u);
  EXPECT_EQ(manifest->patches[0].path, "bin/App.exe");
  EXPECT_EQ(manifest->patches[0].baseSize, 10u);
  EXPECT_EQ(manifest->patches[0].baseSha256, digestOf(kA));
  EXPECT_EQ(manifestText(*manifest), text);
  EXPECT_EQ(readThroughFile(text), "ok");
  // A full package's manifest has neither.
  auto full = parseManifest("HTMANIFEST 1\nrelease 43\nfile 12 " + kB + " bin/App.exe\n");
  ASSERT_TRUE(full);
  EXPECT_FALSE(full->base.has_value());
  EXPECT_TRUE(full->patches.empty());
}

// The prefix "update/patch/" matches in any letter case, but only at the start and with its slash,
// and the path after it keeps its own spelling. Nothing after the prefix means no patched file.
TEST(Manifest, OnlyAPatchEntryNamesAPatchedFile) {
  EXPECT_EQ(patchedPathOf("update/patch/bin/App.exe"), std::optional<std::string_view>("bin/App.exe"));
  EXPECT_EQ(patchedPathOf("Update/PATCH/a.dll"), std::optional<std::string_view>("a.dll"));
  EXPECT_FALSE(patchedPathOf("update/patch/").has_value());
  EXPECT_FALSE(patchedPathOf("update/patches/a.dll").has_value());
  EXPECT_FALSE(patchedPathOf("bin/update/patch/a.dll").has_value());
}

// The text is canonical whatever order the maker's tool gathered the files in.
TEST(Manifest, ItsTextPutsFilesAndRemovalsInByteOrder) {
  Manifest manifest;
  manifest.release = 3;
  // Byte order puts capitals first: 'B' is 0x42, 'a' 0x61 and 'b' 0x62, so B.txt2 leads, where an
  // order blind to case would start with a/z.txt.
  manifest.files = {{"b.txt", 1, digestOf(kA)}, {"B.txt2", 2, digestOf(kB)}, {"a/z.txt", 3, digestOf(kA)}};
  manifest.removals = {{"z.old", std::nullopt}, {"c.old", digestOf(kB)}};
  const std::string text = manifestText(manifest);
  EXPECT_EQ(text, "HTMANIFEST 1\nrelease 3\nfile 2 " + kB + " B.txt2\nfile 3 " + kA + " a/z.txt\nfile 1 " + kA +
                      " b.txt\nremove " + kB + " c.old\nremove - z.old\n");
  // The parser refuses lists that are out of order, so this also shows that writer and parser sort
  // by the same rule.
  auto back = parseManifest(text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(manifestText(*back), text);
}

TEST(Manifest, ATextThatBreaksARuleIsRefusedWithItsLine) {
  const std::string head = "HTMANIFEST 1\nrelease 1\n";
  // Size and hash are valid here, which leaves the path or the line's position as the only thing
  // at fault.
  const auto file = [](const std::string& path) { return "file 1 " + kA + " " + path + "\n"; };
  const struct {
    const char* name;
    // Some rows sit right at a limit. 18446744073709551616 is 2^64, one more than a uint64_t
    // holds. "A.txt" before "a.txt" is correct byte order, yet both are one file to Windows, so it
    // fails as a duplicate. The longest path makes a line of 7 + 64 + 1 + 65536 = 65608 bytes,
    // past the limit of 65536.
    std::string text;
    // The whole message is compared, line number included. Paths are quoted and escaped in it, so
    // a carriage return shows as \r and a backslash is doubled. A missing last line feed has no
    // line number: it concerns the whole text, whose last path might otherwise pass for a shorter
    // one.
    std::string failure;
  } cases[] = {
      {"empty", "", "manifest: not whole (no line feed at its end)"},
      {"cut short", head + "file 1 " + kA + " a.txt", "manifest: not whole (no line feed at its end)"},
      {"another header", "HTMANIFEST 2\nrelease 1\n", "manifest: line 1: not a manifest of this updater"},
      {"no release", "HTMANIFEST 1\n", "manifest: no release line"},
      {"a release that is no number", "HTMANIFEST 1\nrelease 01\n", "manifest: line 2: the release is not a number"},
      {"a release too large", "HTMANIFEST 1\nrelease 18446744073709551616\n",
       "manifest: line 2: the release is not a number"},
      {"an unknown line", head + "link a b\n", "manifest: line 3: neither a file nor a removal"},
      {"a line with a carriage return", head + file("a.txt\r"), "manifest: line 3: unsafe path \"a.txt\\r\""},
      {"a size with a sign", head + "file +1 " + kA + " a.txt\n", "manifest: line 3: the size is not a number"},
      {"a hash in capitals", head + "file 1 " + std::string(64, 'A') + " a.txt\n",
       "manifest: line 3: the SHA-256 is not 64 hex digits"},
      {"a hash cut short", head + "file 1 abc a.txt\n", "manifest: line 3: the SHA-256 is not 64 hex digits"},
      {"a parent", head + file("../outside.dll"), "manifest: line 3: unsafe path \"../outside.dll\""},
      {"a parent inside", head + file("a/../b.txt"), "manifest: line 3: unsafe path \"a/../b.txt\""},
      {"a root", head + file("/etc/passwd"), "manifest: line 3: unsafe path \"/etc/passwd\""},
      {"a drive", head + file("C:/x.dll"), "manifest: line 3: unsafe path \"C:/x.dll\""},
      {"a backslash", head + file("a\\b.txt"), "manifest: line 3: unsafe path \"a\\\\b.txt\""},
      {"a device", head + file("aux.txt"), "manifest: line 3: unsafe path \"aux.txt\""},
      {"a folder", head + file("plugins/"), "manifest: line 3: unsafe path \"plugins/\""},
      {"an empty name", head + file("a//b.txt"), "manifest: line 3: unsafe path \"a//b.txt\""},
      {"the working folder", head + file("update/backup/a.dll"),
       "manifest: line 3: unsafe path \"update/backup/a.dll\""},
      {"the log", head + file("Update/Update.log"), "manifest: line 3: unsafe path \"Update/Update.log\""},
      {"the manifest itself", head + file("update/release.manifest"),
       "manifest: line 3: unsafe path \"update/release.manifest\""},
      {"the release record", head + file("update/installed.release"),
       "manifest: line 3: unsafe path \"update/installed.release\""},
      {"a staged file's name", head + file("a.dll~ht0123456789abcdef.new"),
       "manifest: line 3: unsafe path \"a.dll~ht0123456789abcdef.new\""},
      {"out of order", head + file("b.txt") + file("a.txt"), "manifest: line 4: out of order: \"a.txt\""},
      {"named twice in other letters", head + file("A.txt") + file("a.txt"),
       "manifest: line 4: named twice: \"a.txt\""},
      {"a file after the removals", head + "remove - a.txt\n" + file("b.txt"),
       "manifest: line 4: a file after the removals"},
      {"a removal of a file of the release", head + file("A.dll") + "remove - a.dll\n",
       "manifest: line 4: removes a file of the release: \"a.dll\""},
      {"a removal through the working folder", head + "remove - update/held/1.a.dll\n",
       "manifest: line 3: unsafe path \"update/held/1.a.dll\""},
      {"a removal with no path", head + "remove -\n", "manifest: line 3: the SHA-256 is not 64 hex digits"},
      {"a removal named twice in other letters", head + "remove - B.txt\nremove - b.txt\n",
       "manifest: line 4: named twice: \"b.txt\""},
      {"a base after the files", head + file("a.txt") + "base 1\n", "manifest: line 4: a base after the files"},
      {"a base that is no number", head + "base -\n", "manifest: line 3: the base is not a number"},
      {"a patch in a package that is no delta", head + file("a.txt") + "patch 1 " + kA + " a.txt\n",
       "manifest: line 4: a patch in a package that is no delta"},
      {"a patch of a file the release lacks", head + "base 1\n" + file("a.txt") + "patch 1 " + kA + " b.txt\n",
       "manifest: line 5: patches a file the release does not list: \"b.txt\""},
      {"a patch spelled otherwise than its file", head + "base 1\n" + file("A.txt") + "patch 1 " + kA + " a.txt\n",
       "manifest: line 5: patches a file the release does not list: \"a.txt\""},
      {"a patch with a hash cut short", head + "base 1\n" + file("a.txt") + "patch 1 abc a.txt\n",
       "manifest: line 5: the SHA-256 is not 64 hex digits"},
      {"a file after the patches", head + "base 1\n" + file("a.txt") + "patch 1 " + kA + " a.txt\n" + file("b.txt"),
       "manifest: line 6: a file after the patches"},
      {"a patch after the removals", head + "base 1\n" + file("a.txt") + "remove - z.txt\npatch 1 " + kA + " a.txt\n",
       "manifest: line 6: a patch after the removals"},
      {"a file named twice in a delta", head + "base 1\n" + file("A.txt") + file("a.txt"),
       "manifest: line 5: named twice: \"a.txt\""},
      {"a line longer than any path", head + file(std::string(64 * 1024, 'x')),
       "manifest: line 3: longer than 65536 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto manifest = parseManifest(c.text);
    // Ends the test at the first text wrongly accepted, since there is no error to read then; a
    // wrong message below lets the other cases run on.
    ASSERT_FALSE(manifest);
    EXPECT_EQ(manifest.error().text(), c.failure);
    // The reader that keeps only a few bytes a file refuses it alike.
    EXPECT_EQ(readThroughFile(c.text), c.failure);
  }
}

// The whole name has to match, folder included; only the letter case is free.
TEST(Manifest, TheEntryThatHoldsItIsKnownInAnyLetterCase) {
  EXPECT_TRUE(isManifestEntry("update/release.manifest"));
  EXPECT_TRUE(isManifestEntry("Update/Release.Manifest"));
  EXPECT_FALSE(isManifestEntry("update/release.manifest.old"));
  EXPECT_FALSE(isManifestEntry("release.manifest"));
}

}  // namespace
}  // namespace ht::updater
