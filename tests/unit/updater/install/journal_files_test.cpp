// How the undo reads a journal's ids against the disk after a reboot: on the installation's
// volume whatever its number, never where the volume is another one or its ids don't last, and
// by content wherever an id does not fit.
#include "journal_files.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "memory_fs.h"
#include "zip_writer.h"

namespace ht::updater {
namespace {

using test::MemoryFs;

const std::string kInstall = "/apps/manager";
const std::string kJournal = kInstall + "/update/install.journal";

// A journal of one created file `id` (7 bytes, CRC-32 of "new abc") after `head`.
void putJournal(MemoryFs& fs, const std::string& head, const platform::FileId& id) {
  char crc[16];
  std::snprintf(crc, sizeof crc, "%08x", test::crc32Of("new abc"));
  char ids[48];
  std::snprintf(ids, sizeof ids, "%llx.%llx", static_cast<unsigned long long>(id.volume),
                static_cast<unsigned long long>(id.index));
  const std::string lines = head.substr(12) + "C0 " + ids + " 7 " + crc + " x.txt" + std::string(1, '\0');
  char sum[16];
  std::snprintf(sum, sizeof sum, "%08x", test::crc32Of(lines));
  fs.putFile(kJournal, head.substr(0, 12) + lines + "E1 " + sum + "\n");
}

TEST(JournalFiles, IdsAreReadOnTheInstallationsVolumeWhateverItsNumber) {
  struct Case {
    const char* name;
    MemoryFs::Ids ids;
    std::string volumeLine;  // "" for a journal of the version before
    bool fits;               // whether the file's id is taken for the recorded one
  };
  const Case cases[] = {
      {"the same volume, the same number", MemoryFs::Ids::Lasting, "V1 1 00c0ffee\n", true},
      {"the same volume under another number", MemoryFs::Ids::DeviceChangesAtRemount, "V1 1 00c0ffee\n", true},
      {"another number, no identity recorded", MemoryFs::Ids::DeviceChangesAtRemount, "V1 1 -\n", true},
      {"a journal of the version before, another number", MemoryFs::Ids::DeviceChangesAtRemount, "", true},
      {"another volume (the folder was copied there)", MemoryFs::Ids::Lasting, "V1 1 feedface\n", false},
      {"ids that did not last when the journal was written", MemoryFs::Ids::Lasting, "V0 1 00c0ffee\n", false},
      {"ids that don't last", MemoryFs::Ids::ChangeLikeFat, "V1 1 00c0ffee\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryFs fs;
    fs.setIds(c.ids);
    fs.putFile(kInstall + "/x.txt", "new abc");
    auto id = fs.fileId(kInstall + "/x.txt");
    ASSERT_TRUE(id);
    putJournal(fs, (c.volumeLine.empty() ? "HTJOURNAL 3\n" : "HTJOURNAL 4\n") + c.volumeLine, *id);
    if (c.ids == MemoryFs::Ids::DeviceChangesAtRemount) fs.remount();
    auto now = fs.fileId(kInstall + "/x.txt");
    ASSERT_TRUE(now);

    auto files = JournalFiles::read(fs, kJournal, kInstall);
    ASSERT_TRUE(files) << files.error().text();
    EXPECT_EQ(files->sameFile(*id, *now), c.fits);

    // Where the id doesn't fit, the content tells: the recorded size and CRC-32, and nothing
    // else of that size. Where it fits, the id and the size tell, as they always have.
    RecordedFile recorded{*id, 7, test::crc32Of("new abc"), true, true};
    EXPECT_TRUE(FileAt(fs, *files, kInstall + "/x.txt").is(recorded).value());
    fs.putFile(kInstall + "/x.txt", "new abd");
    EXPECT_EQ(FileAt(fs, *files, kInstall + "/x.txt").is(recorded).value(), c.fits);
    recorded.crcKnown = false;
    fs.putFile(kInstall + "/y.txt", "new abc");
    EXPECT_EQ(FileAt(fs, *files, kInstall + "/y.txt").is(recorded).value(), false) << "no CRC-32, no content match";
  }
}

}  // namespace
}  // namespace ht::updater
