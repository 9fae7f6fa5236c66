// A power cut during the install finds whole files: every extracted file's content is flushed
// before the install journal is written, and so before any name in the installation changes.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

#include "common/paths.h"
#include "faulty_fs.h"
#include "held_file.h"
#include "memory_fs.h"
#include "stepping_clock.h"
#include "temp_dir.h"
#include "update_run.h"
#include "zip_writer.h"

namespace ht::updater {
namespace {

using test::FaultyFileSystem;
using test::FsOp;

TEST(RunFlush, EveryExtractedFileIsFlushedBeforeTheJournalIsWritten) {
  test::TempDir root;
  test::makeDir(root.join("nothing-on-path"));
  // taskkill is looked up on PATH: an empty folder keeps the run from starting one.
  test::ScopedEnvironmentVariable path("PATH", root.join("nothing-on-path"));
  const std::string install = "/apps/manager";
  test::MemoryFs memory;
  memory.putFile(install + "/a.txt", "old a");
  memory.putFile(install + "/sub/b.txt", "old b");
  memory.putFile("/downloads/package.zip", test::makeZip({{.name = "a.txt", .content = "new a"},
                                                          {.name = "sub/b.txt", .content = "new b", .method = 0},
                                                          {.name = "sub/c.txt", .content = "new c"}})
                                               .bytes);
  FaultyFileSystem fs(memory);
  test::SteppingClock clock;

  ASSERT_EQ(runUpdater({"updater", "-zip", "/downloads/package.zip", "-dir", install}, fs, clock), 0)
      << memory.content(install + "/update/update.log");

  const auto& calls = fs.calls();
  const auto journal = std::find_if(calls.begin(), calls.end(), [](const test::FsCall& call) {
    return call.op == FsOp::OpenWrite && call.path.find("install.journal") != std::string::npos;
  });
  ASSERT_NE(journal, calls.end()) << "no journal was written";
  for (const std::string rel : {"a.txt", "sub/b.txt", "sub/c.txt"}) {
    const std::string extracted = slashJoin({install, "update/unzip", rel});
    const bool flushed = std::any_of(calls.begin(), journal, [&](const test::FsCall& call) {
      return call.op == FsOp::Sync && call.path == extracted;
    });
    EXPECT_TRUE(flushed) << extracted << " was not flushed before the journal";
  }
  EXPECT_EQ(memory.content(install + "/sub/c.txt"), "new c");
}

}  // namespace
}  // namespace ht::updater
