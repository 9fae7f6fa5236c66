// The install journal's records: what the writer puts on disk for each and what the reader takes
// back, how the framing cuts them apart, the format's versions this build reads (each with what
// it implies), and the records and versions it refuses.
#include "journal_record.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "journal_fixture.h"
#include "memory_fs.h"

namespace ht::updater {
namespace {

using Kind = JournalRecord::Kind;
using namespace journal_test;
using test::MemoryFs;

// The flags digit after the kind carries the old file's read-only attribute (1), whether the
// file is staged and kept beside its target (2) and whether the backup holds a copy of the old
// file (4); each record comes back as it was written, after the installation volume's line.
TEST(JournalRecords, RecordsComeBackWithTheirFlagsAsWritten) {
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
      {"a created folder", createdFolder("plugins/new"), withNul("D0 plugins/new")},
      {"a removed file", removed("docs/old.txt", "Docs/Old.txt", false),
       withNul("X0 1a.5e 9 12345678 docs/old.txt") + withNul("Docs/Old.txt")},
      {"a read-only removed file", removed("a.dll", "a.dll", true), "X1 1a.5e 9 12345678 a.dll"},
      {"a removed folder", removedFolder("docs/old"), withNul("Z0 docs/old")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryFs fs;
    fs.makeDirs("/apps/manager/update");
    auto writer = JournalWriter::create(fs, kJournal, kVolume, kToken);
    ASSERT_TRUE(writer) << writer.error().text();
    ASSERT_TRUE(writer->add(c.record));
    ASSERT_TRUE(writer->finish());

    const std::string bytes = fs.content(kJournal);
    const std::string head = "HTJOURNAL 6\nV1 1a 0123abcd 0123456789abcdef\n";
    EXPECT_EQ(bytes.substr(0, head.size()), head);
    EXPECT_EQ(bytes.substr(head.size(), c.onDisk.size()), c.onDisk);
    const size_t trailer = bytes.rfind('\0') + 1;
    EXPECT_EQ(bytes, journalOf("HTJOURNAL 6\n", bytes.substr(12, trailer - 12), 1))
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
    EXPECT_EQ(volume.stageToken, kToken);
  }
}

// Journals that the versions before left (an install they were stopped in) are still undone:
// their records read as they meant, without a volume line or an old file's CRC-32, and none of
// a version 2 journal beside its target.
TEST(JournalRecords, JournalsOfTheVersionsBeforeAreRead) {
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

// One journal of each version this build reads, written out byte by byte as that version's
// writer made it, with what only that version has: each reads back as it meant. A version
// added to the table without a journal of its own here fails.
TEST(JournalRecords, EveryVersionInTheTableReads) {
  JournalRecord copiedReadOnly = replaced("bin/app.exe", true, false);
  copiedReadOnly.diskPath = "Bin/App.exe";
  copiedReadOnly.copied = true;
  JournalRecord besideV3 = replaced("linked/a.dll", false, true);
  besideV3.oldCrcKnown = false;
  JournalRecord readOnlyV2 = replaced("a.txt", true, false);
  readOnlyV2.oldCrcKnown = false;
  struct Case {
    int version;
    std::string bytes;
    std::vector<JournalRecord> records;
    bool volumeKnown;
    std::string stageToken = "";
  };
  const std::vector<Case> cases = {
      {6,
       journalOf("HTJOURNAL 6\n",
                 "V1 1a - 00c0ffee00c0ffee\n" + withNul("X1 1a.5e 9 12345678 a.dll") + withNul("A.dll") +
                     withNul("D0 plugins"),
                 2),
       {removed("a.dll", "A.dll", true), createdFolder("plugins")},
       true,
       "00c0ffee00c0ffee"},
      {5,
       journalOf("HTJOURNAL 5\n",
                 "V0 1a - 00c0ffee00c0ffee\n" + withNul("C2 2.4d 7 - linked/x.txt") + withNul("D0 plugins"), 2),
       {created("linked/x.txt", true), createdFolder("plugins")},
       true,
       "00c0ffee00c0ffee"},
      {4,
       journalOf("HTJOURNAL 4\n",
                 "V1 1a 0123abcd\n" + withNul("R5 1a.2b 12 0badf00d 1a.3c 34 deadbeef bin/app.exe") +
                     withNul("Bin/App.exe") + withNul("C2 2.4d 7 - linked/x.txt") + withNul("D0 plugins"),
                 3),
       {copiedReadOnly, created("linked/x.txt", true), createdFolder("plugins")},
       true},
      {3,
       journalOf("HTJOURNAL 3\n",
                 withNul("R2 1a.2b 12 1a.3c 34 deadbeef linked/a.dll") + withNul("linked/a.dll") +
                     withNul("C2 2.4d 7 - linked/x.txt"),
                 2),
       {besideV3, created("linked/x.txt", true)},
       false},
      {2,
       journalOf("HTJOURNAL 2\n",
                 withNul("R1 1a.2b 12 1a.3c 34 deadbeef a.txt") + withNul("a.txt") + withNul("D0 docs"), 2),
       {readOnlyV2, createdFolder("docs")},
       false},
  };
  for (const JournalFormat& format : kJournalFormats) {
    SCOPED_TRACE("version " + std::to_string(format.version));
    const Case* found = nullptr;
    for (const Case& c : cases) {
      if (c.version == format.version) found = &c;
    }
    ASSERT_NE(found, nullptr) << "no journal of this version here";
    EXPECT_EQ(format.volumeLine, found->volumeKnown);
    MemoryFs fs;
    fs.putFile(kJournal, found->bytes);

    JournalVolume volume;
    const ReadBack back = readBack(fs, &volume);

    EXPECT_EQ(back.failure, "");
    ASSERT_EQ(back.records.size(), found->records.size());
    for (size_t i = 0; i < back.records.size(); ++i) EXPECT_EQ(fieldsOf(back.records[i]), fieldsOf(found->records[i]));
    EXPECT_EQ(volume.known, found->volumeKnown);
    EXPECT_EQ(volume.stageToken, found->stageToken);
  }
  EXPECT_EQ(std::size(kJournalFormats), cases.size()) << "a journal here of a version the table lacks";
  EXPECT_EQ(kJournalFormats[0].version, kJournalVersion) << "the version written is read first";
}

// A header of a version this build doesn't know, no header at all, or a volume line without the
// version's stage token, is never acted on.
TEST(JournalRecords, AVersionNotInTheTableIsRefused) {
  const std::string records = "V1 1a -\n" + withNul("C0 2.4d 7 - x.txt");
  const struct {
    const char* name;
    std::string bytes;
    std::string failure;
  } cases[] = {
      {"a newer version", journalOf("HTJOURNAL 7\n", records, 1), "not a journal of this updater"},
      {"no stage token", journalOf("HTJOURNAL 5\n", records, 1), "damaged volume line"},
      {"a stage token cut short", journalOf("HTJOURNAL 5\n", "V1 1a - 0123abc\n" + withNul("C0 2.4d 7 - x.txt"), 1),
       "damaged volume line"},
      {"a stage token in capitals",
       journalOf("HTJOURNAL 5\n", "V1 1a - 0123456789ABCDEF\n" + withNul("C0 2.4d 7 - x.txt"), 1),
       "damaged volume line"},
      {"an older version", journalOf("HTJOURNAL 1\n", records, 1), "not a journal of this updater"},
      {"a version of two digits", journalOf("HTJOURNAL 10\n", records, 1), "not a journal of this updater"},
      {"another word", journalOf("htjournal 4\n", records, 1), "not a journal of this updater"},
      {"a header cut short", "HTJOURNAL 4", "not written whole"},
      {"an empty file", "", "not written whole"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryFs fs;
    fs.putFile(kJournal, c.bytes);
    const ReadBack back = readBack(fs);
    EXPECT_EQ(back.failure, kJournal + ": " + c.failure);
    EXPECT_TRUE(back.records.empty());
  }
}

// Flags that no writer of the journal's version makes are damage: the journal is not acted on.
TEST(JournalRecords, FlagsTheJournalsVersionDoesNotHaveAreRefused) {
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
      {"a removal in the version before", "HTJOURNAL 5\nV1 1a - 0123456789abcdef\n",
       withNul("X0 1a.5e 9 12345678 a.dll") + withNul("a.dll")},
      {"a removed folder read-only", "HTJOURNAL 6\nV1 1a - 0123456789abcdef\n", withNul("Z1 docs")},
      {"a removed folder in the version before", "HTJOURNAL 5\nV1 1a - 0123456789abcdef\n", withNul("Z0 docs")},
      {"a removal with a copy in the backup", "HTJOURNAL 6\nV1 1a - 0123456789abcdef\n",
       withNul("X4 1a.5e 9 12345678 a.dll") + withNul("a.dll")},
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

// The framing alone: a record ends with the NUL byte after its text, a replaced file's with the
// one after its second text; the trailer is no record; an end not yet read is no record either.
TEST(JournalRecords, TheFramingCutsEachRecordWhereItEnds) {
  const struct {
    const char* name;
    std::string bytes;
    Cut cut;
    std::string text;
    std::string diskPath;
    size_t size;
  } cases[] = {
      {"a created file", withNul("C0 2.4d 7 - x.txt") + "E1 ", Cut::Record, "C0 2.4d 7 - x.txt", "", 18},
      {"a created folder, then the next record", withNul("D0 a b") + withNul("D0 c"), Cut::Record, "D0 a b", "", 7},
      {"a replaced file: two texts", withNul("R0 x a.txt") + withNul("A.txt") + "E", Cut::Record, "R0 x a.txt", "A.txt",
       17},
      {"a replaced file with its second text still to come", withNul("R0 x a.txt") + "A.t", Cut::Unfinished, "", "", 0},
      {"a record with no end yet", "C0 2.4d 7 - x.t", Cut::Unfinished, "", "", 0},
      {"an empty record", withNul(""), Cut::Record, "", "", 1},
      {"the trailer", "E1 0badf00d\n", Cut::Trailer, "", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordFrame frame;
    const Cut cut = cutRecord(c.bytes, frame);
    EXPECT_EQ(static_cast<int>(cut), static_cast<int>(c.cut));
    if (cut != Cut::Record) continue;
    EXPECT_EQ(frame.text, c.text);
    EXPECT_EQ(frame.diskPath, c.diskPath);
    EXPECT_EQ(frame.bytes.size(), c.size);
    EXPECT_EQ(frame.bytes, std::string_view(c.bytes).substr(0, c.size));

    // The writer frames the same texts into the same bytes.
    std::string framed;
    appendFramed(framed, frame.text, frame.diskPath);
    EXPECT_EQ(framed, frame.bytes);
  }
}

// Bytes that the framing can't make records of: the journal is refused, with the records
// before the damage visited.
TEST(JournalRecords, FramingDamageIsRefused) {
  const std::string head = "V1 1a -\n";
  const std::string good = withNul("C0 2.4d 7 - good.txt");
  const struct {
    const char* name;
    std::string bytes;
    std::string failure;
  } cases[] = {
      {"a record cut short", "HTJOURNAL 4\n" + head + good + "C0 2.4d 7 - x.t", "not written whole"},
      {"a replaced file without its second text",
       journalOf("HTJOURNAL 4\n", head + good + withNul("R0 1a.2b 12 - 1a.3c 34 - a.txt"), 2), "not written whole"},
      {"a stray line between records",
       journalOf("HTJOURNAL 4\n", head + good + "a stray line\n" + withNul("C0 2.4d 7 - x.txt"), 2),
       "damaged record 2"},
      {"a stray NUL byte", journalOf("HTJOURNAL 4\n", head + good + withNul(""), 2), "damaged record 2"},
      {"bytes after the trailer", journalOf("HTJOURNAL 4\n", head + good, 1) + "C", "not written whole"},
      {"a trailer that counts another record", journalOf("HTJOURNAL 4\n", head + good, 2), "not written whole"},
      {"a record that never ends", "HTJOURNAL 4\n" + head + good + "C0 2.4d 7 - " + std::string(300 * 1024, 'x'),
       "damaged record 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryFs fs;
    fs.putFile(kJournal, c.bytes);
    const ReadBack back = readBack(fs);
    EXPECT_EQ(back.failure, kJournal + ": " + c.failure);
    ASSERT_EQ(back.records.size(), 1u);
    EXPECT_EQ(back.records[0].path, "good.txt");
  }
}

}  // namespace
}  // namespace ht::updater
