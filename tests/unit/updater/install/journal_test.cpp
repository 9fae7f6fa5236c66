// The install journal's format: what the writer puts on disk and what the reader takes back,
// the journals of the version before included, and the records it refuses.
#include "journal.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "memory_fs.h"
#include "zip_writer.h"

namespace ht::updater {
namespace {

using Kind = JournalRecord::Kind;
using test::MemoryFs;

const std::string kJournal = "/apps/manager/update/install.journal";

// A journal's bytes around `records`: the header, then the trailer with their count and CRC-32.
std::string journalOf(const std::string& header, const std::string& records, int count) {
  char crc[16];
  std::snprintf(crc, sizeof crc, "%08x", test::crc32Of(records));
  return header + records + "E" + std::to_string(count) + " " + crc + "\n";
}

std::string withNul(const std::string& text) {
  return text + '\0';
}

// The records of the journal at kJournal, or the reader's failure.
struct ReadBack {
  std::vector<JournalRecord> records;
  std::string failure;
};

ReadBack readBack(MemoryFs& fs, JournalVolume* volume = nullptr) {
  ReadBack out;
  Status st = readJournal(
      fs, kJournal,
      [&](const JournalRecord& rec) -> Status {
        out.records.push_back(rec);
        return Status::ok();
      },
      volume);
  if (!st) out.failure = st.error().text();
  return out;
}

const platform::VolumeInfo kVolume{0x1a, "0123abcd", true};

JournalRecord replaced(const std::string& path, bool readOnly, bool beside) {
  JournalRecord rec;
  rec.kind = Kind::ReplaceFile;
  rec.path = path;
  rec.diskPath = path;
  rec.oldId = {0x1a, 0x2b};
  rec.oldSize = 12;
  rec.oldCrc = 0x0badf00d;
  rec.oldCrcKnown = true;
  rec.newId = {0x1a, 0x3c};
  rec.newFile = {.size = 34, .crc = 0xdeadbeef, .crcKnown = true};
  rec.readOnly = readOnly;
  rec.beside = beside;
  return rec;
}

JournalRecord created(const std::string& path, bool beside) {
  JournalRecord rec;
  rec.kind = Kind::CreateFile;
  rec.path = path;
  rec.newId = {0x2, 0x4d};
  rec.newFile = {.size = 7};
  rec.beside = beside;
  return rec;
}

// Every field of a record, to compare two in one assertion with a readable difference.
std::string fieldsOf(const JournalRecord& r) {
  char ids[160];
  std::snprintf(ids, sizeof ids, "old %llx.%llx:%llx new %llx.%llx:%llx",
                static_cast<unsigned long long>(r.oldId.volume), static_cast<unsigned long long>(r.oldId.indexHigh),
                static_cast<unsigned long long>(r.oldId.index), static_cast<unsigned long long>(r.newId.volume),
                static_cast<unsigned long long>(r.newId.indexHigh), static_cast<unsigned long long>(r.newId.index));
  return std::string(1, static_cast<char>(r.kind)) + " " + r.path + " | " + r.diskPath + " | " + ids + " | sizes " +
         std::to_string(r.oldSize) + " " + std::to_string(r.newFile.size) + " | crcs " +
         (r.oldCrcKnown ? std::to_string(r.oldCrc) : "-") + " " +
         (r.newFile.crcKnown ? std::to_string(r.newFile.crc) : "-") + (r.readOnly ? " | read-only" : "") +
         (r.beside ? " | beside" : "") + (r.copied ? " | copied" : "");
}

// The flags digit after the kind carries the old file's read-only attribute (1), whether the
// file is staged and kept beside its target (2) and whether the backup holds a copy of the old
// file (4); each record comes back as it was written, after the installation volume's line.
TEST(Journal, RecordsComeBackWithTheirFlagsAsWritten) {
  JournalRecord folder;
  folder.kind = Kind::CreateFolder;
  folder.path = "plugins/new";
  JournalRecord otherSpelling = replaced("lib/core.dll", false, true);
  otherSpelling.diskPath = "Lib/Core.DLL";
  JournalRecord copied = replaced("a.txt", false, false);
  copied.copied = true;
  JournalRecord copiedReadOnly = copied;
  copiedReadOnly.readOnly = true;
  JournalRecord unknownOld = replaced("a.txt", false, false);
  unknownOld.oldCrcKnown = false;
  JournalRecord wideIds = replaced("refs.dll", false, false);
  wideIds.oldId = {0x1a, 0x2b, 0x9};
  wideIds.newId = {0x1a, 0x3c, 0xfedc};
  struct Case {
    const char* name;
    JournalRecord record;
    std::string onDisk;  // the record's first bytes
  };
  const Case cases[] = {
      {"a replaced file", replaced("a.txt", false, false), "R0 1a.2b 12 0badf00d 1a.3c 34 deadbeef a.txt"},
      {"a read-only replaced file", replaced("a.txt", true, false), "R1 "},
      {"a replaced file beside its target", replaced("linked/a.dll", false, true), "R2 "},
      {"a read-only replaced file beside its target", replaced("linked/a.dll", true, true), "R3 "},
      {"a replaced file with a copy in the backup", copied, "R4 1a.2b 12 0badf00d "},
      {"a read-only replaced file with a copy in the backup", copiedReadOnly, "R5 "},
      {"an old file of unknown CRC-32", unknownOld, "R0 1a.2b 12 - 1a.3c 34 deadbeef a.txt"},
      {"128-bit ids", wideIds, "R0 1a.9000000000000002b 12 0badf00d 1a.fedc000000000000003c 34 deadbeef refs.dll"},
      {"beside, spelled otherwise on disk", otherSpelling,
       withNul("R2 1a.2b 12 0badf00d 1a.3c 34 deadbeef lib/core.dll") + withNul("Lib/Core.DLL")},
      {"a created file", created("docs/x.txt", false), withNul("C0 2.4d 7 - docs/x.txt")},
      {"a created file beside its target", created("linked/x.txt", true), withNul("C2 2.4d 7 - linked/x.txt")},
      {"a created folder", folder, withNul("D0 plugins/new")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryFs fs;
    fs.makeDirs("/apps/manager/update");
    auto writer = JournalWriter::create(fs, kJournal, kVolume);
    ASSERT_TRUE(writer) << writer.error().text();
    ASSERT_TRUE(writer->add(c.record));
    ASSERT_TRUE(writer->finish());

    const std::string bytes = fs.content(kJournal);
    const std::string head = "HTJOURNAL 4\nV1 1a 0123abcd\n";
    EXPECT_EQ(bytes.substr(0, head.size()), head);
    EXPECT_EQ(bytes.substr(head.size(), c.onDisk.size()), c.onDisk);
    const size_t trailer = bytes.rfind('\0') + 1;
    EXPECT_EQ(bytes, journalOf("HTJOURNAL 4\n", bytes.substr(12, trailer - 12), 1))
        << "the trailer's CRC-32 covers the volume line and the records";
    JournalVolume volume;
    const ReadBack back = readBack(fs, &volume);
    EXPECT_EQ(back.failure, "");
    ASSERT_EQ(back.records.size(), 1u);
    EXPECT_EQ(fieldsOf(back.records[0]), fieldsOf(c.record));
    EXPECT_TRUE(volume.known);
    EXPECT_EQ(volume.volume.number, 0x1au);
    EXPECT_EQ(volume.volume.identity, "0123abcd");
    EXPECT_TRUE(volume.volume.idsLast);
  }
}

// Journals that the versions before left (an install they were stopped in) are still undone:
// their records read as they meant, without a volume line or an old file's CRC-32, and none of
// a version 2 journal beside its target.
TEST(Journal, JournalsOfTheVersionsBeforeAreRead) {
  for (const char* header : {"HTJOURNAL 3\n", "HTJOURNAL 2\n"}) {
    SCOPED_TRACE(header);
    MemoryFs fs;
    const std::string records = withNul("R1 1a.2b 12 1a.3c 34 deadbeef a.txt") + withNul("A.txt") +
                                withNul("C0 2.4d 7 - docs/x.txt") + withNul("D0 docs");
    fs.putFile(kJournal, journalOf(header, records, 3));

    JournalVolume volume;
    volume.known = true;
    const ReadBack back = readBack(fs, &volume);

    EXPECT_EQ(back.failure, "");
    ASSERT_EQ(back.records.size(), 3u);
    JournalRecord first = replaced("a.txt", true, false);
    first.diskPath = "A.txt";
    first.oldCrcKnown = false;
    EXPECT_EQ(fieldsOf(back.records[0]), fieldsOf(first));
    EXPECT_EQ(fieldsOf(back.records[1]), fieldsOf(created("docs/x.txt", false)));
    EXPECT_EQ(back.records[2].kind, Kind::CreateFolder);
    EXPECT_FALSE(back.records[2].beside);
    EXPECT_FALSE(volume.known) << "no volume line";
  }
}

// The installation volume's line: with or without an identity, and never damaged.
TEST(Journal, TheVolumeLineIsReadOrTheJournalRefused) {
  struct Case {
    const char* name;
    std::string line;
    std::string failure;  // empty: read as `volume`
    platform::VolumeInfo volume;
  };
  const Case cases[] = {
      {"ids that last",
       "V1 803 5c1e0d4b9a2f4e1c8d7b6a5f4e3d2c1b\n",
       "",
       {0x803, "5c1e0d4b9a2f4e1c8d7b6a5f4e3d2c1b", true}},
      {"ids that don't, no identity", "V0 2b -\n", "", {0x2b, "", false}},
      {"no flag", "V 2b -\n", "damaged volume line", {}},
      {"a flag that is not 0 or 1", "V2 2b -\n", "damaged volume line", {}},
      {"an upper-case number", "V1 2B -\n", "damaged volume line", {}},
      {"no identity", "V1 2b\n", "damaged volume line", {}},
      {"an identity that is not hex", "V1 2b uuid\n", "damaged volume line", {}},
      {"a number past 64 bits", "V1 10000000000000000 -\n", "damaged volume line", {}},
      {"no line at all", "", "damaged volume line", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryFs fs;
    const std::string records = withNul("C0 2.4d 7 - x.txt");
    // The line's bytes count in the trailer's CRC-32 like the records'.
    fs.putFile(kJournal, journalOf("HTJOURNAL 4\n", c.line + records, 1));

    JournalVolume volume;
    const ReadBack back = readBack(fs, &volume);

    if (!c.failure.empty()) {
      EXPECT_EQ(back.failure, kJournal + ": " + c.failure);
      EXPECT_TRUE(back.records.empty());
      continue;
    }
    EXPECT_EQ(back.failure, "");
    EXPECT_EQ(back.records.size(), 1u);
    EXPECT_TRUE(volume.known);
    EXPECT_EQ(volume.volume.number, c.volume.number);
    EXPECT_EQ(volume.volume.identity, c.volume.identity);
    EXPECT_EQ(volume.volume.idsLast, c.volume.idsLast);
  }
}

// A volume line whose bytes changed after the trailer was written is damage like any other.
TEST(Journal, AChangedVolumeLineFailsTheChecksum) {
  MemoryFs fs;
  std::string journal = journalOf("HTJOURNAL 4\n", "V1 2b -\n" + withNul("C0 2b.4d 7 - x.txt"), 1);
  journal[15] = 'c';  // V1 2c: another volume
  fs.putFile(kJournal, journal);
  EXPECT_EQ(readBack(fs).failure, kJournal + ": not written whole");
}

// Flags that no writer of the journal's version makes are damage: the journal is not acted on.
TEST(Journal, FlagsTheJournalsVersionDoesNotHaveAreRefused) {
  struct Case {
    const char* name;
    std::string header;
    std::string record;
  };
  const Case cases[] = {
      {"a created folder beside", "HTJOURNAL 3\n", withNul("D2 plugins")},
      {"a created folder beside and read-only", "HTJOURNAL 3\n", withNul("D3 plugins")},
      {"beside in the version before", "HTJOURNAL 2\n", withNul("C2 2.4d 7 - linked/x.txt")},
      {"beside and read-only in the version before", "HTJOURNAL 2\n",
       withNul("R3 1a.2b 12 1a.3c 34 - linked/a.dll") + withNul("linked/a.dll")},
      {"a copy in the version before", "HTJOURNAL 3\n", withNul("R4 1a.2b 12 1a.3c 34 - a.dll") + withNul("a.dll")},
      {"a copy of a created file", "HTJOURNAL 4\nV1 1a -\n", withNul("C4 2.4d 7 - x.txt")},
      {"a copy beside its target", "HTJOURNAL 4\nV1 1a -\n",
       withNul("R6 1a.2b 12 - 1a.3c 34 - linked/a.dll") + withNul("linked/a.dll")},
      {"no old crc in version 4", "HTJOURNAL 4\nV1 1a -\n", withNul("R0 1a.2b 12 1a.3c 34 - a.dll") + withNul("a.dll")},
      {"a 128-bit id with a leading zero", "HTJOURNAL 4\nV1 1a -\n", withNul("C0 2.0100000000000000a 7 - x.txt")},
      {"a flag no version has", "HTJOURNAL 4\nV1 1a -\n", withNul("C8 2.4d 7 - x.txt")},
      {"a flag that is not a digit", "HTJOURNAL 3\n", withNul("C: 2.4d 7 - x.txt")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryFs fs;
    // A good record first: the damage is found at the second.
    const std::string good = withNul("C0 2.4d 7 - good.txt");
    const size_t line = c.header.find('\n') + 1;
    fs.putFile(kJournal, journalOf(c.header.substr(0, line), c.header.substr(line) + good + c.record, 2));

    const ReadBack back = readBack(fs);

    EXPECT_EQ(back.failure, kJournal + ": damaged record 2");
    ASSERT_EQ(back.records.size(), 1u);
    EXPECT_EQ(back.records[0].path, "good.txt");
  }
}

}  // namespace
}  // namespace ht::updater
