// The in-memory file system after a power cut: what each flush made last, as the platform's
// contracts promise it, in each of the images a cut can leave.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <map>
#include <string>

#include "memory_fs.h"

namespace ht::test {
namespace {

using Cut = MemoryFs::Cut;
// The content of each path named (or "<missing>") after a cut.
using Expected = std::map<std::string, std::string>;

// Replaces the whole content of `path` and leaves it unflushed unless `flush` is set. An ASSERT
// that fails here returns from this helper alone, so the act that called it still runs its next
// step; the failure is recorded all the same.
void write(MemoryFs& fs, const std::string& path, const std::string& content, bool flush) {
  auto file = fs.openWrite(path, 0666);
  ASSERT_TRUE(file) << file.error().text();
  ASSERT_TRUE((*file)->write(content.data(), content.size()));
  if (flush) {
    // Flushes the file's bytes, not its entry in the folder. A new file synced this way can still
    // lose its name in a cut, as the first case below expects.
    ASSERT_TRUE((*file)->sync());
  }
}

// The file made `content`'s size and written through a mapping, then closed.
void mapAndWrite(MemoryFs& fs, const std::string& path, const std::string& content, bool flush) {
  // The mapping fixes the file's length at creation, so "mapped" over "old" changes the size from
  // 3 to 6 as well as the bytes. Without a flush a cut has to bring both back.
  auto mapped = fs.createMapped(path, content.size(), 0666);
  ASSERT_TRUE(mapped) << mapped.error().text();
  content.copy((*mapped)->data(), content.size());
  if (flush) {
    // The flush has to come before the close, because closing the mapping makes nothing last: the
    // case closed without a flush expects "old" again in two of the three images.
    ASSERT_TRUE((*mapped)->flush());
  }
  (*mapped)->close();
}

// One scenario. `act` runs once per image, each time on a fresh file system, so it must not rely
// on anything a former run left behind.
struct Case {
  const char* name;
  std::function<void(MemoryFs&)> act;
  // Handed to setSyncsWholeVolume before the act. It decides whether syncVolume makes changes last
  // or merely succeeds.
  bool wholeVolume;
  // Per image: every unflushed change lost, every one kept, folder changes kept.
  std::array<Expected, 3> after;
};

// Each act starts from the same flushed state: "/d/old.txt" holding "old" and an empty folder
// "/e". What differs after the cut therefore comes from the act and its flushes alone.
TEST(MemoryFsPowerCut, EachImageKeepsWhatTheFlushesMadeLast) {
  const Case cases[] = {
      {"a file flushed, its folder not: its name is lost",
       [](MemoryFs& fs) { write(fs, "/d/new.txt", "new", true); },
       false,
       {Expected{{"/d/new.txt", "<missing>"}}, Expected{{"/d/new.txt", "new"}}, Expected{{"/d/new.txt", "new"}}}},
      {"a folder flushed, its new file not: the name stays, empty",
       [](MemoryFs& fs) {
         // Name and bytes last separately. The folder flush keeps the entry "new.txt", while the
         // three bytes are still pending, so dropping them leaves a file of length 0 and not a
         // missing one.
         write(fs, "/d/new.txt", "new", false);
         ASSERT_TRUE(fs.syncFolder("/d"));
       },
       false,
       {Expected{{"/d/new.txt", ""}}, Expected{{"/d/new.txt", "new"}}, Expected{{"/d/new.txt", ""}}}},
      {"a file rewritten, not flushed",
       [](MemoryFs& fs) { write(fs, "/d/old.txt", "changed", false); },
       false,
       {Expected{{"/d/old.txt", "old"}}, Expected{{"/d/old.txt", "changed"}}, Expected{{"/d/old.txt", "old"}}}},
      {"a file being written when the power went",
       [](MemoryFs& fs) {
         // The second open empties the file, and that is an unflushed change too. A cut goes back
         // to "first", the last flushed content, and neither to "old" nor to an empty file.
         write(fs, "/d/old.txt", "first", true);
         write(fs, "/d/old.txt", "half", false);
       },
       false,
       {Expected{{"/d/old.txt", "first"}}, Expected{{"/d/old.txt", "half"}}, Expected{{"/d/old.txt", "first"}}}},
      {"a file rewritten through a mapping, flushed",
       [](MemoryFs& fs) { mapAndWrite(fs, "/d/old.txt", "mapped", true); },
       false,
       {Expected{{"/d/old.txt", "mapped"}}, Expected{{"/d/old.txt", "mapped"}}, Expected{{"/d/old.txt", "mapped"}}}},
      {"a file rewritten through a mapping, closed without a flush",
       [](MemoryFs& fs) { mapAndWrite(fs, "/d/old.txt", "mapped", false); },
       false,
       {Expected{{"/d/old.txt", "old"}}, Expected{{"/d/old.txt", "mapped"}}, Expected{{"/d/old.txt", "old"}}}},
      {"a rename, its folder not flushed",
       [](MemoryFs& fs) { ASSERT_TRUE(fs.rename("/d/old.txt", "/d/moved.txt")); },
       false,
       {Expected{{"/d/old.txt", "old"}, {"/d/moved.txt", "<missing>"}},
        Expected{{"/d/old.txt", "<missing>"}, {"/d/moved.txt", "old"}},
        Expected{{"/d/old.txt", "<missing>"}, {"/d/moved.txt", "old"}}}},
      {"a rename into another folder, only that one flushed: two names",
       [](MemoryFs& fs) {
         // A rename changes two folders. With "/e" alone flushed, the new name lasts but the
         // removal from "/d" does not, so the image that drops unflushed changes holds the file
         // under both names.
         ASSERT_TRUE(fs.rename("/d/old.txt", "/e/old.txt"));
         ASSERT_TRUE(fs.syncFolder("/e"));
       },
       false,
       {Expected{{"/d/old.txt", "old"}, {"/e/old.txt", "old"}},
        Expected{{"/d/old.txt", "<missing>"}, {"/e/old.txt", "old"}},
        Expected{{"/d/old.txt", "<missing>"}, {"/e/old.txt", "old"}}}},
      {"a removal, its folder not flushed",
       [](MemoryFs& fs) { ASSERT_TRUE(fs.removeFile("/d/old.txt")); },
       false,
       {Expected{{"/d/old.txt", "old"}}, Expected{{"/d/old.txt", "<missing>"}}, Expected{{"/d/old.txt", "<missing>"}}}},
      {"a rename over a file, its folder flushed",
       [](MemoryFs& fs) {
         // The bytes are flushed before the rename and the folder after it. With that order all
         // three images agree: "/d/old.txt" holds "new" and the name "/d/new.txt" is gone.
         write(fs, "/d/new.txt", "new", true);
         ASSERT_TRUE(fs.rename("/d/new.txt", "/d/old.txt"));
         ASSERT_TRUE(fs.syncFolder("/d"));
       },
       false,
       {Expected{{"/d/old.txt", "new"}, {"/d/new.txt", "<missing>"}},
        Expected{{"/d/old.txt", "new"}, {"/d/new.txt", "<missing>"}},
        Expected{{"/d/old.txt", "new"}, {"/d/new.txt", "<missing>"}}}},
      {"a new folder whose parent was flushed, its own entries not",
       [](MemoryFs& fs) {
         // Flushing "/d" records the entry "sub" and nothing deeper. "f.txt" is an entry of
         // "/d/sub", which is not flushed, so the name is lost although the file's own bytes were
         // synced.
         ASSERT_TRUE(fs.mkdir("/d/sub", 0777));
         write(fs, "/d/sub/f.txt", "f", true);
         ASSERT_TRUE(fs.syncFolder("/d"));
       },
       false,
       {Expected{{"/d/sub", "<dir>"}, {"/d/sub/f.txt", "<missing>"}},
        Expected{{"/d/sub", "<dir>"}, {"/d/sub/f.txt", "f"}}, Expected{{"/d/sub", "<dir>"}, {"/d/sub/f.txt", "f"}}}},
      {"a flush of the volume that covers it all",
       [](MemoryFs& fs) {
         // With whole-volume flushing on, one syncVolume covers unflushed bytes and the changes of
         // both folders, "/e" included, though the path given is "/d".
         write(fs, "/d/new.txt", "new", false);
         ASSERT_TRUE(fs.rename("/d/old.txt", "/e/old.txt"));
         ASSERT_TRUE(fs.syncVolume("/d"));
       },
       true,
       {Expected{{"/d/new.txt", "new"}, {"/d/old.txt", "<missing>"}, {"/e/old.txt", "old"}},
        Expected{{"/d/new.txt", "new"}, {"/d/old.txt", "<missing>"}, {"/e/old.txt", "old"}},
        Expected{{"/d/new.txt", "new"}, {"/d/old.txt", "<missing>"}, {"/e/old.txt", "old"}}}},
      {"a flush of the volume that makes nothing last",
       [](MemoryFs& fs) {
         // syncVolume reports success here and yet covers nothing, so the images are those of a
         // plain unflushed write: missing, "new", and a name with no content.
         write(fs, "/d/new.txt", "new", false);
         ASSERT_TRUE(fs.syncVolume("/d"));
       },
       false,
       {Expected{{"/d/new.txt", "<missing>"}}, Expected{{"/d/new.txt", "new"}}, Expected{{"/d/new.txt", ""}}}},
  };
  // The order must match that of `after` in each case, since one index picks both the cut and the
  // expectation.
  const Cut cuts[] = {Cut::DropUnflushed, Cut::KeepAll, Cut::KeepFolderChanges};
  for (const Case& c : cases) {
    for (size_t image = 0; image < 3; ++image) {
      SCOPED_TRACE(std::string(c.name) + ", image " + std::to_string(image));
      MemoryFs fs;
      fs.setSyncsWholeVolume(c.wholeVolume);
      fs.putFile("/d/old.txt", "old");
      fs.makeDirs("/e");
      // Makes the starting state last. Without it the image that drops unflushed changes would
      // lose "/d/old.txt" and "/e" as well.
      fs.flushEverything();
      c.act(fs);
      fs.cut(cuts[image]);
      // content() answers "<missing>" for an absent path and "<dir>" for a folder, so one string
      // comparison covers files, folders and lost names.
      for (const auto& [path, content] : c.after[image]) EXPECT_EQ(fs.content(path), content) << path;
      EXPECT_EQ(fs.content("/e"), "<dir>") << "what was there before stays";
    }
  }
}

// A hard link and an attribute are the file's: both names come back as one file, and the
// attribute as it was at the file's last flush.
TEST(MemoryFsPowerCut, LinksStayOneFileAndAttributesLastWithTheFilesFlush) {
  MemoryFs fs;
  fs.setLinks(true);
  fs.putFile("/d/a.txt", "a");
  fs.putFile("/d/b.txt", "b");
  fs.flushEverything();
  // The link and both mode changes are pending at this point. The flushes below then cover b's
  // attributes and the folder's entries, but not the mode of "a.txt".
  ASSERT_TRUE(fs.link("/d/a.txt", "/d/a-link.txt"));
  ASSERT_TRUE(fs.chmod("/d/a.txt", 0444));
  ASSERT_TRUE(fs.chmod("/d/b.txt", 0444));
  {
    // A handle opened for reading is enough to flush the attribute. The block closes it before the
    // cut.
    auto b = fs.openRead("/d/b.txt");
    ASSERT_TRUE(b);
    ASSERT_TRUE((*b)->sync());
  }
  ASSERT_TRUE(fs.syncFolder("/d"));
  fs.cut(Cut::DropUnflushed);
  EXPECT_EQ(fs.nameCount("/d/a-link.txt"), 2u);
  auto same = fs.sameFile("/d/a.txt", "/d/a-link.txt");
  ASSERT_TRUE(same);
  EXPECT_TRUE(*same);
  // 0444 has the owner's write bit 0200 clear, so finding that bit set shows the mode went back to
  // the one before the chmod.
  EXPECT_NE(fs.stat("/d/a.txt")->mode & 0200, 0u) << "a chmod not flushed is lost";
  EXPECT_EQ(fs.stat("/d/b.txt")->mode & 0200, 0u) << "a chmod flushed with the file lasts";
}

// Until a test cuts, the flushes change nothing a test can see; one of a folder that is not
// there fails as the system's does.
TEST(MemoryFsPowerCut, FlushesOfMissingPathsFailAndTheVolumeFlushCoversNothingByDefault) {
  MemoryFs fs;
  fs.putFile("/d/a.txt", "a");
  EXPECT_FALSE(fs.syncsWholeVolume("/d"));
  auto missing = fs.syncFolder("/nowhere");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
  // rfind with position 0 tests for a prefix; the reason after it is left open.
  EXPECT_EQ(missing.error().text().rfind("sync /nowhere: ", 0), 0u) << missing.error().text();
  EXPECT_FALSE(fs.syncVolume("/nowhere"));
  EXPECT_TRUE(fs.syncFolder("/d"));
  // Success does not mean the changes last. syncsWholeVolume, false by default as checked above,
  // is what tells a caller that.
  EXPECT_TRUE(fs.syncVolume("/d"));
  EXPECT_EQ(fs.content("/d/a.txt"), "a");
}

}  // namespace
}  // namespace ht::test
