// The install journal's file: written through a temporary file that is flushed, renamed over
// the journal's name and its folder flushed, with nothing left behind by a finish that fails;
// read back in pieces, its installation volume's line first.
#include "journal_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/paths.h"
#include "faulty_fs.h"
#include "journal_fixture.h"
#include "memory_fs.h"

namespace ht::updater {
namespace {

using namespace journal_test;
using test::FaultyFileSystem;
using test::FsOp;
using test::MemoryFs;

const std::string kUpdateDir = "/apps/manager/update";

// The names in update/, where the journal and its temporary file lie.
std::vector<std::string> namesInUpdate(MemoryFs& fs) {
  std::vector<std::string> names;
  auto entries = fs.readDir(kUpdateDir);
  if (entries) {
    for (const auto& entry : *entries) names.push_back(entry.name);
  }
  return names;
}

// A journal of a created file and a replaced one, begun at kJournal on `fs`.
JournalWriter begun(platform::FileSystem& fs) {
  auto writer = JournalWriter::create(fs, kJournal, kVolume, kToken);
  EXPECT_TRUE(writer) << writer.error().text();
  EXPECT_TRUE(writer->add(created("docs/x.txt", false)));
  EXPECT_TRUE(writer->add(replaced("a.txt", false, false)));
  return std::move(*writer);
}

// Until finish() there is only the temporary file; finish() writes it out, flushes it, renames
// it to the journal's name and flushes the folder, in that order.
TEST(JournalFile, IsWrittenThroughATemporaryFileFlushedRenamedAndItsFolderFlushed) {
  MemoryFs memory;
  memory.makeDirs(kUpdateDir);
  FaultyFileSystem fs(memory);
  JournalWriter writer = begun(fs);
  EXPECT_EQ(namesInUpdate(memory), std::vector<std::string>{"install.journal.tmp"});
  EXPECT_EQ(journalTempPath(kJournal), kJournal + ".tmp");

  fs.clearCalls();
  ASSERT_TRUE(writer.finish());

  std::vector<std::string> steps;
  for (const auto& call : fs.calls()) steps.push_back(std::string(test::opWord(call.op)) + " " + call.path);
  const std::vector<std::string> expected = {"write " + kJournal + ".tmp", "sync " + kJournal + ".tmp",
                                             "rename " + kJournal + ".tmp", "sync " + systemDir(kJournal)};
  EXPECT_EQ(steps, expected);
  EXPECT_EQ(namesInUpdate(memory), std::vector<std::string>{"install.journal"});
  const ReadBack back = readBack(memory);
  EXPECT_EQ(back.failure, "");
  EXPECT_EQ(back.records.size(), 2u);
}

// A finish that fails at any of its steps leaves neither the temporary file nor a journal, and
// returns the step's failure; a discard() after it changes nothing.
TEST(JournalFile, AFailedFinishLeavesNoTemporaryFileAndNoJournal) {
  MemoryFs probeMemory;
  probeMemory.makeDirs(kUpdateDir);
  FaultyFileSystem probe(probeMemory);
  JournalWriter probed = begun(probe);
  probe.clearCalls();
  ASSERT_TRUE(probed.finish());
  const std::vector<test::FsCall> steps = probe.calls();
  ASSERT_FALSE(steps.empty());

  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(std::string(test::opWord(steps[i].op)) + " " + steps[i].path);
    MemoryFs memory;
    memory.makeDirs(kUpdateDir);
    FaultyFileSystem fs(memory);
    JournalWriter writer = begun(fs);
    int nth = 0;  // which call of its kind the step is
    for (size_t j = 0; j <= i; ++j) nth += steps[j].op == steps[i].op ? 1 : 0;
    fs.failNth(steps[i].op, nth);

    const Status finished = writer.finish();

    ASSERT_FALSE(finished);
    EXPECT_EQ(finished.error().text(),
              std::string(test::opWord(steps[i].op)) + " " + steps[i].path + ": injected failure");
    EXPECT_EQ(namesInUpdate(memory), std::vector<std::string>{});
    writer.discard();
    EXPECT_EQ(namesInUpdate(memory), std::vector<std::string>{});
  }
}

// A temporary file that a run stopped while writing it left is replaced, and a journal given up
// takes its temporary file with it.
TEST(JournalFile, ALeftoverTemporaryFileIsReplacedAndADiscardedJournalRemoved) {
  MemoryFs fs;
  fs.putFile(kJournal + ".tmp", "HTJOURNAL 4\nV1 1a -\nC0 2.4d 7 - left");
  JournalWriter writer = begun(fs);
  ASSERT_TRUE(writer.finish());
  EXPECT_EQ(namesInUpdate(fs), std::vector<std::string>{"install.journal"});
  const ReadBack back = readBack(fs);
  EXPECT_EQ(back.failure, "");
  ASSERT_EQ(back.records.size(), 2u);
  EXPECT_EQ(back.records[0].path, "docs/x.txt");

  MemoryFs other;
  other.makeDirs(kUpdateDir);
  JournalWriter givenUp = begun(other);
  givenUp.discard();
  EXPECT_EQ(namesInUpdate(other), std::vector<std::string>{});
}

// A journal far larger than one piece of the reader's: records cut across the pieces still read
// whole and in their order, and the trailer after them.
TEST(JournalFile, RecordsAcrossTheReadersPiecesReadWhole) {
  MemoryFs fs;
  fs.makeDirs(kUpdateDir);
  auto writer = JournalWriter::create(fs, kJournal, kVolume, kToken);
  ASSERT_TRUE(writer);
  const int count = 3000;
  auto pathOf = [](int i) { return "plugins/" + std::string(100, 'p') + "/file" + std::to_string(i) + ".dll"; };
  for (int i = 0; i < count; ++i) {
    JournalRecord rec = i % 2 == 0 ? replaced(pathOf(i), false, false) : created(pathOf(i), false);
    ASSERT_TRUE(writer->add(rec));
  }
  ASSERT_TRUE(writer->finish());
  ASSERT_GT(fs.content(kJournal).size(), 4u * 64 * 1024);

  const ReadBack back = readBack(fs);

  EXPECT_EQ(back.failure, "");
  ASSERT_EQ(back.records.size(), static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    ASSERT_EQ(back.records[i].path, pathOf(i)) << i;
    ASSERT_EQ(back.records[i].kind, i % 2 == 0 ? JournalRecord::Kind::ReplaceFile : JournalRecord::Kind::CreateFile);
  }
}

// The installation volume's line: with or without an identity, and never damaged.
TEST(JournalFile, TheVolumeLineIsReadOrTheJournalRefused) {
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
TEST(JournalFile, AChangedVolumeLineFailsTheChecksum) {
  MemoryFs fs;
  std::string journal = journalOf("HTJOURNAL 4\n", "V1 2b -\n" + withNul("C0 2b.4d 7 - x.txt"), 1);
  journal[15] = 'c';  // V1 2c: another volume
  fs.putFile(kJournal, journal);
  EXPECT_EQ(readBack(fs).failure, kJournal + ": not written whole");
}

}  // namespace
}  // namespace ht::updater
