// Files mapped into memory: the whole file for reading, a file of a given size for writing. The
// same behaviour from the real file system and from the in-memory one the updater's tests use.
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>

#include "memory_fs.h"
#include "platform/fs.h"
#include "temp_dir.h"

namespace ht::platform {
namespace {

// The parameter each Mapping test runs with. It picks the file system under test, so one test body
// states the behaviour both have to show.
enum class Volume { Real, Memory };

// The result ends up in test names as well as in messages, so it must stay unique per value and
// keep to the letters, digits and underscores GoogleTest accepts there.
const char* nameOf(Volume v) {
  return v == Volume::Real ? "Real" : "Memory";
}
// GoogleTest finds this by argument-dependent lookup when it prints a parameter, so it has to stay
// in the namespace of Volume.
void PrintTo(Volume v, std::ostream* out) {
  *out << nameOf(v);
}

// Tests go through fs() and path() together: a path built for one volume means nothing on the
// other. GoogleTest makes a new fixture for each test and parameter, so no files carry over.
class Mapping : public ::testing::TestWithParam<Volume> {
 protected:
  FileSystem& fs() { return GetParam() == Volume::Real ? realFileSystem() : memory_; }
  std::string path(const std::string& name) { return GetParam() == Volume::Real ? tmp_.join(name) : "/t/" + name; }
  void put(const std::string& name, const std::string& content) {
    // An ASSERT here returns from put alone, not from the test that called it; the test then goes
    // on with the file absent or incomplete.
    auto file = fs().openWrite(path(name), 0666);
    ASSERT_TRUE(file) << file.error().text();
    ASSERT_TRUE((*file)->write(content.data(), content.size()));
  }
  // The file's bytes as openRead reads them.
  std::string read(const std::string& name) {
    auto file = fs().openRead(path(name));
    // EXPECT instead of ASSERT, because a fatal assertion can't be used in a function that returns
    // a value. The failure is recorded and a placeholder goes back to the caller.
    EXPECT_TRUE(file) << file.error().text();
    if (!file) return "<unreadable>";
    std::string out;
    char buf[4096];
    for (;;) {
      auto n = (*file)->read(buf, sizeof buf);
      EXPECT_TRUE(n) << n.error().text();
      // A read of zero bytes marks the end of the file. After an error the bytes gathered so far
      // are returned, with the failure already recorded.
      if (!n || *n == 0) return out;
      out.append(buf, *n);
    }
  }

  // Gives both volumes the same start: a base folder holding an empty "folder", which the refusal
  // cases use as a target that is not a file.
  void SetUp() override {
    memory_.makeDirs("/t");
    memory_.makeDirs("/t/folder");
    if (GetParam() == Volume::Real) test::makeDir(tmp_.join("folder"));
  }

 private:
  test::TempDir tmp_;
  test::MemoryFs memory_;
};

// Bytes that are not all alike and cross a page boundary or two.
std::string pattern(size_t size) {
  std::string out(size, '\0');
  // i * 7 alone repeats every 256 bytes, so every 4096-byte page would look the same. Adding i /
  // 4096 shifts each page by one: byte 0 is 0, byte 4096 is 1, and a page mapped at the wrong
  // offset shows.
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 7 + i / 4096) & 0xFF);
  return out;
}

TEST_P(Mapping, AFileMappedForReadingShowsItsBytes) {
  // 12411 bytes, three full pages and a part of a fourth. The mapping must report this exact size,
  // not one rounded up to whole pages.
  const std::string bytes = pattern(3 * 4096 + 123);
  put("base.bin", bytes);
  auto mapped = fs().mapForReading(path("base.bin"));
  ASSERT_TRUE(mapped) << mapped.error().text();
  ASSERT_EQ((*mapped)->size(), bytes.size());
  EXPECT_EQ(std::string((*mapped)->data(), (*mapped)->size()), bytes);
}

TEST_P(Mapping, WhatIsWrittenThroughACreatedMappingIsTheFileAfterFlushAndClose) {
  const std::string bytes = pattern(2 * 4096 + 5);
  auto mapped = fs().createMapped(path("new.bin"), bytes.size(), 0666);
  ASSERT_TRUE(mapped) << mapped.error().text();
  ASSERT_EQ((*mapped)->size(), bytes.size());
  ASSERT_NE((*mapped)->data(), nullptr);
  EXPECT_EQ(std::string((*mapped)->data(), bytes.size()), std::string(bytes.size(), '\0'))
      << "a new file reads as zeros";
  // std::string::copy adds no terminating zero, so exactly size() bytes are written and the end of
  // the mapping is not overrun.
  bytes.copy((*mapped)->data(), bytes.size());
  // Flushing comes while the mapping is still open. The two close calls after it check that a
  // repeated close does no harm.
  ASSERT_TRUE((*mapped)->flush());
  (*mapped)->close();
  (*mapped)->close();
  EXPECT_EQ(read("new.bin"), bytes);
}

TEST_P(Mapping, ACreatedMappingEmptiesTheFileThatWasThereAndSetsItsSize) {
  // Much longer than the three bytes written later, so any old content left behind would show in
  // the final comparison.
  put("old.bin", pattern(10000));
  {
    auto mapped = fs().createMapped(path("old.bin"), 3, 0666);
    ASSERT_TRUE(mapped) << mapped.error().text();
    std::string("new").copy((*mapped)->data(), 3);
  }  // the destructor closes it: what was written stays
  EXPECT_EQ(read("old.bin"), "new");
}

