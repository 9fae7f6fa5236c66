/*
 * Builds small ZIP archives, or takes committed ones made by real tools, runs unzip over them and
 * compares the resulting folder, file contents and error texts with expected ones. Most tests go
 * through the Unzip fixture, whose temp folder holds both the package and the output. Loops that
 * need a clean start per case make a TempDir of their own or call initNewDir first. Where the file
 * system calls themselves matter, a FaultyFileSystem wraps the real one to record or fail them.
 * The last large test takes a one-worker extraction as the reference for two workers.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "common/paths.h"
#include "faulty_fs.h"
#include "file.h"
#include "platform/fs.h"
#include "temp_dir.h"
#include "zip.h"
#include "zip_writer.h"

namespace ht::updater {
namespace {

using test::Descriptor;
using test::EntryToWrite;
using test::makeZip;

platform::FileSystem& fs() { return platform::realFileSystem(); }

// The committed real-tool archives and the files they hold.
std::string fixturePath(std::string_view rel) {
  std::string here = __FILE__;  // <root>/tests/unit/updater/unzip_test.cpp
  // Cuts at the last "unit" in the path, so <root>/tests/unit/updater/... leaves <root>/tests/. A
  // folder or file name containing "unit" further down the path would move the cut and break every
  // fixture lookup.
  std::string root = here.substr(0, here.rfind("unit"));
#ifdef _WIN32
  if (!root.empty() && root.front() == '/') root = "Z:" + root;  // Wine maps the Linux root to Z:
#endif
  return root + "fixtures/zip/" + std::string(rel);
}

// Sorted, so that expectations do not depend on the order in which the file system lists names. A
// folder that can't be read gives an empty list, the same as an empty folder.
std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> names;
  auto entries = fs().readDir(dir);
  if (!entries) return names;
  for (const auto& e : *entries) names.push_back(e.name);
  std::sort(names.begin(), names.end());
  return names;
}

// A path that is missing or can't be examined counts as no folder, so a false result alone does
// not prove that a file is there.
bool isDir(const std::string& path) {
  auto info = fs().stat(path);
  return info && info->isDir();
}

// One temp folder holding the package "package.zip" and the extraction folder "out".
class Unzip : public ::testing::Test {
 protected:
  // The package lies beside the output folder, not in it, so listing out() shows only what the
  // extraction made.
  std::string zipPath() const { return tmp.join("package.zip"); }
  std::string out() const { return tmp.join("out"); }
  std::string outFile(std::string_view rel) const { return tmp.join("out/" + std::string(rel)); }

  // Writes the entries as the package and extracts it. The output folder is deliberately not
  // created here: unzip has to make it, and tests can check that a refused package leaves none
  // behind.
  Status extract(const std::vector<EntryToWrite>& entries) {
    test::writeFile(zipPath(), makeZip(entries).bytes);
    return unzip(fs(), zipPath(), out());
  }
  Status extractBytes(std::string_view bytes) {
    test::writeFile(zipPath(), bytes);
    return unzip(fs(), zipPath(), out());
  }

  test::TempDir tmp;
};

TEST_F(Unzip, RealToolArchivesExtractByteIdentical) {
  // The paths cover a top-level file, an empty one, nested folders, binary data and a name beyond
  // ASCII. Each has its original under fixtures/zip/files for the comparison.
  const std::vector<std::string> files = {"hello.txt",       "empty.txt", "docs/readme.md", "docs/nested/deep.txt",
                                          "data/random.bin", "données-ü.txt"};
  struct Case {
    const char* archive;
    // Whether the archive has an entry for the folder itself. Folders with files in them appear
    // anyway as parents; an empty one can only come from its own entry.
    bool hasFolderEntries;
  };
  const std::vector<Case> cases = {
      {"infozip-deflate.zip", true},   {"infozip-stored.zip", true},     {"infozip-descriptor.zip", true},
      {"infozip-nodirs.zip", false},   {"infozip-streamed.zip", true},   {"python-deflate.zip", true},
      {"python-stored.zip", true},     {"python-zip64.zip", true},       {"python-streamed.zip", true},
      {"python-zip64-limits.zip", true},
      {"python-streamed-zip64.zip", true}, {"7z-deflate.zip", true},     {"7z-stored.zip", true},
      {"bsdtar-deflate.zip", true},    {"bsdtar-stored.zip", true},      {"bsdtar-streamed.zip", true},
      // Behind a 3002-byte stub, offsets as the tool wrote them (the ZIP64 one with its end
      // record and locator), and once with the offsets adjusted by `zip -A`.
      {"prefixed-infozip-deflate.zip", true}, {"prefixed-infozip-streamed.zip", true},
      {"prefixed-python-deflate.zip", true},  {"prefixed-python-zip64-limits.zip", true},
      {"prefixed-bsdtar-deflate.zip", true},  {"prefixed-bsdtar-streamed.zip", true},
      {"adjusted-infozip-deflate.zip", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.archive);
    // A fresh destination per archive, as files left by the previous one would hide entries that
    // this one failed to produce.
    test::TempDir dest;
    Status st = unzip(fs(), fixturePath(c.archive), dest.path());
    ASSERT_TRUE(st) << st.error().text();
    for (const std::string& f : files) {
      SCOPED_TRACE(f);
      ASSERT_TRUE(test::exists(dest.join(f)));
      // Compared inside EXPECT_TRUE rather than EXPECT_EQ, so a mismatch does not print whole
      // binary contents. The large contents further down are compared in the same way.
      EXPECT_TRUE(test::readFile(dest.join(f)) == test::readFile(fixturePath("files/" + f)));
    }
    EXPECT_EQ(isDir(dest.join("empty-dir")), c.hasFolderEntries);
  }
}

TEST_F(Unzip, StandardInputArchiveOfInfoZip) {
  // One entry named "-", with a ZIP64 end record and locator.
  Status st = unzip(fs(), fixturePath("infozip-stdin.zip"), out());
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(namesIn(out()), std::vector<std::string>{"-"});
  EXPECT_EQ(test::readFile(outFile("-")), test::readFile(fixturePath("files/hello.txt")));
}

TEST_F(Unzip, MissingArchiveIsAnOpenError) {
  Status st = unzip(fs(), zipPath(), out());
  ASSERT_FALSE(st);
  // rfind with start position 0 can match only at the very beginning, so a result of 0 means the
  // text starts with this prefix. The rest of the message comes from the system and is left open.
  // Other tests use the same idiom.
  EXPECT_EQ(st.error().text().rfind("open " + zipPath() + ": ", 0), 0u) << st.error().text();
  EXPECT_FALSE(test::exists(out()));
}

// The third name shows the cleaning: x/./y/../z.txt drops "." and lets ".." cancel y, which gives
// x/z.txt. The parents are made for the cleaned path, so x/y must never appear.
TEST_F(Unzip, EntriesLandAtTheSlashJoinOfTheirNames) {
  Status st = extract({
      {.name = "top.txt", .content = "top"},
      {.name = "a\\b.txt", .content = "backslash", .method = 0},  // '\' separates: lands in a/
      {.name = "x/./y/../z.txt", .content = "cleaned"},
      {.name = "deep/er/still/f.txt", .content = "parents made"},
  });
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(test::readFile(outFile("top.txt")), "top");
  EXPECT_TRUE(isDir(outFile("a")));
  EXPECT_EQ(test::readFile(outFile("a/b.txt")), "backslash");
  EXPECT_EQ(test::readFile(outFile("x/z.txt")), "cleaned");
  EXPECT_FALSE(test::exists(outFile("x/y")));
  EXPECT_EQ(test::readFile(outFile("deep/er/still/f.txt")), "parents made");
}

TEST_F(Unzip, TrailingBackslashDoesNotMarkAFolder) {
  // A file entry: its parent, everything before the last '\', is created, and the file itself
  // can't be opened under a name that ends in a separator.
  Status st = extract({{.name = "trailing\\", .content = "file"}, {.name = "after.txt", .content = "after"}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text().rfind("open ", 0), 0u) << st.error().text();
  EXPECT_TRUE(isDir(outFile("trailing")));
  // The first failure ends the extraction, so the entry behind it is not reached.
  EXPECT_FALSE(test::exists(outFile("after.txt")));
}

// Sends the same 300 KiB of varying text through both paths, compressed and stored (method 0).
// Varying numbers make a lost, repeated or swapped piece visible, which a run of one character
// would not.
TEST_F(Unzip, LargeEntryStreamsWhole) {
  std::string big;
  for (int i = 0; big.size() < 300 * 1024; ++i) big += std::to_string(i * 7919) + ",";
  ASSERT_TRUE(extract({{.name = "big.csv", .content = big}, {.name = "big.raw", .content = big, .method = 0}}));
  EXPECT_TRUE(test::readFile(outFile("big.csv")) == big);
  EXPECT_TRUE(test::readFile(outFile("big.raw")) == big);
}

// The two ways to have every extracted file's content on the disk before the extraction returns:
// each file flushed after its last write and before it is closed, or one flush of the volume
// after the last file; a failed flush fails the extraction.
TEST_F(Unzip, FlushesEveryFileOrTheVolumeBeforeItReturns) {
  test::writeFile(zipPath(), makeZip({{.name = "a.txt", .content = "a"},
                                      {.name = "dir/"},
                                      {.name = "dir/b.txt", .content = "b", .method = 0},
                                      {.name = "empty.txt"}})
                                 .bytes);
  // Built with slashJoin because the recorder's paths are compared as plain strings and must be
  // spelled just as unzip passes them. The order is that of the archive, and the folder entry dir/
  // has no place in the list.
  const std::vector<std::string> files = {slashJoin({out(), "a.txt"}), slashJoin({out(), "dir/b.txt"}),
                                          slashJoin({out(), "empty.txt"})};
  const struct {
    const char* name;
    ExtractFlush flush;
    std::vector<std::string> flushed;
  } cases[] = {
      {"none", ExtractFlush::None, {}},
      {"each file", ExtractFlush::EachFile, files},
      {"whole volume", ExtractFlush::WholeVolume, {out()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases extract to the same out(), so each begins by setting the folder up again.
    initNewDir(fs(), out());
    test::FaultyFileSystem recorder(fs());
    ASSERT_TRUE(unzip(recorder, zipPath(), out(), c.flush));
    // Compares the whole list, so it also fails on a second flush of one file, a flush in another
    // order, or any flush at all with ExtractFlush::None.
    EXPECT_EQ(recorder.pathsOf(test::FsOp::Sync), c.flushed);
    if (c.flush != ExtractFlush::EachFile) continue;
    // Each flush follows the file's last write.
    const auto& calls = recorder.calls();
    for (const std::string& file : files) {
      // Searches backwards, so this finds the last write to the file. Opening for writing counts
      // as well, because an empty file such as empty.txt may see no write call.
      auto lastWrite = std::find_if(calls.rbegin(), calls.rend(), [&](const test::FsCall& call) {
        return call.path == file && (call.op == test::FsOp::Write || call.op == test::FsOp::OpenWrite);
      });
      auto flushed = std::find_if(calls.rbegin(), calls.rend(), [&](const test::FsCall& call) {
        return call.path == file && call.op == test::FsOp::Sync;
      });
      ASSERT_NE(flushed, calls.rend()) << file;
      // Both distances count from the end of the log, so the smaller one is the later call. For
      // open, write, sync the sync is at 0 and the write at 1, and 0 < 1 passes.
      EXPECT_LT(flushed - calls.rbegin(), lastWrite - calls.rbegin()) << file << " flushed before its last write";
    }
  }
  for (ExtractFlush flush : {ExtractFlush::EachFile, ExtractFlush::WholeVolume}) {
    initNewDir(fs(), out());
    test::FaultyFileSystem failing(fs());
    // Only the first flush fails. With EachFile that is the one of a.txt, with WholeVolume the
    // single one of the output folder, and the path in the error text tells which.
    failing.failNth(test::FsOp::Sync, 1, ErrorKind::Other);
    const Status st = unzip(failing, zipPath(), out(), flush);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "sync " + (flush == ExtractFlush::EachFile ? files[0] : out()) + ": injected failure");
  }
#ifdef __linux__
  EXPECT_EQ(durableFlushFor(fs(), out()), ExtractFlush::WholeVolume) << "syncfs flushes the whole volume";
#endif
}

// A large Deflate entry is inflated on a second thread, yet the extraction makes the same calls
// to the file system in the same order every time, and the content comes out whole.
TEST_F(Unzip, LargeDeflateEntryMakesTheSameCallsEveryTime) {
  std::string big;
  for (int i = 0; big.size() < 6 * 1024 * 1024; ++i) big += std::to_string(i * 7919 % 100003) + ",";
  test::writeFile(zipPath(), makeZip({{.name = "a.txt", .content = "first"},
                                      {.name = "big.csv", .content = big},
                                      {.name = "z.txt", .content = "last"}})
                                 .bytes);
  std::vector<test::FsCall> first;
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    initNewDir(fs(), out());
    test::FaultyFileSystem recorder(fs());
    ASSERT_TRUE(unzip(recorder, zipPath(), out()));
    EXPECT_TRUE(test::readFile(outFile("big.csv")) == big);
    EXPECT_EQ(test::readFile(outFile("z.txt")), "last");
    // The first run is the reference. Later runs must repeat its calls one for one, so timing
    // between the threads must not show in the order.
    if (run == 0) {
      first = recorder.calls();
      // Three files are written, so more than three writes means that at least one arrived in
      // several pieces. Without that, equal call lists would say little about the large entry.
      EXPECT_GT(recorder.count(test::FsOp::Write), 3);
      continue;
    }
    // Must stop the test on a mismatch, since the loop below indexes both lists up to the length
    // of the first.
    ASSERT_EQ(recorder.calls().size(), first.size());
    for (size_t i = 0; i < first.size(); ++i) {
      ASSERT_EQ(recorder.calls()[i].op, first[i].op) << "call " << i;
      ASSERT_EQ(recorder.calls()[i].path, first[i].path) << "call " << i;
    }
  }
}

// A file ends up read-only when the mode derived from its entry lacks the owner's write bit, 0200.
// So 0577 is read-only although group and others may write, while 0200 alone is writable.
// Attributes of host 10 are not interpreted: its mode is 0, hence read-only even with 0644 stored.
// The symlink entry is written as a plain file holding its content.
TEST_F(Unzip, EntryModeDecidesReadOnly) {
  struct Case {
    const char* name;
    uint16_t madeBy;
    uint32_t attrs;
    bool readOnly;
  };
  const std::vector<Case> cases = {
      {"dos-plain", test::kMadeByDos, test::kDosArchive, false},
      {"dos-readonly", test::kMadeByDos, test::kDosReadOnly | test::kDosArchive, true},
      {"ntfs-readonly", test::kMadeByNtfs, test::kDosReadOnly, true},
      {"vfat-readonly", test::kMadeByVfat, test::kDosReadOnly, true},
      {"ntfs-plain", test::kMadeByNtfs, 0, false},
      {"unix-0644", test::kMadeByUnix, test::unixAttrs(0100644), false},
      {"unix-0444", test::kMadeByUnix, test::unixAttrs(0100444), true},
      {"unix-0200-only", test::kMadeByUnix, test::unixAttrs(0100200), false},
      {"unix-0577", test::kMadeByUnix, test::unixAttrs(0100577), true},
      {"unix-mode-0", test::kMadeByUnix, 0, true},
      {"osx-0444", test::kMadeByOsx, test::unixAttrs(0100444), true},
      {"unix-symlink-0777", test::kMadeByUnix, test::unixAttrs(0120777), false},
      {"host-10", test::kMadeByTandem, test::unixAttrs(0100644), true},
      {"host-10-dos-attrs", test::kMadeByTandem, test::kDosArchive, true},
  };
  std::vector<EntryToWrite> entries;
  for (const auto& c : cases) {
    entries.push_back({.name = c.name, .content = std::string("content of ") + c.name, .versionMadeBy = c.madeBy,
                       .externalAttrs = c.attrs});
  }
  Status st = extract(entries);
  ASSERT_TRUE(st) << st.error().text();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Read-only files must still have their content, so the attribute may not get in the way of
    // writing it.
    EXPECT_EQ(test::readFile(outFile(c.name)), std::string("content of ") + c.name);
    EXPECT_EQ(test::isReadOnly(outFile(c.name)), c.readOnly);
  }
}

// Checks the mapping itself, without a file system. DOS-like hosts start from 0666 for files and
// 0777 for folders and lose the write bits when bit 0x01 is set: 0x21 gives 0444, 0x11 gives 0555.
// Unix and OS X take type and permissions from the stored mode.
TEST(EntryMode, FromHostAttributesAndName) {
  namespace m = platform::mode;
  struct Case {
    const char* name;
    ZipEntry entry;
    uint32_t expected;
  };
  // The default name has no trailing slash, so the mode then comes from host and attributes alone.
  auto e = [](uint16_t madeBy, uint32_t attrs, std::string name = "f") {
    ZipEntry z;
    z.versionMadeBy = madeBy;
    z.externalAttrs = attrs;
    z.name = std::move(name);
    return z;
  };
  // A name ending in '/' adds m::Dir whatever the attributes say: the host 10 entry "d/" becomes a
  // bare m::Dir, and a Unix regular file with 0644 becomes m::Dir | 0644. Without the slash, host
  // 10 gives 0 even with the DOS folder bit 0x10 set. In 0107755 the digit 7 before 755 holds
  // setuid, setgid and sticky together.
  const std::vector<Case> cases = {
      {"dos file", e(test::kMadeByDos, 0x20), 0666},
      {"dos read-only", e(test::kMadeByDos, 0x21), 0444},
      {"dos folder", e(test::kMadeByDos, 0x10), m::Dir | 0777},
      {"dos read-only folder", e(test::kMadeByDos, 0x11), m::Dir | 0555},
      {"dos attrs only in the low byte", e(test::kMadeByNtfs, 0xFFFFFF00), 0666},
      {"unix file", e(test::kMadeByUnix, test::unixAttrs(0100640)), 0640},
      {"unix folder", e(test::kMadeByUnix, test::unixAttrs(040755)), m::Dir | 0755},
      {"unix symlink", e(test::kMadeByUnix, test::unixAttrs(0120777)), m::Symlink | 0777},
      {"unix fifo", e(test::kMadeByUnix, test::unixAttrs(010644)), m::NamedPipe | 0644},
      {"unix char device", e(test::kMadeByUnix, test::unixAttrs(020600)), m::Device | m::CharDevice | 0600},
      {"unix block device", e(test::kMadeByUnix, test::unixAttrs(060600)), m::Device | 0600},
      {"unix socket", e(test::kMadeByUnix, test::unixAttrs(0140700)), m::Socket | 0700},
      {"unix setuid setgid sticky", e(test::kMadeByUnix, test::unixAttrs(0107755)),
       m::Setuid | m::Setgid | m::Sticky | 0755},
      {"osx file", e(test::kMadeByOsx, test::unixAttrs(0100444)), 0444},
      {"host 10", e(test::kMadeByTandem, test::unixAttrs(0100644) | 0x10), 0},
      {"host 10 name with slash", e(test::kMadeByTandem, 0, "d/"), m::Dir},
      {"unix file named like a folder", e(test::kMadeByUnix, test::unixAttrs(0100644), "d/"), m::Dir | 0644},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(entryMode(c.entry), c.expected);
  }
}

// An entry is a folder by its trailing slash or by its attributes, and either is enough. The
// attributes count only for hosts whose layout is interpreted, so the host 10 entry with the DOS
// folder bit becomes an empty file.
TEST_F(Unzip, DirectoryEntries) {
  Status st = extract({
      {.name = "slash/", .content = "", .method = 0},
      {.name = "dos-dir", .content = "", .method = 0, .versionMadeBy = test::kMadeByDos,
       .externalAttrs = test::kDosDirectory},
      {.name = "unix-dir", .content = "", .method = 0, .externalAttrs = test::unixAttrs(040755)},
      {.name = "host10-no-slash", .content = "", .method = 0, .versionMadeBy = test::kMadeByTandem,
       .externalAttrs = test::kDosDirectory},
      {.name = "dos-ro-dir/", .content = "", .method = 0, .versionMadeBy = test::kMadeByDos,
       .externalAttrs = test::kDosDirectory | test::kDosReadOnly},
      {.name = "dos-ro-dir/inside.txt", .content = "inside"},
      {.name = "only/dirs/nested/", .content = "", .method = 0},
  });
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_TRUE(isDir(outFile("slash")));
  EXPECT_TRUE(isDir(outFile("dos-dir")));
  EXPECT_TRUE(isDir(outFile("unix-dir")));
  EXPECT_TRUE(isDir(outFile("only/dirs/nested")));
  // Not a folder by its attributes: a file of that name, from its (empty) content.
  ASSERT_TRUE(test::exists(outFile("host10-no-slash")));
  EXPECT_FALSE(isDir(outFile("host10-no-slash")));
  EXPECT_EQ(test::readFile(outFile("host10-no-slash")), "");
  // Folders are created with 0777 whatever the entry says.
  EXPECT_EQ(test::readFile(outFile("dos-ro-dir/inside.txt")), "inside");
}

// An entry without content must still leave a file, with its read-only state applied, whether
// stored or compressed.
TEST_F(Unzip, ZeroLengthEntriesAndEmptyArchives) {
  Status st = extract({
      {.name = "stored-empty", .content = "", .method = 0},
      {.name = "deflate-empty", .content = ""},
      {.name = "readonly-empty", .content = "", .externalAttrs = test::unixAttrs(0100444)},
  });
  ASSERT_TRUE(st) << st.error().text();
  for (const char* name : {"stored-empty", "deflate-empty", "readonly-empty"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(test::exists(outFile(name)));
    EXPECT_EQ(test::readFile(outFile(name)), "");
  }
  EXPECT_FALSE(test::isReadOnly(outFile("deflate-empty")));
  EXPECT_TRUE(test::isReadOnly(outFile("readonly-empty")));

  test::TempDir other;
  test::writeFile(other.join("empty.zip"), makeZip({}).bytes);
  // An archive without entries is a success, and the output folder is not made for it. Callers
  // can't take success to mean that the folder exists.
  ASSERT_TRUE(unzip(fs(), other.join("empty.zip"), other.join("out")));
  EXPECT_FALSE(test::exists(other.join("out")));
  EXPECT_EQ(namesIn(other.path()), std::vector<std::string>{"empty.zip"});
}

// The second content is shorter on purpose. Were the file not truncated on opening, "second"
// written over "first, longer" would leave "second longer".
TEST_F(Unzip, DuplicateNamesLaterEntryWins) {
  ASSERT_TRUE(extract({{.name = "same.txt", .content = "first, longer"}, {.name = "same.txt", .content = "second"}}));
  EXPECT_EQ(test::readFile(outFile("same.txt")), "second");
}

// The read-only attribute is already in force when the second entry of that name is opened, so the
// later entry does not win here as it does for a writable file.
TEST_F(Unzip, DuplicateOfReadOnlyFileFailsToOpen) {
  Status st = extract({{.name = "same.txt", .content = "first", .externalAttrs = test::unixAttrs(0100444)},
                       {.name = "same.txt", .content = "second"}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text().rfind("open ", 0), 0u) << st.error().text();
  EXPECT_EQ(test::readFile(outFile("same.txt")), "first");
}

TEST_F(Unzip, FoldersAndFilesInTheWayOfEachOther) {
  {
    SCOPED_TRACE("file entry onto a folder made by an earlier entry");
    Status st = extract({{.name = "d/", .content = "", .method = 0}, {.name = "d", .content = "x"}});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text().rfind("open ", 0), 0u) << st.error().text();
  }
  {
    // The entry "f/" meets an existing file and is skipped without an error, which g.txt behind it
    // proves. Only f/below.txt, which needs f as a parent folder, ends the extraction.
    SCOPED_TRACE("folder entry onto a file is passed over, a file below it fails");
    test::TempDir t;
    test::writeFile(t.join("p.zip"), makeZip({{.name = "f", .content = "file"},
                                              {.name = "f/", .content = "", .method = 0},
                                              {.name = "g.txt", .content = "after"},
                                              {.name = "f/below.txt", .content = "x"}})
                                         .bytes);
    Status st = unzip(fs(), t.join("p.zip"), t.join("out"));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text().rfind("mkdir ", 0), 0u) << st.error().text();
    EXPECT_EQ(test::readFile(t.join("out/f")), "file");
    EXPECT_EQ(test::readFile(t.join("out/g.txt")), "after");
  }
}

// Each invalid byte becomes one U+FFFD, the bytes EF BF BD. 0xE9 would open a three-byte sequence,
// but '-' can't continue it, so it is replaced alone; 0xFF and 0xFE get one each, not one for the
// pair.
TEST_F(Unzip, NamesThatAreNotUtf8GetReplacementCharacters) {
  ASSERT_TRUE(extract({{.name = "caf\xe9-\xff\xfe.txt", .content = "latin-1 name"}}));
  EXPECT_EQ(test::readFile(outFile("caf\xEF\xBF\xBD-\xEF\xBF\xBD\xEF\xBF\xBD.txt")), "latin-1 name");
  EXPECT_EQ(namesIn(out()), std::vector<std::string>{"caf\xEF\xBF\xBD-\xEF\xBF\xBD\xEF\xBF\xBD.txt"});
}

TEST_F(Unzip, UnsafeNamesAreRefusedBeforeAnythingIsCreated) {
  struct Case {
    const char* name;
    std::string entry;
    // The name as the error text shows it: in double quotes, with each backslash doubled.
    std::string quoted;
  };
  // The names are judged as written, not by where a lenient join would put them. In x\y/../../z a
  // join that splits only at '/' sees x\y as one segment: the first ".." cancels it and the second
  // leaves the output folder. The last two names stay inside the folder and are refused all the
  // same, one of them in capitalised spelling.
  const std::vector<Case> cases = {
      {"parent", "../x", R"("../x")"},
      {"parent with backslash", "..\\x", R"("..\\x")"},
      {"rooted slash", "/x", R"("/x")"},
      {"rooted backslash", "\\x", R"("\\x")"},
      {"drive letter", "C:x", R"("C:x")"},
      {"drive letter rooted", "c:/x", R"("c:/x")"},
      {"backslash segment cancelled by the join", "x\\y/../../z", R"("x\\y/../../z")"},
      {"parent of a subfolder", "sub/../../x", R"("sub/../../x")"},
      {"parent folder itself", "..", R"("..")"},
      {"parent as a folder entry", "../", R"("../")"},
      {"null device", "x/NUL", R"("x/NUL")"},
      {"device with an extension", "aux.txt", R"("aux.txt")"},
      {"serial port", "COM1", R"("COM1")"},
      {"alternate data stream", "ab:stream", R"("ab:stream")"},
      {"the live log", "update/update.log", R"("update/update.log")"},
      {"the rollback source", "Update/Backup/harlowin.exe", R"("Update/Backup/harlowin.exe")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir t;
    const std::string dest = t.join("out");
    test::writeFile(t.join("p.zip"), makeZip({{.name = "before.txt", .content = "before"},
                                              {.name = c.entry, .content = "evil"},
                                              {.name = "after.txt", .content = "after"}})
                                         .bytes);
    Status st = unzip(fs(), t.join("p.zip"), dest);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "zip: unsafe entry name " + c.quoted);
    EXPECT_EQ(test::readFile(t.join("out/before.txt")), "before");
    // The entry before the refused one is already extracted, so the name is refused at its turn
    // and earlier files stay. Neither the refused entry nor the one after it leaves anything.
    EXPECT_EQ(namesIn(dest), std::vector<std::string>{"before.txt"});
    // Looks one level up, where "../x" would have landed beside the output folder.
    EXPECT_EQ(namesIn(t.path()), (std::vector<std::string>{"out", "p.zip"}));
  }
}

// A package whose entries overlap is refused before its first entry is extracted, even when
// the entries before the overlapping ones are sound: nothing at all is written.
TEST_F(Unzip, OverlappingEntriesWriteNothing) {
  const std::string zeros(64 * 1024, '\0');
  const EntryToWrite sound = {.name = "first/sound.txt", .content = "fine"};
  const EntryToWrite stream = {.name = "bomb-0", .content = zeros};
  EntryToWrite overNext = {.name = "c.txt", .content = "cee", .method = 0};
  // The sum is 46 bytes: 3 of "cee", 30 of the fixed header part, 9 of the name and 4 of "afte".
  // The claimed data ends where the next entry ends, still inside the archive, so only a
  // comparison between entries can find it.
  overNext.compressedSize = 3 + 30 + 9 + 4;  // through the next local header ("after.txt") and its data
  struct Case {
    const char* name;
    std::vector<EntryToWrite> entries;
    test::ZipOptions options;
  };
  // The position matters: sharesHeaderOf = 2 below is the index of stream in this list. An entry
  // inserted before it would make the records share another header.
  std::vector<EntryToWrite> bomb = {sound, {.name = "dir/", .content = "", .method = 0}, stream};
  for (int i = 1; i <= 20; ++i) {
    bomb.push_back({.name = "bomb-" + std::to_string(i), .content = zeros, .sharesHeaderOf = 2});
  }
  // The second order puts record 3, bomb-1, first and so ahead of bomb-0, whose header it shares.
  // Detection must therefore not rely on the records following the order of the data.
  const std::vector<Case> cases = {
      {"records naming one stream", bomb, {}},
      {"records naming one stream, out of order", bomb, {.directoryOrder = {3, 0, 1, 2, 4}}},
      {"data over the next entry", {sound, overNext, {.name = "after.txt", .content = "afte", .method = 0}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir t;
    test::writeFile(t.join("p.zip"), makeZip(c.entries, c.options).bytes);
    Status st = unzip(fs(), t.join("p.zip"), t.join("out"));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "zip: not a valid zip file");
    // Not even the output folder exists, unlike after a refused name, where earlier entries
    // remain.
    EXPECT_EQ(namesIn(t.path()), std::vector<std::string>{"p.zip"});
  }
}

TEST_F(Unzip, ArchiveFailuresEndTheExtractionWithTheirTexts) {
  std::string big;
  // The content is well above 64 KiB, and the numbered rows make a gap or a repeat show up.
  for (int i = 0; big.size() < 70 * 1024; ++i) big += "row " + std::to_string(i) + "\n";
  {
    SCOPED_TRACE("checksum: found after the whole content was written");
    Status st = extract({{.name = "ok.txt", .content = "fine"}, {.name = "bad.txt", .content = big, .flipCrc = true}});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "zip: checksum error");
    EXPECT_EQ(test::readFile(outFile("ok.txt")), "fine");
    // The checksum is known only at the end, so the bad file is complete on the disk and is not
    // removed. Callers must go by the status, not by the presence of files.
    EXPECT_TRUE(test::readFile(outFile("bad.txt")) == big);
  }
  {
    SCOPED_TRACE("checksum in the data descriptor");
    test::TempDir t;
    test::writeFile(t.join("p.zip"),
                    makeZip({{.name = "d.txt", .content = big, .descriptor = Descriptor::WithoutSignature,
                              .flipDescriptorCrc = true}})
                        .bytes);
    Status st = unzip(fs(), t.join("p.zip"), t.join("out"));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "zip: checksum error");
  }
  {
    // The output file is opened before the method is looked at, which is why an empty m.bin
    // remains.
    SCOPED_TRACE("method 99 leaves an empty file");
    test::TempDir t;
    test::writeFile(t.join("p.zip"), makeZip({{.name = "m.bin", .content = "payload", .method = 99},
                                              {.name = "after.txt", .content = "after"}})
                                         .bytes);
    Status st = unzip(fs(), t.join("p.zip"), t.join("out"));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "zip: unsupported compression algorithm");
    ASSERT_TRUE(test::exists(t.join("out/m.bin")));
    EXPECT_EQ(test::readFile(t.join("out/m.bin")), "");
    EXPECT_FALSE(test::exists(t.join("out/after.txt")));
  }
  {
    SCOPED_TRACE("corrupt Deflate data");
    test::TempDir t;
    // The low three bits of 0x07 are all set: a final block of the reserved type 3, so decoding
    // fails within the first byte. The 'g' matters too, as a hex digit there would be taken into
    // the escape.
    test::writeFile(t.join("p.zip"), makeZip({{.name = "c.bin", .content = "abc", .data = "\x07garbage"}}).bytes);
    Status st = unzip(fs(), t.join("p.zip"), t.join("out"));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "flate: corrupt input before offset 1");
  }
  {
    SCOPED_TRACE("comment length past the end");
    test::TempDir t;
    // The end record claims 5 comment bytes while "note" has 4, one past the end of the archive.
    // The directory can't be accepted, so nothing is created.
    auto zip = makeZip({{.name = "a.txt", .content = "a"}}, {.comment = "note", .commentLength = 5});
    test::writeFile(t.join("p.zip"), zip.bytes);
    Status st = unzip(fs(), t.join("p.zip"), t.join("out"));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "zip: invalid comment length");
    EXPECT_FALSE(test::exists(t.join("out")));
  }
  {
    SCOPED_TRACE("truncated archive");
    test::TempDir t;
    auto zip = makeZip({{.name = "a.txt", .content = big}});
    // Cuts 10 bytes into the central directory, which also removes the end record that a reader
    // looks for first.
    test::writeFile(t.join("p.zip"), zip.bytes.substr(0, zip.centralDirectory + 10));
    Status st = unzip(fs(), t.join("p.zip"), t.join("out"));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "zip: not a valid zip file");
    EXPECT_FALSE(test::exists(t.join("out")));
  }
  {
    SCOPED_TRACE("entry content ends early");
    test::TempDir t;
    // Only the Deflate stream is cut, at 500 bytes; the directory around it is sound. The failure
    // therefore comes while a.txt is being written, and the file stays behind.
    auto zip = makeZip({{.name = "a.txt", .content = big, .data = test::deflateRaw(big).substr(0, 500)}});
    test::writeFile(t.join("p.zip"), zip.bytes);
    Status st = unzip(fs(), t.join("p.zip"), t.join("out"));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "unexpected EOF");
    EXPECT_TRUE(test::exists(t.join("out/a.txt")));
  }
}

// Every file below `dir` with its content, by path relative to `dir`; folders end in '/'.
std::map<std::string, std::string> treeOf(const std::string& dir, const std::string& rel = "") {
  std::map<std::string, std::string> tree;
  // An unreadable folder yields no entries and looks like an empty one. Its own key is still
  // there, because the caller adds it before descending.
  auto entries = fs().readDir(rel.empty() ? dir : dir + "/" + rel);
  if (!entries) return tree;
  for (const auto& e : *entries) {
    const std::string path = rel.empty() ? e.name : rel + "/" + e.name;
    if (e.isDir) {
      tree[path + "/"] = "";
      // The recursive call already returns paths relative to dir, not to the subfolder, so they
      // can be merged without a prefix.
      tree.merge(treeOf(dir, path));
    } else {
      tree[path] = test::readFile(dir + "/" + path);
    }
  }
  return tree;
}

// Two workers end as one would: the same files with the same content when the extraction
// succeeds (a later entry of the same name wins, also when both are large and would overlap),
// and the failure of the earliest failing entry when it fails.
TEST_F(Unzip, TwoWorkersEndAsOneWorker) {
  const std::string large(3 * 1024 * 1024 + 7, 'a');  // inflated on a thread of its own
  std::string mixed;
  for (int i = 0; mixed.size() < 2 * 1024 * 1024; ++i) mixed += "line " + std::to_string(i * 7919 % 10007) + "\n";
  std::vector<EntryToWrite> many;
  // Spreads 60 files over 4 folders, so both workers need the same parents. Every tenth file gets
  // the 2 MiB text; the others have from 137 bytes (i = 1) to 2283 (i = 59).
  for (int i = 0; i < 60; ++i) {
    const std::string name = "dir" + std::to_string(i % 4) + "/f" + std::to_string(i) + ".txt";
    many.push_back({.name = name, .content = i % 10 == 0 ? mixed : std::string(100 + i * 37, char('a' + i % 26))});
  }
  many.push_back({.name = "big.bin", .content = large});
  many.push_back({.name = "stored.bin", .content = mixed, .method = 0});
  struct Case {
    const char* what;
    std::vector<EntryToWrite> entries;
  };
  // The orders are chosen so that the later entry could finish first: a large content comes before
  // a short one of the same name, and a checksum error, known only after 2 MiB, before method 99,
  // which fails at once. Names differing in letter case are one file on some file systems and two
  // on others; comparing with the one-worker run fits both. The bytes C3 84 and C3 A4 are the
  // capital and small a with diaeresis.
  const std::vector<Case> cases = {
      {"many files in a few folders, large ones among them", many},
      {"the same name twice, both large", {{.name = "same.bin", .content = large}, {.name = "same.bin", .content = mixed}}},
      {"the same name in other letter case",
       {{.name = "Same.txt", .content = mixed}, {.name = "other.txt", .content = "x"}, {.name = "same.txt", .content = "second"}}},
      {"the same name in other letters beyond ASCII",
       {{.name = "\xC3\x84.txt", .content = mixed}, {.name = "\xC3\xA4.txt", .content = "second"}}},
      {"a file, then a file below a folder of its name",
       {{.name = "f", .content = mixed}, {.name = "g.txt", .content = "after"}, {.name = "f/below.txt", .content = "x"}}},
      {"a checksum error before an unsupported method",
       {{.name = "ok.txt", .content = "fine"},
        {.name = "bad.txt", .content = mixed, .flipCrc = true},
        {.name = "m.bin", .content = "payload", .method = 99},
        {.name = "late.txt", .content = mixed}}},
      {"an unsupported method before a checksum error",
       {{.name = "m.bin", .content = "payload", .method = 99},
        {.name = "bad.txt", .content = mixed, .flipCrc = true},
        {.name = "late.txt", .content = mixed}}},
      {"corrupt Deflate data after a large entry",
       {{.name = "big.bin", .content = large}, {.name = "c.bin", .content = "abc", .data = "\x07garbage"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::writeFile(zipPath(), makeZip(c.entries).bytes);
    initNewDir(fs(), out());
    // The reference for this case. It is taken on the same file system, so the rounds below need
    // no expectations of their own for its naming rules.
    const Status one = unzip(fs(), zipPath(), out(), ExtractFlush::None, 1);
    const auto oneTree = treeOf(out());
    // Several rounds: two entries that overlap in time do so only now and then.
    for (int round = 0; round < 5; ++round) {
      initNewDir(fs(), out());
      const Status two = unzip(fs(), zipPath(), out(), ExtractFlush::None, 2);
      ASSERT_EQ(two.isOk(), one.isOk()) << (two ? "" : two.error().text());
      // After a failure only the error texts are compared. Which files were left behind is not
      // part of the promise tested here.
      if (one) {
        EXPECT_TRUE(treeOf(out()) == oneTree) << "round " << round;
      } else {
        EXPECT_EQ(two.error().text(), one.error().text()) << "round " << round;
      }
    }
  }
}

// An output folder that already exists is accepted, and the old, longer file is cut to the new
// content rather than overwritten in part.
TEST_F(Unzip, ExistingFilesAreReplaced) {
  test::makeDir(out());
  test::writeFile(outFile("old.txt"), "an older and longer content");
  ASSERT_TRUE(extract({{.name = "old.txt", .content = "new"}}));
  EXPECT_EQ(test::readFile(outFile("old.txt")), "new");
}

}  // namespace
}  // namespace ht::updater
