// The extraction run with nothing written: it refuses what the extraction refuses, with the
// same text, and writes nowhere.
#include "extraction_check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "memory_fs.h"
#include "unzip.h"
#include "zip_writer.h"

namespace ht::updater {
namespace {

using test::EntryToWrite;
using test::makeZip;

std::string checked(const std::string& bytes) {
  test::MemoryFs fs;
  fs.putFile("/p.zip", bytes);
  auto file = fs.openRead("/p.zip");
  if (!file) return file.error().text();
  Status st = checkExtraction(**file);
  return st ? "ok" : st.error().text();
}

// What the extraction itself makes of the same package, into a folder in memory.
std::string extracted(const std::string& bytes) {
  test::MemoryFs fs;
  fs.putFile("/p.zip", bytes);
  fs.makeDirs("/app/update/unzip");
  Status st = unzip(fs, "/p.zip", "/app/update/unzip");
  return st ? "ok" : st.error().text();
}

// An entry encrypted the traditional PKWARE way (flag bit 0): a 12-byte header before the
// encrypted bytes, which the reader takes for the content.
EntryToWrite encrypted(const std::string& name, const std::string& content) {
  std::string data(12, '\x5a');
  for (char c : content) data += static_cast<char>(c ^ 0x3c);
  return {.name = name, .content = content, .method = 0, .flags = 1, .data = data};
}

TEST(ExtractionCheck, RefusesWhatTheExtractionRefusesWithItsText) {
  const std::string big(100000, 'x');
  const struct {
    const char* name;
    std::vector<EntryToWrite> entries;
    std::string expected;
  } cases[] = {
      {"a good package",
       {{.name = "app.txt", .content = "app"},
        {.name = "lib/core.dll", .content = big, .method = 0},
        {.name = "empty/", .content = ""},
        {.name = "update/notes.txt", .content = "notes"}},
       "ok"},
      {"a CRC-32 that does not match", {{.name = "a.txt", .content = big, .flipCrc = true}}, "zip: checksum error"},
      {"BZip2", {{.name = "a.txt", .content = "a", .method = 12}}, "zip: unsupported compression algorithm"},
      {"LZMA", {{.name = "a.txt", .content = "a", .method = 14}}, "zip: unsupported compression algorithm"},
      {"Deflate64", {{.name = "a.txt", .content = "a", .method = 9}}, "zip: unsupported compression algorithm"},
      {"an encrypted entry", {encrypted("secret.txt", "the secret content")}, "zip: not a valid zip file"},
      {"a size below the content",
       {{.name = "a.txt", .content = big, .uncompressedSize = 10}},
       "zip: not a valid zip file"},
      {"a size above the content",
       {{.name = "a.txt", .content = "abc", .method = 0, .uncompressedSize = 4}},
       "unexpected EOF"},
      {"damaged Deflate data",
       {{.name = "a.txt", .content = "a", .data = std::string("\xff\xff\xff\xff", 4)}},
       "flate: corrupt input before offset 1"},
      {"a device name", {{.name = "docs/CON.txt", .content = "x"}}, "zip: unsafe entry name \"docs/CON.txt\""},
      {"out of the folder", {{.name = "a/../../x.txt", .content = "x"}}, "zip: unsafe entry name \"a/../../x.txt\""},
      {"a drive", {{.name = "C:x.txt", .content = "x"}}, "zip: unsafe entry name \"C:x.txt\""},
      {"the release record",
       {{.name = "Update/Installed.Release", .content = "99\n"}},
       "zip: unsafe entry name \"Update/Installed.Release\""},
      {"the log", {{.name = "update/update.log", .content = "x"}}, "zip: unsafe entry name \"update/update.log\""},
      {"a failing entry after good ones",
       {{.name = "a.txt", .content = "a"}, {.name = "b.txt", .content = "b", .method = 12}},
       "zip: unsupported compression algorithm"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = makeZip(c.entries).bytes;
    EXPECT_EQ(checked(bytes), c.expected);
    EXPECT_EQ(extracted(bytes), c.expected);
  }
  EXPECT_EQ(checked("not an archive"), "zip: not a valid zip file");
  const std::string cut = makeZip({{.name = "a.txt", .content = big, .method = 0}}).bytes;
  EXPECT_EQ(checked(cut.substr(0, cut.size() - 1000)), extracted(cut.substr(0, cut.size() - 1000)));
}

// Entries that meet a file where they need a folder, or a folder where they are a file, fail the
// extraction on Windows whatever their order (letter case and trailing dots aside, as Windows
// compares names); the check names the entry as the package spells it. A folder entry that meets
// a file is passed over by the extraction, and so by the check.
TEST(ExtractionCheck, RefusesAFileWhereAFolderIsNeeded) {
  const struct {
    const char* name;
    std::vector<EntryToWrite> entries;
    std::string expected;
  } cases[] = {
      {"a file, then a file below it",
       {{.name = "lib", .content = "x"}, {.name = "lib/core.dll", .content = "y"}},
       "mkdir lib: not a directory"},
      {"a file below, then the file",
       {{.name = "lib/core.dll", .content = "y"}, {.name = "LIB", .content = "x"}},
       "open LIB: is a directory"},
      {"a folder entry, then the file",
       {{.name = "docs/", .content = ""}, {.name = "docs.", .content = "x"}},
       "open docs.: is a directory"},
      {"deeper",
       {{.name = "a/b", .content = "x"}, {.name = "A/B/c/d.txt", .content = "y"}},
       "mkdir A\\B: not a directory"},
      // The working folder `update` stands in every installation: a file can't take its place.
      {"a file named update", {{.name = "Update", .content = "x"}}, "open Update: is a directory"},
      {"a file, then a folder entry of its name",
       {{.name = "lib", .content = "x"}, {.name = "lib/", .content = ""}},
       "ok"},
      {"the same file twice", {{.name = "a.txt", .content = "1"}, {.name = "A.TXT", .content = "2"}}, "ok"},
      {"a file beside a folder of another name",
       {{.name = "lib.dll", .content = "x"}, {.name = "lib/core.dll", .content = "y"}},
       "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(checked(makeZip(c.entries).bytes), c.expected);
  }
}

}  // namespace
}  // namespace ht::updater
