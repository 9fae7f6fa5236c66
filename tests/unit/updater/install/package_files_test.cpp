// What the package declares of each file, found by the extraction folder's spelling of its path.
#include "package_files.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "memory_fs.h"
#include "temp_dir.h"
#include "zip_writer.h"

namespace ht::updater {
namespace {

using test::EntryToWrite;

// The same archive is searched through the in-memory file system and from a real file on disk.
// What is expected of letter case follows each file system's own path rules.
TEST(PackageFiles, FindsEveryFileByItsPathAsTheFileSystemComparesNames) {
  std::vector<EntryToWrite> entries;
  // Enough files for the index to grow several times.
  for (int i = 0; i < 3000; ++i) {
    // Folder and size both derive from the index: file 55 is Dir18/File55.txt with 5 bytes, so a
    // lookup that lands on another entry tends to show as a wrong size.
    entries.push_back({.name = "Dir" + std::to_string(i % 37) + "/File" + std::to_string(i) + ".txt",
                       .content = std::string(static_cast<size_t>(i % 50), 'x'),
                       .method = 0});
  }
  entries.push_back({.name = "docs/", .content = ""});
  // Stored with a backslash but looked up below as back/slash.txt.
  entries.push_back({.name = "back\\slash.txt", .content = "one", .method = 0});
  // Two entries of one name: the later is the file the extraction leaves.
  entries.push_back({.name = "twice.txt", .content = "first", .method = 0});
  // The contents differ in length, 5 bytes and 7, so the size alone tells which entry a lookup
  // returned.
  entries.push_back({.name = "Twice.TXT", .content = "second!", .method = 0});
  const std::string bytes = test::makeZip(entries).bytes;

  test::MemoryFs memory;
  memory.putFile("/p.zip", bytes);
  test::TempDir tmp;
  test::writeFile(tmp.join("p.zip"), bytes);
  const struct {
    platform::FileSystem& fs;
    std::string zip;
  } places[] = {{memory, "/p.zip"}, {platform::realFileSystem(), tmp.join("p.zip")}};
  for (const auto& place : places) {
    const bool ignoreCase = place.fs.pathRules() == platform::PathRules::Windows;
    SCOPED_TRACE(ignoreCase ? "letter case ignored" : "letter case kept");
    const PackageFiles files = PackageFiles::read(place.fs, place.zip);
    // A step of 11 shares no factor with 37 or 50, so the sample still reaches every folder and
    // every size.
    for (int i = 0; i < 3000; i += 11) {
      const PackageFile found = files.find("Dir" + std::to_string(i % 37) + "/File" + std::to_string(i) + ".txt");
      ASSERT_TRUE(found.crcKnown) << i;
      EXPECT_EQ(found.size, static_cast<uint64_t>(i % 50));
      EXPECT_EQ(files.find("dir" + std::to_string(i % 37) + "/file" + std::to_string(i) + ".txt").crcKnown, ignoreCase);
    }
    EXPECT_TRUE(files.find("back/slash.txt").crcKnown);
    EXPECT_FALSE(files.find("docs").crcKnown);
    // One letter short of a packaged name: a prefix must not count as a match.
    EXPECT_FALSE(files.find("Dir0/File0.tx").crcKnown);
    EXPECT_FALSE(files.find("update/installed.files").crcKnown);
    if (ignoreCase) {
      EXPECT_EQ(files.find("twice.txt").size, 7u);
    } else {
      EXPECT_EQ(files.find("twice.txt").size, 5u);
      EXPECT_EQ(files.find("Twice.TXT").size, 7u);
    }
  }
}

// Reading gives no error to handle here: an unreadable or missing package yields an object whose
// lookups find nothing.
TEST(PackageFiles, APackageThatCantBeReadDeclaresNothing) {
  test::MemoryFs fs;
  fs.putFile("/p.zip", "not a zip");
  EXPECT_FALSE(PackageFiles::read(fs, "/p.zip").find("a.txt").crcKnown);
  EXPECT_FALSE(PackageFiles::read(fs, "/missing.zip").find("a.txt").crcKnown);
}

}  // namespace
}  // namespace ht::updater
