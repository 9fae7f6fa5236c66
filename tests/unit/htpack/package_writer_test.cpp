// The archive make writes, read back with the updater's reader: each entry stored or Deflate by
// which is smaller, its mode, and a content that changes while it is written refused.
#include "package_writer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "byte_source.h"
#include "memory_fs.h"
#include "zip_reader.h"

namespace ht::htpack {
namespace {

// GoogleTest builds a new fixture for each test, so each test writes its own /p.zip into an empty
// in-memory file system. The file a test opens is a local of that test and is gone before fs_ is
// destroyed.
class PackageWriterTest : public ::testing::Test {
 protected:
  // EXPECT_TRUE notes a failed open but does not stop the test, so a null pointer is handed back
  // and the caller stops on it with ASSERT_TRUE before it dereferences the file.
  std::unique_ptr<platform::File> open() {
    auto file = fs_.openWrite("/p.zip", 0666);
    EXPECT_TRUE(file.isOk());
    return file ? std::move(*file) : nullptr;
  }
  test::MemoryFs fs_;
};

// The seed is fixed, so two calls with the same n give the same bytes, in any run. The cast keeps
// the low 8 bits of a 32-bit number, which spreads the bytes too evenly for Deflate to gain
// anything.
std::string noise(size_t n) {
  std::mt19937 random(7);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(random());
  return out;
}

TEST_F(PackageWriterTest, StoresWhatDeflateWouldNotMakeSmaller) {
  auto file = open();
  ASSERT_TRUE(file);
  PackageWriter writer(*file);
  const std::string repeated(10000, 'x');
  const std::string random = noise(10000);
  ASSERT_TRUE(writer.addFile("a.txt", "a.txt", readerOf(repeated), false).isOk());
  // The last argument decides the write bits of the recorded mode: true gives 0444 below, false
  // gives 0644.
  ASSERT_TRUE(writer.addFile("b.bin", "b.bin", readerOf(random), true).isOk());
  ASSERT_TRUE(writer.addFile("empty", "empty", readerOf(""), false).isOk());
  ASSERT_TRUE(writer.addFolder("dir/").isOk());
  ASSERT_TRUE(writer.finish().isOk());
  file->close();
  const std::string bytes = fs_.content("/p.zip");
  EXPECT_EQ(writer.written(), bytes.size());

  updater::MemorySource source(bytes);
  auto zip = updater::ZipReader::open(source);
  ASSERT_TRUE(zip.isOk()) << zip.error().text();
  const struct {
    std::string name;
    uint16_t method;
    uint32_t mode;
    // A null pointer stands for no content, as for the empty file and the folder.
    const std::string* content;
  } expected[] = {{"a.txt", 8, 0100644, &repeated},
                  {"b.bin", 0, 0100444, &random},
                  {"empty", 0, 0100644, nullptr},
                  {"dir/", 0, 040755, nullptr}};
  auto cursor = zip->entries();
  for (const auto& want : expected) {
    SCOPED_TRACE(want.name);
    auto entry = cursor.next();
    ASSERT_TRUE(entry.isOk() && *entry != nullptr);
    const updater::ZipEntry e = **entry;
    EXPECT_EQ(e.name, want.name);
    EXPECT_EQ(e.method, want.method);
    // The upper 16 bits of the external attributes hold the Unix mode, file type included: 0100644
    // is a regular file with 0644, 040755 a folder with 0755.
    EXPECT_EQ(e.externalAttrs >> 16, want.mode);
    auto reader = zip->openEntry(e, false);
    ASSERT_TRUE(reader.isOk());
    // The buffer is twice the longest content. After 10000 bytes there is still room to ask for
    // more, so the loop ends on a true end of data and not because the buffer is full, and surplus
    // bytes would show in the comparison.
    std::string content(20000, '\0');
    size_t got = 0;
    for (;;) {
      auto n = (*reader)->read(content.data() + got, content.size() - got);
      ASSERT_TRUE(n.isOk()) << n.error().text();
      if (*n == 0) break;
      got += *n;
    }
    content.resize(got);
    EXPECT_EQ(content, want.content ? *want.content : "");
  }
  auto end = cursor.next();
  ASSERT_TRUE(end.isOk());
  // A null entry without an error is the end of the list, so nothing follows the four expected
  // entries.
  EXPECT_EQ(*end, nullptr);
}

// What a delta weighs a patch against: the bytes addFile writes after the local header, counted
// up to a bound; and a patch's entry, stored whatever Deflate would make of it.
TEST_F(PackageWriterTest, TellsTheSizeOfAnEntrysDataAndStoresWhenAsked) {
  auto file = open();
  ASSERT_TRUE(file);
  PackageWriter writer(*file);
  const std::string repeated(10000, 'x');
  const std::string random = noise(10000);
  ASSERT_TRUE(writer.addFile("a.txt", "a.txt", readerOf(repeated), false).isOk());
  ASSERT_TRUE(writer.addFile("b.bin", "b.bin", readerOf(random), false).isOk());
  // The same 10000 bytes go in twice, through addFile as a.txt and through addStored as c.txt. The
  // first comes out deflated and the third keeps its full size.
  ASSERT_TRUE(writer.addStored("c.txt", "c.txt", readerOf(repeated), false).isOk());
  ASSERT_TRUE(writer.finish().isOk());
  file->close();
  const std::string bytes = fs_.content("/p.zip");
  updater::MemorySource source(bytes);
  auto zip = updater::ZipReader::open(source);
  ASSERT_TRUE(zip.isOk()) << zip.error().text();
  auto cursor = zip->entries();
  std::vector<updater::ZipEntry> entries;
  // An error ends this loop just as the end of the list does; the count asserted next tells the
  // two apart.
  for (auto entry = cursor.next(); entry.isOk() && *entry != nullptr; entry = cursor.next()) entries.push_back(**entry);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[2].method, 0);
  EXPECT_EQ(entries[2].compressedSize, repeated.size());
  const struct {
    const char* name;
    // A reference, so the contents are not copied. The temporary string made from "" in the last
    // case lives as long as the array, because brace initialization of an aggregate extends it.
    const std::string& content;
    uint64_t enough;
    uint64_t size;
  } cases[] = {
      {"Deflate's, unbounded", repeated, UINT64_MAX, entries[0].compressedSize},
      {"stored, unbounded", random, UINT64_MAX, entries[1].compressedSize},
      {"counted up to the bound", random, 50, 50},
      {"the bound past the stored size", random, 20000, random.size()},
      {"nothing", "", 10, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The bound caps the answer: the 10000 random bytes give 50 with a bound of 50, but 10000 with
    // a bound of 20000.
    auto size = entryDataSize(c.content, c.enough);
    ASSERT_TRUE(size.isOk()) << size.error().text();
    EXPECT_EQ(*size, c.size);
  }
  EXPECT_LT(entries[0].compressedSize, 100u) << "the repeated content deflates";
}

TEST_F(PackageWriterTest, RefusesAContentThatChangesBetweenItsReads) {
  auto file = open();
  ASSERT_TRUE(file);
  PackageWriter writer(*file);
  int reads = 0;
  const std::string first(100, 'a');
  const std::string second(100, 'b');
  // A pass over the content starts at offset 0, so reads numbers the passes: the first one sees
  // 'a' and later ones see 'b'. Both texts are 100 bytes long, so the length alone can't give the
  // change away.
  ContentReader changing = [&](char* buf, size_t n, uint64_t offset) -> Result<size_t> {
    if (offset == 0) ++reads;
    return readerOf(reads == 1 ? first : second)(buf, n, offset);
  };
  auto facts = writer.addFile("a.txt", "/release/a.txt", changing, false);
  ASSERT_FALSE(facts.isOk());
  // The message names the second argument, the path of the source, and not the entry's name in the
  // archive.
  EXPECT_EQ(facts.error().text(), "/release/a.txt: changed while it was read");
}

}  // namespace
}  // namespace ht::htpack
