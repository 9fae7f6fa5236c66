#include "zip_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "compression_methods.h"
#include "zip_writer.h"

namespace ht::updater {
namespace {

using test::Descriptor;
using test::EntryToWrite;
using test::makeZip;
using test::ZipOptions;

// Some content larger than two 32 KiB buffers, compressible but not trivially.
std::string bigContent() {
  std::string s;
  uint32_t x = 12345;
  while (s.size() < 100 * 1024) {
    x = x * 1103515245u + 12345u;
    s += "line " + std::to_string(x % 1000) + (x & 0x100 ? " alpha\n" : " beta\n");
  }
  return s;
}

// Every entry of the directory, in its order.
std::vector<ZipEntry> allEntries(const ZipReader& zip) {
  std::vector<ZipEntry> out;
  auto cursor = zip.entries();
  for (;;) {
    auto entry = cursor.next();
    EXPECT_TRUE(entry) << entry.error().text();
    if (!entry || *entry == nullptr) break;
    out.push_back(**entry);
  }
  EXPECT_EQ(out.size(), zip.entryCount());
  return out;
}

// Reads one entry to its end with `bufSize`-byte reads; the content, or the failure's text.
struct ReadResult {
  std::string content;
  std::string error;
};

// How the test takes the content: copied into its buffer (read), or where the reader holds it
// (next), as the extraction takes it.
enum class Take { Copied, Lent };

const char* takeName(Take take) { return take == Take::Lent ? ", lent" : ", copied"; }

ReadResult readEntry(ZipReader& zip, const ZipEntry& entry, size_t bufSize = 32 * 1024, Take take = Take::Copied) {
  ReadResult out;
  auto content = zip.openEntry(entry);
  if (!content) {
    out.error = content.error().text();
    return out;
  }
  std::vector<char> buf(bufSize);
  for (;;) {
    if (take == Take::Lent) {
      auto bytes = (*content)->next(buf.data(), buf.size());
      if (!bytes) {
        out.error = bytes.error().text();
        return out;
      }
      if (bytes->empty()) return out;
      EXPECT_LE(bytes->size(), bufSize);
      out.content.append(bytes->data(), bytes->size());
      continue;
    }
    auto n = (*content)->read(buf.data(), buf.size());
    if (!n) {
      out.error = n.error().text();
      return out;
    }
    if (*n == 0) return out;
    out.content.append(buf.data(), *n);
  }
}

// Opens `bytes` and reads every entry; the first failure's text, or "" when all went well.
std::string firstError(std::string_view bytes) {
  MemorySource source(bytes);
  auto zip = ZipReader::open(source);
  if (!zip) return zip.error().text();
  for (const ZipEntry& e : allEntries(*zip)) {
    ReadResult r = readEntry(*zip, e);
    if (!r.error.empty()) return r.error;
  }
  return "";
}

std::string patch16(std::string bytes, uint64_t at, uint16_t v) {
  bytes[at] = static_cast<char>(v & 0xFF);
  bytes[at + 1] = static_cast<char>(v >> 8);
  return bytes;
}

std::string patch32(std::string bytes, uint64_t at, uint32_t v) {
  bytes = patch16(std::move(bytes), at, static_cast<uint16_t>(v & 0xFFFF));
  return patch16(std::move(bytes), at + 2, static_cast<uint16_t>(v >> 16));
}

// An archive whose one record names a copy of the entry's local header, data and descriptor
// put in the archive's comment, after the directory; the last `cut` bytes of it left out.
std::string entryInComment(const EntryToWrite& entry, size_t cut) {
  auto inner = makeZip({entry});
  std::string local = inner.bytes.substr(0, inner.centralDirectory);
  local.resize(local.size() - cut);
  auto zip = makeZip({entry}, {.comment = local});
  return patch32(zip.bytes, zip.centralDirectory + 42, static_cast<uint32_t>(zip.endRecord + 22));
}

TEST(ZipReader, CentralDirectoryRecordsAreTakenAsStored) {
  auto zip = makeZip({
      {.name = "plain.txt", .content = "hello", .method = 0, .versionMadeBy = test::kMadeByDos,
       .externalAttrs = test::kDosReadOnly | test::kDosArchive},
      {.name = "caf\xe9/\xff.bin", .content = "x", .versionMadeBy = 0x0A3F, .externalAttrs = 0xDEADBEEF,
       .flags = 0x0800, .descriptor = Descriptor::WithSignature},
      {.name = "big", .content = bigContent(), .zip64 = true},
  });
  MemorySource source(zip.bytes);
  auto reader = ZipReader::open(source);
  ASSERT_TRUE(reader) << reader.error().text();
  const auto e = allEntries(*reader);
  ASSERT_EQ(e.size(), 3u);

  EXPECT_EQ(e[0].name, "plain.txt");
  EXPECT_EQ(e[0].versionMadeBy, test::kMadeByDos);
  EXPECT_EQ(e[0].hostSystem(), 0);
  EXPECT_EQ(e[0].method, 0);
  EXPECT_EQ(e[0].crc32, test::crc32Of("hello"));
  EXPECT_EQ(e[0].compressedSize, 5u);
  EXPECT_EQ(e[0].uncompressedSize, 5u);
  EXPECT_EQ(e[0].externalAttrs, 0x21u);
  EXPECT_EQ(e[0].headerOffset, 0u);
  EXPECT_FALSE(e[0].hasDataDescriptor());

  EXPECT_EQ(e[1].name, "caf\xe9/\xff.bin");  // not UTF-8: bytes kept as they are
  EXPECT_EQ(e[1].hostSystem(), 10);
  EXPECT_EQ(e[1].flags, 0x0808);
  EXPECT_TRUE(e[1].hasDataDescriptor());
  EXPECT_EQ(e[1].method, 8);
  EXPECT_EQ(e[1].externalAttrs, 0xDEADBEEFu);
  EXPECT_EQ(e[1].headerOffset, zip.localHeaders[1]);

  // ZIP64: the 32-bit fields hold all ones; the extra field has the values.
  EXPECT_EQ(e[2].uncompressedSize, bigContent().size());
  EXPECT_EQ(e[2].compressedSize, zip.centralDirectory - zip.dataOffsets[2]);
  EXPECT_EQ(e[2].headerOffset, zip.localHeaders[2]);
}

TEST(ZipReader, ReadsContentOfEveryLayout) {
  const std::string big = bigContent();
  struct Case {
    const char* name;
    std::vector<EntryToWrite> entries;
    ZipOptions options;
  };
  const std::vector<Case> cases = {
      {"stored", {{.name = "a", .content = "stored text", .method = 0}}, {}},
      {"deflate", {{.name = "a", .content = big}}, {}},
      {"stored larger than the buffer", {{.name = "a", .content = big, .method = 0}}, {}},
      {"empty stored", {{.name = "a", .content = "", .method = 0}}, {}},
      {"empty deflate", {{.name = "a", .content = ""}}, {}},
      {"descriptor with signature", {{.name = "a", .content = big, .descriptor = Descriptor::WithSignature}}, {}},
      {"descriptor without signature",
       {{.name = "a", .content = big, .descriptor = Descriptor::WithoutSignature}}, {}},
      {"stored with descriptor", {{.name = "a", .content = "abc", .method = 0, .descriptor = Descriptor::WithSignature}}, {}},
      {"zip64 extra fields", {{.name = "a", .content = big, .zip64 = true}}, {}},
      {"zip64 with 64-bit descriptor",
       {{.name = "a", .content = big, .descriptor = Descriptor::WithSignature, .zip64 = true}}, {}},
      {"zip64 descriptor without signature",
       {{.name = "a", .content = big, .descriptor = Descriptor::WithoutSignature, .zip64 = true}}, {}},
      {"zip64 end record", {{.name = "a", .content = big}}, {.zip64End = true}},
      {"archive comment", {{.name = "a", .content = big}}, {.comment = "a comment PK\x05\x06 with a signature"}},
      {"bytes before the archive", {{.name = "a", .content = big}}, {.prefix = std::string(100, 'S')}},
      {"CRC-32 of 0 is not checked without descriptor", {{.name = "a", .content = "abc", .crc = 0u}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto zip = makeZip(c.entries, c.options);
    MemorySource source(zip.bytes);
    auto reader = ZipReader::open(source);
    ASSERT_TRUE(reader) << reader.error().text();
    const auto entries = allEntries(*reader);
    ASSERT_EQ(entries.size(), 1u);
    for (size_t bufSize : {size_t{32 * 1024}, size_t{1}, size_t{1000}}) {
      ReadResult r = readEntry(*reader, entries[0], bufSize);
      EXPECT_EQ(r.error, "");
      EXPECT_TRUE(r.content == c.entries[0].content) << "content differs, buffer " << bufSize;
    }
  }
}

TEST(ZipReader, EveryMethodOfTheTableRoundTrips) {
  // Driven by the reader's table: a method added there is written by the tests' writer and read
  // back here, or this fails (a method the writer can't compress is stored as it is, which its
  // producer would not give back).
  ASSERT_FALSE(compressionMethods().empty());
  const std::string big = bigContent();
  const std::vector<std::pair<const char*, std::string>> contents = {
      {"empty", ""}, {"short", "hello, methods"}, {"larger than the buffer", big}};
  for (const CompressionMethod& method : compressionMethods()) {
    // One row per id: a second row of the same id would never be found.
    EXPECT_EQ(findCompressionMethod(method.id), &method) << method.name;
    for (const auto& [what, content] : contents) {
      SCOPED_TRACE(std::string(method.name) + ", " + what);
      auto zip = makeZip({{.name = "a", .content = content, .method = method.id}});
      MemorySource source(zip.bytes);
      auto reader = ZipReader::open(source);
      ASSERT_TRUE(reader) << reader.error().text();
      const auto entries = allEntries(*reader);
      ASSERT_EQ(entries.size(), 1u);
      EXPECT_EQ(entries[0].method, method.id);
      for (Take take : {Take::Copied, Take::Lent}) {
        for (size_t bufSize : {size_t{32 * 1024}, size_t{1}, size_t{1000}}) {
          ReadResult r = readEntry(*reader, entries[0], bufSize, take);
          EXPECT_EQ(r.error, "") << bufSize << takeName(take);
          EXPECT_TRUE(r.content == content) << "content differs, buffer " << bufSize << takeName(take);
        }
      }
    }
  }
}

TEST(ZipReader, DataBeforeTheArchiveMovesEveryOffset) {
  // A self-extractor's stub: it holds signature bytes and an archive of its own, as such stubs can.
  const std::string stub =
      "MZ stub PK\x03\x04 PK\x01\x02 PK\x05\x06" + makeZip({{.name = "stub.txt", .content = "stub"}}).bytes;
  const std::string big = bigContent();
  struct Case {
    const char* name;
    std::vector<EntryToWrite> entries;
    ZipOptions options;
  };
  const std::vector<Case> cases = {
      {"plain", {{.name = "a", .content = big}, {.name = "b", .content = "bee", .method = 0}}, {}},
      {"descriptors",
       {{.name = "a", .content = big, .descriptor = Descriptor::WithSignature},
        {.name = "b", .content = "bee", .descriptor = Descriptor::WithoutSignature}},
       {}},
      {"zip64 extra fields", {{.name = "a", .content = big, .zip64 = true}, {.name = "b", .content = "bee"}}, {}},
      {"zip64 end record", {{.name = "a", .content = big}, {.name = "b", .content = "bee"}}, {.zip64End = true}},
      {"zip64 with descriptors",
       {{.name = "a", .content = big, .descriptor = Descriptor::WithSignature, .zip64 = true},
        {.name = "b", .content = "bee", .method = 0, .descriptor = Descriptor::WithoutSignature, .zip64 = true}},
       {.zip64End = true}},
      {"archive comment", {{.name = "a", .content = big}, {.name = "b", .content = "bee"}}, {.comment = "note"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ZipOptions options = c.options;
    options.stub = stub;
    auto zip = makeZip(c.entries, options);
    MemorySource source(zip.bytes);
    auto reader = ZipReader::open(source);
    ASSERT_TRUE(reader) << reader.error().text();
    const auto entries = allEntries(*reader);
    ASSERT_EQ(entries.size(), c.entries.size());
    for (size_t i = 0; i < c.entries.size(); ++i) {
      EXPECT_EQ(entries[i].name, c.entries[i].name);
      EXPECT_EQ(entries[i].headerOffset, zip.localHeaders[i]);
      ReadResult r = readEntry(*reader, entries[i]);
      EXPECT_EQ(r.error, "");
      EXPECT_TRUE(r.content == c.entries[i].content) << "content of " << c.entries[i].name << " differs";
    }
  }
}

TEST(ZipReader, DamagedArchivesBehindDataKeepTheirFixedTexts) {
  const std::string fmt = "zip: not a valid zip file";
  const std::string stub(300, 'S');
  auto one = makeZip({{.name = "a.txt", .content = "hello"}}, {.stub = stub});
  auto z64 = makeZip({{.name = "a", .content = "hello"}}, {.zip64End = true, .stub = stub});
  const uint64_t end64Offset = z64.endRecord - 20 - 56;
  auto plain = makeZip({{.name = "a.txt", .content = "hello"}});

  struct Case {
    const char* name;
    std::string bytes;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"no directory record where the directory ends", patch32(one.bytes, one.centralDirectory, 0x02014b51), fmt},
      {"directory larger than what precedes the end record", patch32(one.bytes, one.endRecord + 12, 0x7FFFFFFF), fmt},
      {"directory size too small", patch32(one.bytes, one.endRecord + 12, 10), fmt},
      {"bad local header signature", patch32(one.bytes, one.localHeaders[0], 0x04034b51), fmt},
      {"zip64 end record signature damaged", patch32(z64.bytes, end64Offset, 0x12345678), fmt},
      {"fewer records than declared", makeZip({{.name = "a", .content = "x"}}, {.records = 2, .stub = stub}).bytes,
       fmt},
      {"cut inside the directory", one.bytes.substr(0, one.centralDirectory + 50), fmt},
      // Bytes missing at the front move the directory the other way; nothing is shifted back.
      {"bytes missing before the archive", plain.bytes.substr(4), fmt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(firstError(c.bytes), c.expected);
  }
}

// An archive comment may hold bytes that read as an end record (another archive, a signature
// block's release number): the search takes the last one that fits, so only a caller that knows
// where the record lies (a verified package) reads the archive that was meant.
TEST(ZipReader, TheEndRecordTheCallerNamesIsTheOneRead) {
  const auto planted = makeZip({{.name = "planted.txt", .content = "not shipped"}});
  const auto zip = makeZip({{.name = "shipped.txt", .content = "shipped"}}, {.comment = planted.bytes});
  MemorySource source(zip.bytes);
  auto searched = ZipReader::open(source);
  ASSERT_TRUE(searched) << searched.error().text();
  ASSERT_EQ(allEntries(*searched).size(), 1u);
  EXPECT_EQ(allEntries(*searched)[0].name, "planted.txt");

  auto named = ZipReader::open(source, zip.endRecord);
  ASSERT_TRUE(named) << named.error().text();
  const auto entries = allEntries(*named);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "shipped.txt");
  EXPECT_EQ(readEntry(*named, entries[0]).content, "shipped");

  struct Case {
    const char* name;
    std::string bytes;
    uint64_t at;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"no record there", zip.bytes, zip.endRecord + 1, "zip: not a valid zip file"},
      {"a central record there", zip.bytes, zip.centralDirectory, "zip: not a valid zip file"},
      {"fewer than a record's bytes left", zip.bytes, zip.bytes.size() - 21, "zip: not a valid zip file"},
      {"past the end", zip.bytes, zip.bytes.size() + 1, "zip: not a valid zip file"},
      {"its comment past the end",
       patch16(zip.bytes, zip.endRecord + 20, static_cast<uint16_t>(planted.bytes.size() + 1)), zip.endRecord,
       "zip: invalid comment length"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemorySource bytes(c.bytes);
    auto opened = ZipReader::open(bytes, c.at);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().text(), c.expected);
  }
}

TEST(ZipReader, EmptyArchiveHasNoEntries) {
  for (const ZipOptions& o : {ZipOptions{}, ZipOptions{.comment = "just a comment"}, ZipOptions{.zip64End = true}}) {
    auto zip = makeZip({}, o);
    MemorySource source(zip.bytes);
    auto reader = ZipReader::open(source);
    ASSERT_TRUE(reader) << reader.error().text();
    EXPECT_TRUE(allEntries(*reader).empty());
  }
}

// Entries whose local header and data share bytes with each other, or with the central
// directory, are refused when the archive is opened, whatever order the directory lists them
// in; archives whose entries lie back to back open and read as before.
TEST(ZipReader, OverlappingEntriesAreRefusedWhenOpened) {
  const std::string fmt = "zip: not a valid zip file";
  const std::string big = bigContent();
  const EntryToWrite first = {.name = "a", .content = "first", .method = 0};
  const EntryToWrite second = {.name = "b", .content = "second", .method = 0};
  // The 5 bytes of "first", then b's local header (31 bytes) and its 6 bytes of data.
  EntryToWrite overNext = first;
  overNext.compressedSize = 5 + 31 + 6;
  // Into b's local header by 2 bytes, one more than a's name is long.
  EntryToWrite intoNext = first;
  intoNext.compressedSize = 5 + 2;
  EntryToWrite intoDirectory = first;
  intoDirectory.compressedSize = 5 + 20;
  std::vector<EntryToWrite> bomb(1000,
                                 EntryToWrite{.name = "x", .content = std::string(10000, 0), .sharesHeaderOf = 0});
  bomb[0].sharesHeaderOf.reset();
  auto one = makeZip({first});

  struct Case {
    const char* name;
    std::string bytes;
    std::string expected;  // "" when the archive opens and every entry reads to its end
  };
  const std::vector<Case> cases = {
      {"two records naming one local header",
       makeZip({first, {.name = "b", .content = "first", .sharesHeaderOf = 0}}).bytes, fmt},
      {"a thousand records naming one stream", makeZip(bomb).bytes, fmt},
      {"data over the next local header and its data", makeZip({overNext, second}).bytes, fmt},
      {"data into the next local header", makeZip({intoNext, second}).bytes, fmt},
      {"data running into the central directory", makeZip({intoDirectory}).bytes, fmt},
      {"local header inside the central directory",
       patch32(one.bytes, one.centralDirectory + 42, static_cast<uint32_t>(one.centralDirectory)), fmt},
      {"records out of order, two naming one header",
       makeZip({first, second, {.name = "c", .content = "first", .sharesHeaderOf = 0}}, {.directoryOrder = {2, 1, 0}})
           .bytes,
       fmt},
      {"records out of order, data over the next header", makeZip({overNext, second}, {.directoryOrder = {1, 0}}).bytes,
       fmt},
      {"overlapping and behind a stub", makeZip({overNext, second}, {.stub = std::string(100, 'S')}).bytes, fmt},

      {"entries back to back",
       makeZip({{.name = "", .content = "", .method = 0},
                first,
                {.name = "d/", .content = "", .method = 0},
                {.name = "big", .content = big},
                second})
           .bytes,
       ""},
      {"records in the opposite order",
       makeZip({first, second, {.name = "c", .content = big}}, {.directoryOrder = {2, 1, 0}}).bytes, ""},
      {"records in any order",
       makeZip({first, second, {.name = "c", .content = big}}, {.directoryOrder = {1, 2, 0}}).bytes, ""},
      {"back to back behind a stub",
       makeZip({first, second}, {.directoryOrder = {1, 0}, .stub = std::string(100, 'S')}).bytes, ""},
      {"zip64 and descriptors",
       makeZip({{.name = "a", .content = big, .descriptor = Descriptor::WithSignature, .zip64 = true},
                {.name = "b", .content = "bee", .method = 0, .descriptor = Descriptor::WithoutSignature},
                {.name = "c", .content = big, .zip64 = true}},
               {.zip64End = true})
           .bytes,
       ""},
      {"an entry after the directory", entryInComment(first, 0), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemorySource source(c.bytes);
    auto zip = ZipReader::open(source);
    if (!c.expected.empty()) {
      EXPECT_FALSE(zip) << "opened";
      if (!zip) {
        EXPECT_EQ(zip.error().text(), c.expected);
      }
      continue;
    }
    EXPECT_TRUE(zip) << zip.error().text();
    if (!zip) continue;
    for (const ZipEntry& e : allEntries(*zip)) EXPECT_EQ(readEntry(*zip, e).error, "") << e.name;
  }
}

// The directory is read from the source whenever the entries are gone through: twice gives the
// same entries, and a record that no longer reads fails as it would have when opened.
TEST(ZipReader, EntriesAreReadAgainFromTheSource) {
  auto zip = makeZip({{.name = "a", .content = "first"},
                      {.name = "b", .content = "second", .method = 0},
                      {.name = "c", .content = "third"}});
  std::string bytes = zip.bytes;
  MemorySource source(bytes);
  auto reader = ZipReader::open(source);
  ASSERT_TRUE(reader) << reader.error().text();
  EXPECT_EQ(reader->entryCount(), 3u);
  const auto once = allEntries(*reader);
  const auto twice = allEntries(*reader);
  ASSERT_EQ(once.size(), 3u);
  ASSERT_EQ(twice.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(once[i].name, twice[i].name);
    EXPECT_EQ(once[i].headerOffset, twice[i].headerOffset);
  }

  // The second record's signature damaged after the archive was opened (in place: the source
  // holds a view of the bytes).
  const uint64_t secondRecord = zip.centralDirectory + 46 + 1;
  bytes[secondRecord] = 'Q';
  auto cursor = reader->entries();
  auto a = cursor.next();
  ASSERT_TRUE(a);
  ASSERT_NE(*a, nullptr);
  EXPECT_EQ((*a)->name, "a");
  auto b = cursor.next();
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().text(), "zip: not a valid zip file");
}

TEST(ZipReader, UncompressedSizesAreAddedUp) {
  struct Case {
    const char* name;
    std::vector<EntryToWrite> entries;
    uint64_t expected;
  };
  const std::vector<Case> cases = {
      {"none", {}, 0},
      {"some",
       {{.name = "a", .content = "hello"},
        {.name = "b", .content = "", .method = 0},
        {.name = "c", .content = bigContent(), .zip64 = true}},
       5 + bigContent().size()},
      {"declared beyond 32 bits",
       {{.name = "a", .content = "x", .zip64 = true, .uncompressedSize = 5ull << 32}},
       5ull << 32},
      {"more than 64 bits hold",
       {{.name = "a", .content = "x", .zip64 = true, .uncompressedSize = 1ull << 63},
        {.name = "b", .content = "y", .zip64 = true, .uncompressedSize = 1ull << 63}},
       ~0ull},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto zip = makeZip(c.entries);
    MemorySource source(zip.bytes);
    auto reader = ZipReader::open(source);
    ASSERT_TRUE(reader) << reader.error().text();
    EXPECT_EQ(reader->uncompressedTotal(), c.expected);
  }
}

TEST(ZipReader, RecordCountBeyond16BitsWithoutZip64) {
  // The 32-bit end record holds the count modulo 65536; the records themselves are what counts.
  std::vector<EntryToWrite> entries(65537, EntryToWrite{.name = "e", .content = "", .method = 0});
  auto zip = makeZip(entries);
  MemorySource source(zip.bytes);
  auto reader = ZipReader::open(source);
  ASSERT_TRUE(reader) << reader.error().text();
  EXPECT_EQ(allEntries(*reader).size(), 65537u);
}

TEST(ZipReader, FailuresOfTheArchiveHaveTheirFixedTexts) {
  const std::string big = bigContent();
  const std::string fmt = "zip: not a valid zip file";
  const std::string eof = "unexpected EOF";
  const std::string crc = "zip: checksum error";

  auto one = makeZip({{.name = "a.txt", .content = "hello"}});
  auto commented = makeZip({{.name = "a.txt", .content = "hello"}}, {.comment = "0123456789"});
  auto z64 = makeZip({{.name = "a", .content = "hello"}}, {.zip64End = true});
  const uint64_t locatorOffset = z64.endRecord - 20;
  const uint64_t end64Offset = locatorOffset - 56;
  // A Deflate entry with a descriptor whose declared compressed size reaches to 2 bytes before
  // the end of the archive: the stream ends early, the descriptor can't be read in full.
  // Data that would run past the end of the archive runs through the central directory first,
  // unless the entry lies after the directory: here its local header is in the comment.
  const EntryToWrite storedPastEnd = {.name = "a", .content = "abc", .method = 0, .uncompressedSize = 100000,
                                      .compressedSize = 100000};
  const EntryToWrite withDescr = {.name = "a", .content = "hello", .descriptor = Descriptor::WithSignature};
  // Of the 16-byte descriptor, 2 bytes are left: its signature can't be read.
  const std::string descrPastEnd = entryInComment(withDescr, 14);
  auto descr = makeZip({withDescr});
  const uint64_t toEnd = descr.bytes.size() - descr.dataOffsets[0] - 2;
  auto descrIntoDirectory = makeZip({{.name = "a", .content = "hello", .descriptor = Descriptor::WithSignature,
                                      .compressedSize = toEnd}});

  struct Case {
    const char* name;
    std::string bytes;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"not an archive", "hello, this is text and no archive at all", fmt},
      {"empty file", "", fmt},
      {"comment length past the end", patch16(commented.bytes, commented.endRecord + 20, 11),
       "zip: invalid comment length"},
      {"comment length past the end, no comment", patch16(one.bytes, one.endRecord + 20, 1),
       "zip: invalid comment length"},
      {"fewer records than declared", makeZip({{.name = "a", .content = "x"}}, {.records = 2}).bytes, fmt},
      {"more records than declared", makeZip({{.name = "a"}, {.name = "b"}}, {.records = 1}).bytes, fmt},
      {"directory offset past the end record", patch32(one.bytes, one.endRecord + 16, 0x7FFFFFFF), fmt},
      {"directory size past the end record", patch32(one.bytes, one.endRecord + 12, 1000), fmt},
      {"directory offset not at a record", patch32(one.bytes, one.endRecord + 16, 1), fmt},
      {"zip64 locator pointing past the end", patch32(z64.bytes, locatorOffset + 8, 0x7FFFFFF0), fmt},
      {"zip64 end record signature damaged", patch32(z64.bytes, end64Offset, 0x12345678), fmt},
      {"zip64 end record without locator", patch32(z64.bytes, locatorOffset, 0), fmt},
      {"zip64 field missing for an all-ones size",
       makeZip({{.name = "a", .content = "x", .compressedSize = 0xFFFFFFFFu}}).bytes, fmt},
      {"central record name past the end", patch16(one.bytes, one.centralDirectory + 28, 0xFFFF), eof},
      {"bad local header signature", patch32(one.bytes, 0, 0x04034b51), fmt},
      {"local header offset past the end", patch32(one.bytes, one.centralDirectory + 42, 0x00FFFFFF), eof},
      {"method 99", makeZip({{.name = "a", .content = "abc", .method = 99}}).bytes,
       "zip: unsupported compression algorithm"},
      {"method 12 (bzip2)", makeZip({{.name = "a", .content = "abc", .method = 12}}).bytes,
       "zip: unsupported compression algorithm"},
      {"flipped CRC stored", makeZip({{.name = "a", .content = "abc", .method = 0, .flipCrc = true}}).bytes, crc},
      {"flipped CRC deflate", makeZip({{.name = "a", .content = big, .flipCrc = true}}).bytes, crc},
      {"flipped CRC in the descriptor",
       makeZip({{.name = "a", .content = big, .descriptor = Descriptor::WithSignature, .flipDescriptorCrc = true}})
           .bytes,
       crc},
      {"flipped CRC in a descriptor without signature",
       makeZip({{.name = "a", .content = big, .descriptor = Descriptor::WithoutSignature, .flipDescriptorCrc = true}})
           .bytes,
       crc},
      {"flipped CRC in a zip64 descriptor",
       makeZip({{.name = "a", .content = big, .descriptor = Descriptor::WithoutSignature, .zip64 = true,
                 .flipDescriptorCrc = true}})
           .bytes,
       crc},
      {"CRC-32 of 0 is checked with a descriptor",
       makeZip({{.name = "a", .content = "abc", .descriptor = Descriptor::WithSignature, .crc = 0u}}).bytes, crc},
      {"more bytes than declared, stored",
       makeZip({{.name = "a", .content = "abcdef", .method = 0, .uncompressedSize = 5}}).bytes, fmt},
      {"more bytes than declared, deflate", makeZip({{.name = "a", .content = big, .uncompressedSize = 40000}}).bytes,
       fmt},
      {"fewer bytes than declared, stored",
       makeZip({{.name = "a", .content = "abc", .method = 0, .uncompressedSize = 4}}).bytes, eof},
      {"fewer bytes than declared, deflate", makeZip({{.name = "a", .content = big, .uncompressedSize = 200000}}).bytes,
       eof},
      {"stored data past the end of the archive", entryInComment(storedPastEnd, 0), eof},
      {"stored data through the directory to past the end", makeZip({storedPastEnd}).bytes, fmt},
      {"deflate data cut short",
       makeZip({{.name = "a", .content = big, .data = test::deflateRaw(big).substr(0, 1000)}}).bytes, eof},
      {"no deflate data at all", makeZip({{.name = "a", .content = "", .data = ""}}).bytes, eof},
      {"descriptor past the end", descrPastEnd, eof},
      {"data and descriptor through the directory", descrIntoDirectory.bytes, fmt},
      {"invalid block type", makeZip({{.name = "a", .content = "abc", .data = "\x07"}}).bytes,
       "flate: corrupt input before offset 1"},
      {"stored block lengths disagree",
       makeZip({{.name = "a", .content = "abc", .data = std::string("\x01\x05\x00\x00\x00", 5)}}).bytes,
       "flate: corrupt input before offset 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(firstError(c.bytes), c.expected);
  }
  // Ids beside and far from the rows of the table of methods (shrunk, Deflate64, LZMA, the
  // last id), with content and without.
  for (uint16_t id : {uint16_t{1}, uint16_t{9}, uint16_t{14}, uint16_t{0xFFFF}}) {
    ASSERT_EQ(findCompressionMethod(id), nullptr) << id;
    for (const char* content : {"abc", ""}) {
      SCOPED_TRACE("method " + std::to_string(id) + ", content \"" + content + "\"");
      EXPECT_EQ(firstError(makeZip({{.name = "a", .content = content, .method = id}}).bytes),
                "zip: unsupported compression algorithm");
    }
  }
}

TEST(ZipReader, CorruptDeflateReportsTheInputConsumed) {
  // A stored Deflate block of 40000 bytes, then a block of the invalid type 3: the fault is
  // found after 1 + 4 + 40000 bytes and the 3 bits of the next header's first byte.
  std::string payload(40000, 'p');
  std::string data(1, '\0');
  data += std::string{'\x40', '\x9c', '\xbf', '\x63'};  // LEN 40000, NLEN its complement
  data += payload;
  data += '\x07';
  auto zip = makeZip({{.name = "a", .content = payload + "more", .data = data}});
  MemorySource source(zip.bytes);
  auto reader = ZipReader::open(source);
  ASSERT_TRUE(reader) << reader.error().text();
  ReadResult r = readEntry(*reader, allEntries(*reader)[0]);
  EXPECT_EQ(r.error, "flate: corrupt input before offset 40006");
  // What was decoded before the fault is delivered first.
  EXPECT_EQ(r.content, payload);
}

// Raw Deflate data of stored blocks of `blockSize` bytes (5 header bytes each), so the
// decoded bytes at any input position are known; `tail` follows the last block.
std::string storedBlocks(const std::string& content, size_t blockSize, bool last, const std::string& tail = "") {
  std::string out;
  for (size_t at = 0; at < content.size(); at += blockSize) {
    const size_t len = std::min(blockSize, content.size() - at);
    const bool final = last && at + len == content.size();
    out += static_cast<char>(final ? 1 : 0);
    out += static_cast<char>(len & 0xFF);
    out += static_cast<char>(len >> 8);
    out += static_cast<char>(~len & 0xFF);
    out += static_cast<char>((~len >> 8) & 0xFF);
    out += content.substr(at, len);
  }
  return out + tail;
}

std::string patterned(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

// An entry with more content than declared delivers, whatever the size of the reads, the
// 32 KiB pieces that end within the declared size and not the one that crosses it. A piece
// ends where 32 KiB are full or where a 32 KiB block of compressed input runs out; with stored
// Deflate blocks of 60,000 bytes the input blocks run out after 32,763, 65,526, 98,294,
// 131,057, 163,825, 196,588, 229,356 and 262,119 decoded bytes, so with 250,000 declared the
// piece [229,356, 262,119) crosses.
TEST(ZipReader, ContentPastTheDeclaredSizeDeliversThePiecesBeforeIt) {
  const std::string content = patterned(300000);
  const std::string large = patterned(3000000);
  struct Case {
    const char* name;
    EntryToWrite entry;
    size_t delivered;
  };
  const std::vector<Case> cases = {
      {"stored", {.name = "a", .content = content, .method = 0, .uncompressedSize = 70000}, 65536},
      {"stored, size on a piece's end",
       {.name = "a", .content = content, .method = 0, .uncompressedSize = 98304},
       98304},
      {"deflate",
       {.name = "a", .content = content, .data = storedBlocks(content, 60000, true), .uncompressedSize = 250000},
       229356},
      {"deflate, one byte into a piece",
       {.name = "a", .content = content, .data = storedBlocks(content, 60000, true), .uncompressedSize = 163825},
       163825},
      {"deflate, within the first piece",
       {.name = "a", .content = content, .data = storedBlocks(content, 60000, true), .uncompressedSize = 20000},
       0},
      {"deflate, compressed text", {.name = "a", .content = bigContent(), .uncompressedSize = 40000}, 32768},
      // Declared large enough to be inflated on a second thread.
      {"deflate, large",
       {.name = "a", .content = large, .data = storedBlocks(large, 60000, true), .uncompressedSize = 2500000},
       2490158},
  };
  for (const auto& c : cases) {
    for (size_t bufSize : {size_t{1000}, size_t{32 * 1024}, size_t{100000}, size_t{256 * 1024}, size_t{1} << 20}) {
      for (Take take : {Take::Copied, Take::Lent}) {
        SCOPED_TRACE(std::string(c.name) + ", reads of " + std::to_string(bufSize) + takeName(take));
        auto zip = makeZip({c.entry});
        MemorySource source(zip.bytes);
        auto reader = ZipReader::open(source);
        ASSERT_TRUE(reader) << reader.error().text();
        ReadResult r = readEntry(*reader, allEntries(*reader)[0], bufSize, take);
        EXPECT_EQ(r.error, "zip: not a valid zip file");
        EXPECT_EQ(r.content.size(), c.delivered);
        EXPECT_TRUE(r.content == c.entry.content.substr(0, c.delivered));
      }
    }
  }
}

// A fault found after large reads delivered part of the content: the rest of what was decoded
// follows, and the offset is the input taken in when reading in 32 KiB blocks.
TEST(ZipReader, CorruptDeflateAfterLargeReadsReportsTheSameOffset) {
  // 3 and 20 blocks of 60,005 bytes, then the invalid block type; the second is large enough
  // to be inflated on a second thread.
  for (auto [size, offset] : {std::pair<size_t, const char*>{180000, "180016"}, {1200000, "1200101"}}) {
    const std::string content = patterned(size);
    auto zip =
        makeZip({{.name = "a", .content = content + "more", .data = storedBlocks(content, 60000, false, "\x07")}});
    for (size_t bufSize : {size_t{1000}, size_t{100000}, size_t{256 * 1024}}) {
      for (Take take : {Take::Copied, Take::Lent}) {
        SCOPED_TRACE(std::to_string(size) + " bytes, reads of " + std::to_string(bufSize) + takeName(take));
        MemorySource source(zip.bytes);
        auto reader = ZipReader::open(source);
        ASSERT_TRUE(reader) << reader.error().text();
        ReadResult r = readEntry(*reader, allEntries(*reader)[0], bufSize, take);
        EXPECT_EQ(r.error, std::string("flate: corrupt input before offset ") + offset);
        EXPECT_TRUE(r.content == content);
      }
    }
  }
}

// A source whose reads that take in byte `failAt` fail: every one, or only the first.
class FailingSource final : public ByteSource {
 public:
  FailingSource(std::string_view data, uint64_t failAt, bool once) : inner_(data), failAt_(failAt), once_(once) {}
  uint64_t size() const override { return inner_.size(); }
  Result<size_t> readAt(char* buf, size_t n, uint64_t offset) override {
    if (!(once_ && failed_) && offset <= failAt_ && failAt_ - offset < n) {
      failed_ = true;
      return Error("read p.zip: input/output error");
    }
    return inner_.readAt(buf, n, offset);
  }

 private:
  MemorySource inner_;
  uint64_t failAt_;
  bool once_;
  bool failed_ = false;
};

// A failed read of the package ends the entry with that failure, after what reading in 32 KiB
// blocks decodes before the block holding the bad byte. Byte 70,000 of the data lies in the
// third block; stored Deflate blocks of 60,000 bytes decode 65,526 bytes from the first two.
// A failure that does not come back when the entry is read again still ends it.
TEST(ZipReader, FailedReadOfThePackageEndsTheEntry) {
  const std::string content = patterned(300000);
  const std::string large = patterned(3000000);
  struct Case {
    const char* name;
    EntryToWrite entry;
    uint64_t failAt;  // in the data
    size_t delivered;
  };
  const std::vector<Case> cases = {
      {"stored", {.name = "a", .content = content, .method = 0}, 70000, 65536},
      {"deflate", {.name = "a", .content = content, .data = storedBlocks(content, 60000, true)}, 70000, 65526},
      // Inflated on a second thread; byte 2,000,000 lies in block 62, after 1,998,678 bytes.
      {"deflate, large", {.name = "a", .content = large, .data = storedBlocks(large, 60000, true)}, 2000000, 1998678},
  };
  for (const auto& c : cases) {
    for (bool once : {false, true}) {
      for (auto [bufSize, take] : {std::pair{size_t{32 * 1024}, Take::Copied},
                                   std::pair{size_t{256 * 1024}, Take::Copied},
                                   std::pair{size_t{256 * 1024}, Take::Lent}}) {
        SCOPED_TRACE(std::string(c.name) + (once ? ", failing once" : ", failing every time") + ", reads of " +
                     std::to_string(bufSize) + takeName(take));
        auto zip = makeZip({c.entry});
        FailingSource source(zip.bytes, zip.dataOffsets[0] + c.failAt, once);
        auto reader = ZipReader::open(source);
        ASSERT_TRUE(reader) << reader.error().text();
        ReadResult r = readEntry(*reader, allEntries(*reader)[0], bufSize, take);
        EXPECT_EQ(r.error, "read p.zip: input/output error");
        EXPECT_TRUE(r.content == c.entry.content.substr(0, r.content.size()));
        if (!once) {
          EXPECT_EQ(r.content.size(), c.delivered);
        }
      }
    }
  }
}

TEST(ZipReader, ChecksumIsFoundAfterTheWholeContent) {
  const std::string big = bigContent();
  auto zip = makeZip({{.name = "a", .content = big, .flipCrc = true}});
  MemorySource source(zip.bytes);
  auto reader = ZipReader::open(source);
  ASSERT_TRUE(reader);
  ReadResult r = readEntry(*reader, allEntries(*reader)[0]);
  EXPECT_EQ(r.error, "zip: checksum error");
  EXPECT_TRUE(r.content == big);
}

TEST(ZipReader, FailureIsSticky) {
  auto zip = makeZip({{.name = "a", .content = "abc", .method = 0, .flipCrc = true}});
  MemorySource source(zip.bytes);
  auto reader = ZipReader::open(source);
  ASSERT_TRUE(reader);
  auto content = reader->openEntry(allEntries(*reader)[0]);
  ASSERT_TRUE(content);
  char buf[16];
  auto n = (*content)->read(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 3u);
  for (int i = 0; i < 2; ++i) {
    auto again = (*content)->read(buf, sizeof buf);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text(), "zip: checksum error");
  }
}

TEST(ZipReader, EntriesCanBeReadInAnyOrderAndAgain) {
  auto zip = makeZip({{.name = "a", .content = "first"}, {.name = "b", .content = "second", .method = 0}});
  MemorySource source(zip.bytes);
  auto reader = ZipReader::open(source);
  ASSERT_TRUE(reader);
  EXPECT_EQ(readEntry(*reader, allEntries(*reader)[1]).content, "second");
  EXPECT_EQ(readEntry(*reader, allEntries(*reader)[0]).content, "first");
  EXPECT_EQ(readEntry(*reader, allEntries(*reader)[1]).content, "second");
}

TEST(ZipReader, TruncatedArchivesFail) {
  auto zip = makeZip({{.name = "a.txt", .content = bigContent()}, {.name = "b/", .content = "", .method = 0},
                      {.name = "c.txt", .content = "cee", .method = 0}},
                     {.comment = "comment"});
  const std::string& b = zip.bytes;
  struct Case {
    const char* name;
    uint64_t cut;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"inside the first local header", 10, "zip: not a valid zip file"},
      {"inside the first entry's data", zip.dataOffsets[0] + 100, "zip: not a valid zip file"},
      {"at the central directory", zip.centralDirectory, "zip: not a valid zip file"},
      {"inside the central directory", zip.centralDirectory + 50, "zip: not a valid zip file"},
      {"inside the end record", zip.endRecord + 10, "zip: not a valid zip file"},
      {"inside the comment", b.size() - 3, "zip: invalid comment length"},
      {"before the comment", zip.endRecord + 22, "zip: invalid comment length"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(firstError(std::string_view(b).substr(0, c.cut)), c.expected);
  }
  // Every cut fails one way or another; none reads as a good archive.
  for (size_t cut = 0; cut < b.size(); cut += 7) {
    EXPECT_NE(firstError(std::string_view(b).substr(0, cut)), "") << "cut at " << cut;
  }
}

}  // namespace
}  // namespace ht::updater
