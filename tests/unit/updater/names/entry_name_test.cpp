/*
 * Checks which names an archive entry may have, through tables of names and verdicts.
 * isSafeEntryName gets the destination folder, the entry's name and the path the two make
 * together, and the tests take in turn the shape of the path, Windows device names and the
 * updater's working folder. The last test adds isSafePackageEntryName, which is stricter: it also
 * refuses records that isSafeEntryName lets through. Names are judged as Windows would see them,
 * so letter case, backslashes and trailing dots or spaces count in the rows.
 */
#include "entry_name.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/paths.h"

namespace ht::updater {
namespace {

TEST(EntryNameSafety, OnTheBuiltTarget) {
  struct Case {
    const char* name;
    // The path is written out by hand, with its dot segments resolved at slashes only:
    // "a/./b/../c" under "/d/out" is "/d/out/a/c", while "..\x" stays as it is and must still be
    // refused.
    std::string dest, entry, filePath;
    bool safe;
  };
  // "/d/outside" starts with the same letters as "/d/out", so a comparison of prefixes that
  // forgets the slash would accept it. Segments made only of dots and spaces are refused, apart
  // from plain "." and ".." that stay inside, but "a." passes. In "\x0frelease" the escape ends
  // before the 'r', which is no hex digit, so it is the single byte 0x0f. Staged names need "~ht",
  // 16 hex digits and ".new" or ".old", in any letter case; 15 digits or a 'g' make an ordinary
  // name.
  const std::vector<Case> cases = {
      {"plain", "C:\\Apps\\M/update/unzip", "a/b.txt", "C:\\Apps\\M/update/unzip/a/b.txt", true},
      {"dot segments inside", "/d/out", "a/./b/../c", "/d/out/a/c", true},
      {"the folder itself", "/d/out", "./", "/d/out", true},
      {"backslash parent", "C:\\Apps\\M/update/unzip", "..\\x", "C:\\Apps\\M/update/unzip/..\\x", false},
      {"sibling with a common prefix", "/d/out", "../outside", "/d/outside", false},
      {"relative folder", "out", "../x", "x", false},
      {"relative folder, dot", ".", "../x", "../x", false},
      {"relative folder, dot, inside", ".", "x", "x", true},
      {"relative parent folder", "../out", "a", "../out/a", true},
      {"leading separator", "/d/out", "/x", "/d/out/x", false},
      {"drive", "/d/out", "Z:x", "/d/out/Z:x", false},
      {"stream of a file", "/d/out", "ab:stream", "/d/out/ab:stream", false},
      {"digit and colon", "/d/out", "1:x", "/d/out/1:x", false},
      {"stream of a folder", "/d/out", "a::$DATA/b", "/d/out/a::$DATA/b", false},
      {"trailing dot kept as a name", "/d/out", "a.", "/d/out/a.", true},
      {"trailing space kept as a name", "/d/out", "d/b ", "/d/out/d/b ", true},
      {"three dots", "/d/out", "a/.../b", "/d/out/a/.../b", false},
      {"dot and space", "/d/out", ". /b", "/d/out/. /b", false},
      {"space alone", "/d/out", " ", "/d/out/ ", false},
      {"dots and a name", "/d/out", "...x", "/d/out/...x", true},
      {"a control character", "/d/out", "update\x0frelease.manifest", "/d/out/update\x0frelease.manifest", false},
      {"a tab in a folder's name", "/d/out", "a\tb/c.txt", "/d/out/a\tb/c.txt", false},
      {"a question mark", "/d/out", "what?.txt", "/d/out/what?.txt", false},
      {"a star", "/d/out", "lib/*.dll", "/d/out/lib/*.dll", false},
      {"angle brackets", "/d/out", "<a>.txt", "/d/out/<a>.txt", false},
      {"a double quote", "/d/out", "say \"hi\".txt", "/d/out/say \"hi\".txt", false},
      {"a pipe", "/d/out", "a|b.txt", "/d/out/a|b.txt", false},
      {"other punctuation", "/d/out", "a#b;c[d]{e}~f'g!h@i$j%k^l&m(n)o+p=q,r.txt",
       "/d/out/a#b;c[d]{e}~f'g!h@i$j%k^l&m(n)o+p=q,r.txt", true},
      {"a staged file's name", "/d/out", "a/lib.dll~ht0123456789abcdef.new", "/d/out/a/lib.dll~ht0123456789abcdef.new",
       false},
      {"a kept file's name, in capitals, dotted", "/d/out", "lib.dll~HT0123456789ABCDEF.OLD.",
       "/d/out/lib.dll~HT0123456789ABCDEF.OLD.", false},
      {"a staged name as a folder", "/d/out", "~ht0123456789abcdef.new/x", "/d/out/~ht0123456789abcdef.new/x", false},
      {"a token too short", "/d/out", "lib.dll~ht0123456789abcde.new", "/d/out/lib.dll~ht0123456789abcde.new", true},
      {"a token that is not hex", "/d/out", "lib.dll~ht0123456789abcdeg.new", "/d/out/lib.dll~ht0123456789abcdeg.new",
       true},
      {"another ending", "/d/out", "lib.dll~ht0123456789abcdef.bak", "/d/out/lib.dll~ht0123456789abcdef.bak", true},
      {"the names of the versions before", "/d/out", "lib.dll.ht-new", "/d/out/lib.dll.ht-new", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isSafeEntryName(c.dest, c.entry, c.filePath), c.safe);
  }
}

// What counts is the part of a segment before its first dot, less trailing spaces: "com1.tar.gz"
// and "Nul .txt" are devices, "a.nul" and " NUL" are not. COM and LPT need exactly one digit, so
// "COM0" is a device while "COM10" and "LPT" are not. The superscripts one, two and three, written
// as UTF-8 bytes C2 B9, C2 B2 and C2 B3, count as digits too; C2 B4 is another character and does
// not.
TEST(EntryNameSafety, DeviceNamesAreRefusedInEverySegment) {
  struct Case {
    std::string entry;
    // The opposite of the verdict under test, hence the negation in the check.
    bool device;
  };
  const std::vector<Case> cases = {
      {"NUL", true},         {"nul", true},           {"x/NUL", true},       {"x\\nul\\y", true},
      {"aux.txt", true},     {"com1.tar.gz", true},   {"Nul .txt", true},    {"CON", true},
      {"prn.", true},        {"PRN  ", true},         {"COM0", true},        {"lpt9.log", true},
      {"COM\xC2\xB9", true}, {"lpt\xC2\xB2.x", true}, {"Com\xC2\xB3", true}, {"CONIN$", true},
      {"conout$.txt", true}, {"CONIN$/x", true},      {"null", false},       {"auxiliary.txt", false},
      {"COM10", false},      {"LPT", false},          {"a.nul", false},      {"my-con", false},
      {" NUL", false},       {"COM\xC2\xB4", false},  {"CONOUT", false},     {"x/com", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    // Plain joining is enough, as no entry here has a "." or ".." segment to resolve.
    EXPECT_EQ(isSafeEntryName("/d/out", c.entry, "/d/out/" + c.entry), !c.device);
  }
}

// Only names directly under a leading "update" folder are reserved, each compared as a whole
// segment: "update/backups/a" and "sub/update/backup/a" pass, and so does "update/" itself. Dot
// segments are resolved first, so "x/../update/backup/a" counts as "update/backup/a" and is
// refused.
TEST(EntryNameSafety, TheWorkingFolderIsOutOfReach) {
  struct Case {
    std::string entry;
    bool safe;
  };
  const std::vector<Case> cases = {
      {"update/update.log", false},
      {"Update/UPDATE.LOG", false},
      {"update./update.log ", false},
      {"update/backup/harlowin.exe", false},
      {"update/Backup/", false},
      {"update/backup", false},
      {"UPDATE/unzip/x/y.txt", false},
      {"update\\unzip\\x", false},
      {"x/../update/backup/a", false},
      {"update/unzip. /a", false},
      {"update/install.journal", false},
      {"Update/Install.Journal. ", false},
      {"update/install.journal.tmp", false},
      {"update/install.staged", false},
      {"Update/Install.Staged. ", false},
      {"update/install.staged.old", true},
      {"update/package.copy", false},
      {"UPDATE/Package.Copy. .", false},
      {"update/package.copy/x", false},
      {"update/package.copy.old", true},
      {"update/held/1.harlowin.exe", false},
      {"update/retired/1/backup/harlowin.exe", false},
      {"Update/Retired. /", false},
      {"update/retired2/a", true},
      {"update/install.journal.bak", true},
      {"update/notes.txt", true},
      {"update/", true},
      {"update/update.log.old", true},
      {"update/backups/a", true},
      {"sub/update/backup/a", true},
      {"update.log", true},
      {"backup/a", true},
  };
  // The destination ends in update/unzip itself, yet the rule looks at the entry's own path:
  // "backup/a" is accepted here.
  const std::string dest = "C:\\Apps\\M/update/unzip";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    EXPECT_EQ(isSafeEntryName(dest, c.entry, slashJoin({dest, c.entry})), c.safe);
  }
}

// The records only the updater writes are no package's to give; the journal, which installs them,
// still may name them.
TEST(EntryNameSafety, APackageMayNotGiveTheUpdatersRecords) {
  struct Case {
    std::string entry;
    bool fromPackage;
  };
  // Only the record itself is reserved, not a path below it: "update/installed.files/a" passes,
  // unlike "update/package.copy/x" in the test before.
  const std::vector<Case> cases = {
      {"update/installed.release", false},
      {"Update/INSTALLED.RELEASE. ", false},
      {"update\\installed.release", false},
      {"update/installed.files", false},
      {"UPDATE./Installed.Files .", false},
      {"update\\installed.files", false},
      {"x/../update/installed.files", false},
      {"update/installed.files.old", true},
      {"update/installed.files/a", true},
      {"sub/update/installed.files", true},
      {"installed.files", true},
      {"update/release.manifest", true},
  };
  const std::string dest = "C:\\Apps\\M/update/unzip";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    const std::string target = slashJoin({dest, c.entry});
    // Holds for every row, so a refusal on the next line can only come from the rule for packages.
    EXPECT_TRUE(isSafeEntryName(dest, c.entry, target));
    EXPECT_EQ(isSafePackageEntryName(dest, c.entry, target), c.fromPackage);
  }
}

}  // namespace
}  // namespace ht::updater
