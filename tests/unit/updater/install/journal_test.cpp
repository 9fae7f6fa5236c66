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
using testing::MemoryFs;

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

ReadBack readBack(MemoryFs& fs) {
  ReadBack out;
  Status st = readJournal(fs, kJournal, [&](const JournalRecord& rec) -> Status {
    out.records.push_back(rec);
    return Status::ok();
  });
  if (!st) out.failure = st.error().text();
  return out;
}

JournalRecord replaced(const std::string& path, bool readOnly, bool beside) {
  JournalRecord rec;
  rec.kind = Kind::ReplaceFile;
  rec.path = path;
  rec.diskPath = path;
  rec.oldId = {0x1a, 0x2b};
  rec.oldSize = 12;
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
  char ids[96];
  std::snprintf(ids, sizeof ids, "old %llx.%llx new %llx.%llx", static_cast<unsigned long long>(r.oldId.volume),
                static_cast<unsigned long long>(r.oldId.index), static_cast<unsigned long long>(r.newId.volume),
                static_cast<unsigned long long>(r.newId.index));
  return std::string(1, static_cast<char>(r.kind)) + " " + r.path + " | " + r.diskPath + " | " + ids + " | sizes " +
         std::to_string(r.oldSize) + " " + std::to_string(r.newFile.size) + " | crc " +
         (r.newFile.crcKnown ? std::to_string(r.newFile.crc) : "-") + (r.readOnly ? " | read-only" : "") +
         (r.beside ? " | beside" : "");
}

// The flags digit after the kind carries the old file's read-only attribute (1) and whether the
// file is staged and kept beside its target (2); each record comes back as it was written.
TEST(Journal, RecordsComeBackWithTheirFlagsAsWritten) {
  JournalRecord folder;
  folder.kind = Kind::CreateFolder;
  folder.path = "plugins/new";
  JournalRecord otherSpelling = replaced("lib/core.dll", false, true);
  otherSpelling.diskPath = "Lib/Core.DLL";
  struct Case {
    const char* name;
    JournalRecord record;
    std::string onDisk;  // the record's first bytes
  };
  const Case cases[] = {
      {"a replaced file", replaced("a.txt", false, false), "R0 1a.2b 12 1a.3c 34 deadbeef a.txt"},
      {"a read-only replaced file", replaced("a.txt", true, false), "R1 "},
      {"a replaced file beside its target", replaced("linked/a.dll", false, true), "R2 "},
      {"a read-only replaced file beside its target", replaced("linked/a.dll", true, true), "R3 "},
      {"beside, spelled otherwise on disk", otherSpelling,
       withNul("R2 1a.2b 12 1a.3c 34 deadbeef lib/core.dll") + withNul("Lib/Core.DLL")},
      {"a created file", created("docs/x.txt", false), withNul("C0 2.4d 7 - docs/x.txt")},
      {"a created file beside its target", created("linked/x.txt", true), withNul("C2 2.4d 7 - linked/x.txt")},
      {"a created folder", folder, withNul("D0 plugins/new")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryFs fs;
    fs.makeDirs("/apps/manager/update");
    auto writer = JournalWriter::create(fs, kJournal);
    ASSERT_TRUE(writer) << writer.error().text();
    ASSERT_TRUE(writer->add(c.record));
    ASSERT_TRUE(writer->finish());

    const std::string bytes = fs.content(kJournal);
    EXPECT_EQ(bytes.substr(0, 12), "HTJOURNAL 3\n");
    EXPECT_EQ(bytes.substr(12, c.onDisk.size()), c.onDisk);
    const ReadBack back = readBack(fs);
    EXPECT_EQ(back.failure, "");
    ASSERT_EQ(back.records.size(), 1u);
    EXPECT_EQ(fieldsOf(back.records[0]), fieldsOf(c.record));
  }
}

// A journal that the version before left (an install it was stopped in) is still undone: its
// records read as they meant, none of them beside its target.
TEST(Journal, AJournalOfTheVersionBeforeIsRead) {
  MemoryFs fs;
  const std::string records = withNul("R1 1a.2b 12 1a.3c 34 deadbeef a.txt") + withNul("A.txt") +
                              withNul("C0 2.4d 7 - docs/x.txt") + withNul("D0 docs");
  fs.putFile(kJournal, journalOf("HTJOURNAL 2\n", records, 3));

  const ReadBack back = readBack(fs);

  EXPECT_EQ(back.failure, "");
  ASSERT_EQ(back.records.size(), 3u);
  JournalRecord first = replaced("a.txt", true, false);
  first.diskPath = "A.txt";
  EXPECT_EQ(fieldsOf(back.records[0]), fieldsOf(first));
  EXPECT_EQ(fieldsOf(back.records[1]), fieldsOf(created("docs/x.txt", false)));
  EXPECT_EQ(back.records[2].kind, Kind::CreateFolder);
  EXPECT_FALSE(back.records[2].beside);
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
      {"a flag no version has", "HTJOURNAL 3\n", withNul("C4 2.4d 7 - x.txt")},
      {"a flag that is not a digit", "HTJOURNAL 3\n", withNul("C: 2.4d 7 - x.txt")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryFs fs;
    // A good record first: the damage is found at the second.
    const std::string good = withNul("C0 2.4d 7 - good.txt");
    fs.putFile(kJournal, journalOf(c.header, good + c.record, 2));

    const ReadBack back = readBack(fs);

    EXPECT_EQ(back.failure, kJournal + ": damaged record 2");
    ASSERT_EQ(back.records.size(), 1u);
    EXPECT_EQ(back.records[0].path, "good.txt");
  }
}

}  // namespace
}  // namespace ht::updater
