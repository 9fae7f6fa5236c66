// The journal as the install's passes read it: checked whole once, then read again from its open
// file record by record, forward and in reverse, each record exactly as the check read it or the
// pass fails with the reason.
#include "loaded_journal.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "faulty_fs.h"
#include "journal_fixture.h"
#include "memory_fs.h"

namespace ht::updater {
namespace {

using namespace journal_test;
using test::FaultyFileSystem;
using test::FsOp;
using test::MemoryFs;
using Order = LoadedJournal::Order;

const InstallFolders kFolders("/apps/manager");

std::string pathOf(int i) {
  char name[40];
  std::snprintf(name, sizeof name, "data/part-%05d.bin", i);
  return name;
}

// Writes a journal of `count` records, created and replaced files by turns, at kJournal.
void writeJournal(MemoryFs& fs, int count) {
  fs.makeDirs(kFolders.updateDir);
  auto writer = JournalWriter::create(fs, kJournal, kVolume, kToken);
  ASSERT_TRUE(writer) << writer.error().text();
  for (int i = 0; i < count; ++i) {
    ASSERT_TRUE(writer->add(i % 2 == 0 ? created(pathOf(i), false) : replaced(pathOf(i), false, false)));
  }
  ASSERT_TRUE(writer->finish());
}

// What one pass saw: the records' paths in the order visited, and how it ended.
struct Pass {
  std::vector<std::string> paths;
  std::string failure;
};

Pass passOver(const LoadedJournal& journal, Order order) {
  Pass out;
  Status st = journal.forEach(
      [&](const JournalRecord& rec) {
        out.paths.push_back(rec.path);
        return Status::ok();
      },
      order);
  if (!st) out.failure = st.error().text();
  return out;
}

std::vector<std::string> pathsFrom(int first, int last) {
  std::vector<std::string> out;
  for (int i = first; first <= last ? i <= last : i >= last; i += first <= last ? 1 : -1) out.push_back(pathOf(i));
  return out;
}

// Far more records than one read of a pass takes, so that records lie across its reads.
constexpr int kMany = 6000;

TEST(LoadedJournal, EveryPassGoesThroughEveryRecordForwardOrReversed) {
  MemoryFs fs;
  writeJournal(fs, kMany);
  ASSERT_GT(fs.content(kJournal).size(), 3u * 64 * 1024) << "the journal spans several of a pass's reads";
  auto journal = loadJournal(fs, kFolders);
  ASSERT_TRUE(journal) << journal.error().text();
  EXPECT_EQ(journal->stageToken, kToken);

  const Pass forward = passOver(*journal, Order::Forward);
  EXPECT_EQ(forward.failure, "");
  EXPECT_EQ(forward.paths, pathsFrom(0, kMany - 1));
  const Pass reversed = passOver(*journal, Order::Reversed);
  EXPECT_EQ(reversed.failure, "");
  EXPECT_EQ(reversed.paths, pathsFrom(kMany - 1, 0));
  // A pass may be made as often as needed, each from the file again.
  EXPECT_EQ(passOver(*journal, Order::Forward).paths, forward.paths);
}

TEST(LoadedJournal, AVisitsFailureEndsThePassAndIsReturned) {
  MemoryFs fs;
  writeJournal(fs, 10);
  auto journal = loadJournal(fs, kFolders);
  ASSERT_TRUE(journal) << journal.error().text();
  int visited = 0;
  Status st = journal->forEach(
      [&](const JournalRecord&) -> Status { return ++visited == 4 ? Error("the fourth step failed") : Status::ok(); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "the fourth step failed");
  EXPECT_EQ(visited, 4);
}

// The journal's file changed after the check (another program wrote to it): the pass acts on
// the records before the change and on nothing from the changed record on, and says so.
TEST(LoadedJournal, AJournalChangedSinceItsCheckFailsThePassAtTheChangedRecord) {
  struct Case {
    const char* name;
    std::function<std::string(const std::string&)> change;
    Order order;
    std::vector<std::string> visited;
    std::string failure;
  };
  const std::string damaged2 = kJournal + ": damaged record 2";
  const std::string lastDamaged = kJournal + ": damaged record " + std::to_string(kMany);
  const size_t secondPath = [] {
    MemoryFs fs;
    writeJournal(fs, kMany);
    return fs.content(kJournal).find(pathOf(1));
  }();
  const std::vector<Case> cases = {
      {"one letter of a record's path, the framing the same",
       [&](std::string bytes) {
         bytes[secondPath] = 'D';
         return bytes;
       },
       Order::Forward,
       {pathOf(0)},
       damaged2},
      {"the same, read in reverse",
       [&](std::string bytes) {
         bytes[secondPath] = 'D';
         return bytes;
       },
       Order::Reversed, pathsFrom(kMany - 1, 2), damaged2},
      {"a byte gone from the second record, the rest moved up",
       [&](std::string bytes) { return bytes.erase(secondPath - 4, 1); },
       Order::Forward,
       {pathOf(0)},
       damaged2},
      {"cut short after a third of it",
       [](const std::string& bytes) { return bytes.substr(0, bytes.size() / 3); },
       Order::Reversed,
       {},
       lastDamaged},
      {"emptied",
       [](const std::string&) { return std::string(); },
       Order::Forward,
       {},
       kJournal + ": damaged record 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryFs fs;
    writeJournal(fs, kMany);
    auto journal = loadJournal(fs, kFolders);
    ASSERT_TRUE(journal) << journal.error().text();
    // Written through the name the journal is open under: the open file sees the new bytes.
    fs.putFile(kJournal, c.change(fs.content(kJournal)));

    const Pass pass = passOver(*journal, c.order);
    EXPECT_EQ(pass.paths, c.visited);
    EXPECT_EQ(pass.failure, c.failure);
  }
}

// A read of the journal that fails in the middle of a pass ends it with that failure: no
// record is passed over without a word.
TEST(LoadedJournal, AReadErrorInThePassEndsItWithTheError) {
  for (const Order order : {Order::Forward, Order::Reversed}) {
    SCOPED_TRACE(order == Order::Forward ? "forward" : "reversed");
    MemoryFs memory;
    writeJournal(memory, kMany);
    FaultyFileSystem fs(memory);
    auto journal = loadJournal(fs, kFolders);
    ASSERT_TRUE(journal) << journal.error().text();
    EXPECT_EQ(fs.count(FsOp::OpenRead), 1) << "the journal is opened once, for the check and every pass";
    fs.failNth(FsOp::Read, 2);

    const Pass pass = passOver(*journal, order);
    EXPECT_EQ(pass.failure, "read " + kJournal + ": injected failure");
    EXPECT_GT(pass.paths.size(), 0u) << "the first read of the pass went through";
    EXPECT_LT(pass.paths.size(), static_cast<size_t>(kMany));
    const std::vector<std::string> all = order == Order::Forward ? pathsFrom(0, kMany - 1) : pathsFrom(kMany - 1, 0);
    EXPECT_EQ(pass.paths, std::vector<std::string>(all.begin(), all.begin() + pass.paths.size()));
    EXPECT_EQ(fs.count(FsOp::OpenRead), 1);
  }
}

TEST(LoadedJournal, AJournalLetGoIsReadNoMore) {
  MemoryFs fs;
  writeJournal(fs, 3);
  auto journal = loadJournal(fs, kFolders);
  ASSERT_TRUE(journal) << journal.error().text();
  journal->close();
  const Pass pass = passOver(*journal, Order::Forward);
  EXPECT_TRUE(pass.paths.empty());
  EXPECT_NE(pass.failure, "");
}

// The end of a journal's install reads its records again for the folders to flush; where that
// fails, the journal stays for the next run.
TEST(LoadedJournal, ARemovalThatCantReadTheJournalAgainKeepsIt) {
  MemoryFs memory;
  writeJournal(memory, 5);
  FaultyFileSystem fs(memory);
  auto journal = loadJournal(fs, kFolders);
  ASSERT_TRUE(journal) << journal.error().text();
  fs.failNth(FsOp::Read, 1);

  Status removed = removeJournal(fs, kFolders, *journal, JournalEnd::Installed);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().text(), "read " + kJournal + ": injected failure");
  EXPECT_TRUE(memory.exists(kJournal));
  EXPECT_EQ(fs.count(FsOp::RemoveFile), 0);

  fs.clearCalls();
  EXPECT_TRUE(removeJournal(fs, kFolders, *journal, JournalEnd::Installed));
  EXPECT_FALSE(memory.exists(kJournal));
}

}  // namespace
}  // namespace ht::updater