// An empty mapping is a success with null data, not an error. mmap refuses a length of zero, so
// this case can't simply be passed on to the system.
TEST_P(Mapping, SizeZeroMapsNothingBothWays) {
  put("empty.bin", "");
  auto reading = fs().mapForReading(path("empty.bin"));
  ASSERT_TRUE(reading) << reading.error().text();
  EXPECT_EQ((*reading)->size(), 0u);
  EXPECT_EQ((*reading)->data(), nullptr);

  // Starts with content, to show that creating a mapping of size 0 still empties the file.
  put("gone.bin", "some bytes");
  auto writing = fs().createMapped(path("gone.bin"), 0, 0666);
  ASSERT_TRUE(writing) << writing.error().text();
  EXPECT_EQ((*writing)->size(), 0u);
  EXPECT_EQ((*writing)->data(), nullptr);
  EXPECT_TRUE((*writing)->flush());
  (*writing)->close();
  EXPECT_EQ(read("gone.bin"), "");
}

TEST_P(Mapping, ACreatedMappingGivesThePermissionBitsOfOpenWrite) {
  const struct {
    const char* name;
    uint32_t perm;
    uint32_t mode;
  } cases[] = {
      {"writable.bin", 0666, 0666},
      {"read-only.bin", 0444, 0444},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With 0444 the file ends up read-only, yet the mapping that created it must still accept the
    // four bytes written below.
    auto mapped = fs().createMapped(path(c.name), 4, c.perm);
    ASSERT_TRUE(mapped) << mapped.error().text();
    std::string("data").copy((*mapped)->data(), 4);
    (*mapped)->close();
    auto info = fs().stat(path(c.name));
    ASSERT_TRUE(info) << info.error().text();
    EXPECT_EQ(info->mode & mode::Perm, c.mode);
    EXPECT_EQ(read(c.name), "data");
  }
}

TEST_P(Mapping, RefusalsNameTheOperationThePathAndTheKind) {
  put("read-only.bin", "kept");
  // Done after put, since a read-only file refuses to be opened for writing.
  ASSERT_TRUE(fs().chmod(path("read-only.bin"), 0444));
  const struct {
    const char* name;
    bool forWriting;
    const char* file;
    const char* op;
    ErrorKind kind;
  } cases[] = {
      {"a missing file is not mapped", false, "missing.bin", "open", ErrorKind::NotFound},
      {"a folder is not mapped", false, "folder", "open", ErrorKind::IsDirectory},
      {"no mapping is made in a missing folder", true, "missing/new.bin", "open", ErrorKind::NotFound},
      {"a folder is not made into a mapped file", true, "folder", "open", ErrorKind::IsDirectory},
      {"a read-only file is not emptied", true, "read-only.bin", "open", ErrorKind::AccessDenied},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = path(c.file);
    // Copied into a value because the result it comes from is a temporary that is gone after this
    // statement.
    const Error e = c.forWriting ? fs().createMapped(target, 8, 0666).error() : fs().mapForReading(target).error();
    const std::string prefix = std::string(c.op) + " " + target + ": ";
    EXPECT_EQ(e.text().substr(0, prefix.size()), prefix) << e.text();
    EXPECT_GT(e.text().size(), prefix.size()) << e.text();
    EXPECT_EQ(e.kind(), c.kind) << e.text();
  }
  // The refusal must come before the file is emptied; a check made after truncation would lose
  // these bytes.
  EXPECT_EQ(read("read-only.bin"), "kept");
}

// The generator turns the parameter into the last part of the name, as in
// Volumes/Mapping.SizeZeroMapsNothingBothWays/Memory.
INSTANTIATE_TEST_SUITE_P(Volumes, Mapping, ::testing::Values(Volume::Real, Volume::Memory),
                         [](const auto& info) { return std::string(nameOf(info.param)); });

// 2^60 bytes is one exbibyte. Creation has to report the failure itself rather than hand out a
// mapping that breaks on first use, and the file it made must not keep the huge size.
TEST(MappingReal, ASizeNoDiskHoldsFailsAtCreationAndLeavesTheFileEmpty) {
  test::TempDir tmp;
  const std::string file = tmp.join("huge.bin");
  auto mapped = realFileSystem().createMapped(file, uint64_t{1} << 60, 0666);
  ASSERT_FALSE(mapped) << "an exbibyte was mapped";
  // Looks for the path anywhere in the text, since this test does not fix which operation reports
  // the failure.
  EXPECT_NE(mapped.error().text().find(file + ": "), std::string::npos) << mapped.error().text();
  auto info = realFileSystem().stat(file);
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_EQ(info->size, 0u);
}

#ifdef _WIN32
// Windows enforces sharing between open handles, so a mapping can keep writers out while it lives.
// The inner block ends the mapping before the last openWrite, which must then succeed.
TEST(MappingReal, WritersAreRefusedWhileAFileIsMappedForReading) {
  test::TempDir tmp;
  const std::string file = tmp.join("base.bin");
  test::writeFile(file, "installed bytes");
  FileSystem& fs = realFileSystem();
  {
    auto mapped = fs.mapForReading(file);
    ASSERT_TRUE(mapped) << mapped.error().text();
    auto reader = fs.openRead(file);
    EXPECT_TRUE(reader) << "readers are welcome";
    auto writer = fs.openWrite(file, 0666);
    ASSERT_FALSE(writer) << "a writer opened a mapped file";
    EXPECT_EQ(writer.error().kind(), ErrorKind::Busy) << writer.error().text();
    auto appender = fs.openAppend(file);
    EXPECT_FALSE(appender) << "an appender opened a mapped file";
    EXPECT_EQ(std::string((*mapped)->data(), (*mapped)->size()), "installed bytes");
  }
  // Unmapped: writers may open it again.
  auto writer = fs.openWrite(file, 0666);
  EXPECT_TRUE(writer) << writer.error().text();
}
#endif

}  // namespace
}  // namespace ht::platform
