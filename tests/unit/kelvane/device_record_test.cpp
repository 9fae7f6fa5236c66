/*
 * Checks how a device id is found, first in the bytes of a record, then through the device.ini of
 * an installation folder. The first test feeds deviceIdFromRecord raw bytes and needs no file
 * system. The others go through lookupDeviceId with a ReadOnlyMemoryFs, whose files map holds the
 * content by full path and whose opened list tells which paths were tried. Failure has no separate
 * answer: whatever goes wrong gives the empty text, so the tests look at opened to tell a refused
 * folder from a file that was of no use.
 */
#include "device_record.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "read_only_memory_fs.h"

namespace ht::kelvane {
namespace {

using test::ReadOnlyMemoryFs;

// Puts the byte-order mark FF FE first and then writes each unit with its low byte first, so 设,
// U+8BBE, becomes BE 8B. A character above U+FFFF is already two units in a u"" literal and needs
// no special step here.
std::string utf16le(std::u16string_view units) {
  std::string out = "\xFF\xFE";
  for (char16_t u : units) {
    out += static_cast<char>(u & 0xFF);
    out += static_cast<char>(u >> 8);
  }
  return out;
}

// The section name and the key are matched whole: RT410X and DeviceIdX do not count. The value
// keeps its inner spaces and any further '=', and loses only the blanks around it, so "=  DEV 1  "
// gives "DEV 1". An empty expected text covers both a missing key and an empty value.
TEST(DeviceIdFromRecord, ReadsTheProductsSectionAndKey) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string expected;
  } cases[] = {
      {"plain", "[RT410]\nDeviceId=DEV-1\n", "DEV-1"},
      {"CRLF lines, no final line break", "[RT410]\r\nDeviceId=DEV-1", "DEV-1"},
      {"names compare case-insensitively after trimming", "  [ rt410 ]  \r\n\t deviceid\t =  DEV 1  \r\n", "DEV 1"},
      {"the product's own section", "[RT420]\nDeviceId=B\n[RT410]\nDeviceId=A\n[RT430]\nDeviceId=C\n", "A"},
      {"the first DeviceId counts", "[RT410]\nDeviceId=first\nDeviceId=second\n", "first"},
      {"other keys skipped", "[RT410]\nName=x\nDevice=y\nDeviceIdX=z\nDeviceId=w\n", "w"},
      {"'=' inside the value stays", "[RT410]\nDeviceId=a=b\n", "a=b"},
      {"';' and '#' comment lines", "[RT410]\n;DeviceId=x\n  # DeviceId=y\nDeviceId=z\n", "z"},
      {"comment that looks like a section", "[RT420]\n#[RT410]\nDeviceId=other\n", ""},
      {"a key before any section", "DeviceId=x\n[RT410]\n", ""},
      {"key only in another section", "[RT410X]\nDeviceId=x\n[RT410]\nName=y\n", ""},
      {"no such section", "[RT420]\nDeviceId=x\n", ""},
      {"empty value", "[RT410]\nDeviceId=   \n", ""},
      {"a section header without ']'", "[RT410\nDeviceId=x\n", ""},
      {"empty file", "", ""},
      {"UTF-8 with a byte-order mark", "\xEF\xBB\xBF[RT410]\nDeviceId=\xE8\xAE\xBE\xE5\xA4\x87\n", "设备"},
      {"UTF-8 byte-order mark before a comment", "\xEF\xBB\xBF;x\n[RT410]\nDeviceId=v\n", "v"},
      {"UTF-16LE with a byte-order mark", utf16le(u"; c\r\n[RT410]\r\nDeviceId = 设备-\U0001F600 \r\n"),
       "设备-\xF0\x9F\x98\x80"},
      {"UTF-16LE with an odd last byte", utf16le(u"[RT410]\nDeviceId=v\n") + "x", "v"},
      {"UTF-16LE without a byte-order mark is not a record", utf16le(u"[RT410]\nDeviceId=v\n").substr(2), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The code is passed as RT410 while one record spells it "[ rt410 ]", which is how the
    // case-insensitive match is exercised.
    EXPECT_EQ(deviceIdFromRecord(c.bytes, "RT410"), c.expected);
  }
}

// The folder may end in a separator or use '/', yet one normalized path is opened: both
// "C:\Program Files\RT410" and the same with a trailing backslash lead to a single backslash
// before device.ini.
TEST(LookupDeviceId, ReadsDeviceIniInTheInstallationFolder) {
  using platform::PathRules;
  struct Case {
    const char* folder;
    const char* path;
    PathRules rules;
  } cases[] = {
      {"C:\\Program Files\\RT410", "C:\\Program Files\\RT410\\device.ini", PathRules::Windows},
      {"C:\\Program Files\\RT410\\", "C:\\Program Files\\RT410\\device.ini", PathRules::Windows},
      {"C:/Apps/RT410", "C:\\Apps\\RT410\\device.ini", PathRules::Windows},
      {"\\\\server\\share\\RT410", "\\\\server\\share\\RT410\\device.ini", PathRules::Windows},
      {"//server/share/RT410", "\\\\server\\share\\RT410\\device.ini", PathRules::Windows},
      {"\\\\?\\C:\\Apps\\RT410", "\\\\?\\C:\\Apps\\RT410\\device.ini", PathRules::Windows},
      // The stand-in's absolute paths; it reads a backslash as '/'.
      {"/opt/RT410", "\\opt\\RT410\\device.ini", PathRules::Posix},
      {"\\opt\\RT410", "\\opt\\RT410\\device.ini", PathRules::Posix},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    ReadOnlyMemoryFs fs;
    fs.rules = c.rules;
    // The section differs from the folder's name on purpose: the record is chosen by the product
    // code passed in, here RTSky, even in a folder called RT410.
    fs.files[c.path] = "[RTSky]\nDeviceId=SKY-7\n";
    EXPECT_EQ(lookupDeviceId(fs, "RTSky", c.folder), "SKY-7");
    // Comparing the whole list proves that exactly one file was opened and that no other spelling
    // of the path was tried first.
    EXPECT_EQ(fs.opened, std::vector<std::string>{c.path});
  }
}

// Two kinds of failure share the empty answer. A folder that is not absolute under the given path
// rules is refused before any file is touched, since it would resolve against the current folder
// or drive. With an absolute folder the file is tried, and then found missing, unreadable or too
// large.
TEST(LookupDeviceId, AnswersTheEmptyTextWhenThereIsNoRecord) {
  using platform::PathRules;
  const std::string path = "C:\\Apps\\RT410\\device.ini";
  const std::string record = "[RT410]\nDeviceId=X\n";
  struct Case {
    const char* name;
    std::string folder;
    std::string bytes;  // the file at `path`, absent when empty
    bool unreadable;
    // Whether device.ini is tried at all: true for the three cases with an absolute folder, false
    // for the rest.
    bool opens;
    // The same folder can be absolute under one set of rules and relative under the other:
    // "C:\Apps\RT410" is opened with Windows rules and refused with Posix ones.
    PathRules rules = PathRules::Windows;
  } cases[] = {
      {"empty folder: nothing read from the current folder", "", record, false, false},
      {"relative folder: nothing read", "Apps\\RT410", record, false, false},
      {"drive-relative folder: nothing read", "C:Apps\\RT410", record, false, false},
      // The root of the current drive, whichever that is.
      {"rooted folder without a drive: nothing read", "\\Apps\\RT410", record, false, false},
      {"rooted folder with '/' without a drive: nothing read", "/Apps/RT410", record, false, false},
      {"missing file", "C:\\Apps\\RT410", "", false, true},
      {"unreadable file", "C:\\Apps\\RT410", record, true, true},
      {"file over 64 KiB", "C:\\Apps\\RT410", record + std::string(kMaxDeviceRecordSize, ';'), false, true},
      // To the stand-in, a drive is an ordinary first element of a relative path.
      {"stand-in: drive folder is relative", "C:\\Apps\\RT410", record, false, false, PathRules::Posix},
      {"stand-in: empty folder", "", record, false, false, PathRules::Posix},
      {"stand-in: relative folder", "Apps/RT410", record, false, false, PathRules::Posix},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReadOnlyMemoryFs fs;
    fs.rules = c.rules;
    // The record is placed at the absolute path even when the folder is a relative one, so the
    // file system is not simply empty in those cases.
    if (!c.bytes.empty()) fs.files[path] = c.bytes;
    if (c.unreadable) fs.unreadable.insert(path);
    EXPECT_EQ(lookupDeviceId(fs, "RT410", c.folder), "");
    EXPECT_EQ(fs.opened.size(), c.opens ? 1u : 0u);
  }
}

// The limit is inclusive. The record takes 19 bytes and 65517 line breaks fill it up to 65536. The
// oversized case above starts with the same valid record but has 19 bytes too many, and is refused
// for its size alone.
TEST(LookupDeviceId, ReadsAFileOfExactly64KiB) {
  std::string bytes = "[RT410]\nDeviceId=X\n";
  bytes += std::string(kMaxDeviceRecordSize - bytes.size(), '\n');
  ASSERT_EQ(bytes.size(), 64u * 1024u);
  ReadOnlyMemoryFs fs;
  fs.files["C:\\A\\device.ini"] = bytes;
  EXPECT_EQ(lookupDeviceId(fs, "RT410", "C:\\A"), "X");
}

}  // namespace
}  // namespace ht::kelvane
