// The registry layer against the machine's registry: Wine's real registry for the Windows
// build, the folder-backed stand-in (in a private XDG_CONFIG_HOME) for the native one. Every
// test works below its own key under HKEY_CURRENT_USER\Software and removes it afterwards.
#include "platform/registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "child_test_env.h"
#include "platform/clock.h"

namespace ht::platform {
namespace {

using ht::test::ScopedEnv;
using ht::test::TempFolder;

// The counter keeps names apart that are made within the same second of one run, since the clock
// part has a resolution of one second.
std::string uniqueKeyName() {
  static std::atomic<int> counter{0};
  return "HtRegistryTest-" + std::to_string(nowUnixSeconds()) + "-" + std::to_string(counter++);
}

// Each test gets a key name of its own, and the helpers go through path() so that whatever they
// may create is on the clean-up list. In the native build the destructor's body runs before
// config_ and store_ are destroyed, so the deletions still reach the private store.
class RegistryTest : public ::testing::Test {
 protected:
  RegistryTest()
#ifndef _WIN32
      : store_("ht-winreg"),
        config_("XDG_CONFIG_HOME", store_.str())
#endif
  {
    // Picks a name and creates nothing; the key appears with the first create().
    base = "Software\\" + uniqueKeyName();
  }

  // The order matters because deleteKey refuses a key that still has sub-keys. The number of
  // backslashes serves as the depth, so "base\A\B" goes before "base\A", and that before "base".
  ~RegistryTest() override {
    // Deepest keys first; a key that is already gone is no failure.
    std::sort(created_.begin(), created_.end(), [](const std::string& a, const std::string& b) {
      return std::count(a.begin(), a.end(), '\\') > std::count(b.begin(), b.end(), '\\');
    });
    for (const std::string& path : created_) (void)reg.deleteKey(Hive::CurrentUser, path);
  }

  // `sub` below the test's key, remembered (with the keys on the way) for the clean-up.
  std::string path(const std::string& sub = "") {
    // For "A\B" the list gets base, base\A and base\A\B, because createKey also makes the keys on
    // the way. The search starts at base.size(), the separator right after base, so "Software"
    // itself is not put on the list.
    std::string full = sub.empty() ? base : base + "\\" + sub;
    for (size_t sep = full.find('\\', base.size()); sep != std::string::npos; sep = full.find('\\', sep + 1)) {
      remember(full.substr(0, sep));
    }
    remember(full);
    return full;
  }

  // Returns null after recording the failure, so a test must assert the pointer before it uses the
  // key.
  std::unique_ptr<RegKey> create(const std::string& sub, uint32_t access = regaccess::AllAccess) {
    auto key = reg.createKey(Hive::CurrentUser, path(sub), access);
    EXPECT_TRUE(key.isOk()) << key.error().text();
    return key ? std::move(key.value()) : nullptr;
  }

  // The path is remembered even if the key does not exist; the clean-up ignores the failed
  // deletion.
  std::unique_ptr<RegKey> open(const std::string& sub, uint32_t access = regaccess::AllAccess) {
    auto key = reg.openKey(Hive::CurrentUser, path(sub), access);
    EXPECT_TRUE(key.isOk()) << key.error().text();
    return key ? std::move(key.value()) : nullptr;
  }

  // `data` is the raw value, terminators included. Nothing is added for string types.
  void set(RegKey& key, const std::string& name, uint32_t type, const std::string& data) {
    Status s = reg.setValue(key, name, type, data);
    EXPECT_TRUE(s.isOk()) << s.error().text();
  }

  // Drops the error, so tests that check why a query failed call the registry directly.
  std::optional<RegValue> query(RegKey& key, const std::string& name) {
    auto v = reg.queryValue(key, name);
    if (!v) return std::nullopt;
    return *v;
  }

  Registry& reg = realRegistry();
  std::string base;

 private:
  // Skips duplicates, as tests ask for the same path several times.
  void remember(const std::string& p) {
    if (std::find(created_.begin(), created_.end(), p) == created_.end()) created_.push_back(p);
  }

#ifndef _WIN32
  // Must stay above config_, which is built from this folder's path.
  TempFolder store_;
  ScopedEnv config_;
#endif
  std::vector<std::string> created_;
};

TEST_F(RegistryTest, ValuesKeepTheirTypeAndBytes) {
  std::string big(300 * 1024, '\0');
  // The i / 251 term shifts the pattern as it goes on. With i * 7 alone the bytes would repeat
  // after 256; with it, byte 0 is 0 and byte 256 is 1, so swapped or repeated blocks are noticed.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 251);
  // Lengths are given because the data holds NUL bytes. Strings are UTF-16LE, so "a\0" is one
  // letter without a terminator, and "ShortQword" has 4 bytes for an 8-byte type: neither may be
  // padded or completed.
  struct Case {
    const char* name;
    uint32_t type;
    std::string data;
  } cases[] = {
      {"Text", regtype::Sz, std::string("a\0b\0\0\0", 6)},
      {"NoNul", regtype::Sz, std::string("a\0", 2)},
      {"Expand", regtype::ExpandSz, std::string("%\0X\0%\0\0\0", 8)},
      {"Dword", regtype::Dword, std::string("\x01\x00\x00\x80", 4)},
      {"Qword", regtype::Qword, std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8)},
      {"ShortQword", regtype::Qword, std::string("\x01\x02\x03\x04", 4)},
      {"Empty", regtype::Binary, ""},
      {"Binary", regtype::Binary, std::string("\0\xFF\r\n\0", 5)},
      {"Big", regtype::Binary, big},
  };
  auto key = create("Values");
  ASSERT_TRUE(key);
  for (const Case& c : cases) set(*key, c.name, c.type, c.data);
  key->close();

  // Reads through a new handle, so the values must come from the store and not from anything the
  // first handle kept.
  auto reopened = open("Values");
  ASSERT_TRUE(reopened);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = query(*reopened, c.name);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->type, c.type);
    EXPECT_EQ(v->data.size(), c.data.size());
    // Compared inside EXPECT_TRUE so that a mismatch in the 300 KiB value does not print both
    // buffers.
    EXPECT_TRUE(v->data == c.data);
  }
}

TEST_F(RegistryTest, SetValueReplacesTheValue) {
  auto key = create("Replace");
  ASSERT_TRUE(key);
  set(*key, "V", regtype::Sz, std::string("old value\0", 10));
  set(*key, "V", regtype::Dword, std::string("\x2A\0\0\0", 4));
  // The second write is shorter, 4 bytes after 10, and of another type. Neither the old type nor a
  // tail of the old text may remain.
  auto v = query(*key, "V");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->type, regtype::Dword);
  EXPECT_EQ(v->data, std::string("\x2A\0\0\0", 4));
}

TEST_F(RegistryTest, MissingKeysAndValuesAreNotFound) {
  // Calls the registry directly, since open() would count the expected failure as a test failure.
  auto missing = reg.openKey(Hive::CurrentUser, path("Missing"), regaccess::AllAccess);
  ASSERT_FALSE(missing.isOk());
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
  // The text names the hive and the path as given. What follows the colon is the system's reason,
  // and the test asks only that there is one.
  const std::string prefix = "regopen HKEY_CURRENT_USER\\" + base + "\\Missing: ";
  EXPECT_EQ(missing.error().text().substr(0, prefix.size()), prefix);
  EXPECT_GT(missing.error().text().size(), prefix.size());

  auto key = create("Present");
  ASSERT_TRUE(key);
  // The key exists here, so NotFound refers to the value and not to the key.
  auto value = reg.queryValue(*key, "Nothing");
  ASSERT_FALSE(value.isOk());
  EXPECT_EQ(value.error().kind(), ErrorKind::NotFound);

  Status deleted = reg.deleteKey(Hive::CurrentUser, path("Missing"));
  ASSERT_FALSE(deleted.isOk());
  EXPECT_EQ(deleted.error().kind(), ErrorKind::NotFound);
}

TEST_F(RegistryTest, NamesCompareCaseInsensitively) {
  // Cyrillic letters and umlauts are included because folding ASCII letters alone would pass the
  // English names and miss these.
  auto key = create("Mixed\\Ключ\\Über");
  ASSERT_TRUE(key);
  set(*key, "PhoneNum", regtype::Sz, std::string("1\0", 2));
  set(*key, "Ärger", regtype::Sz, std::string("2\0", 2));
  key->close();

  auto upper = open("MIXED\\КЛЮЧ\\ÜBER");
  ASSERT_TRUE(upper);
  auto phone = query(*upper, "PHONENUM");
  ASSERT_TRUE(phone);
  EXPECT_EQ(phone->data, std::string("1\0", 2));
  auto other = query(*upper, "äRGER");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->data, std::string("2\0", 2));

  // Setting through another spelling replaces the same value.
  set(*upper, "phonenum", regtype::Sz, std::string("3\0", 2));
  // A third spelling reads what the second one wrote, which shows that there is one value and not
  // one for each spelling.
  auto lower = open("mixed\\ключ\\über");
  ASSERT_TRUE(lower);
  auto replaced = query(*lower, "PhoneNum");
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->data, std::string("3\0", 2));
}

TEST_F(RegistryTest, TrailingBackslashNamesTheSameKey) {
  // path() remembers this key both with and without the final backslash. The clean-up's second
  // deletion then finds nothing, which it ignores.
  auto key = create("Parent\\Login\\");
  ASSERT_TRUE(key);
  set(*key, "A", regtype::Sz, std::string("x\0", 2));
  key->close();

  auto plain = open("Parent\\Login");
  ASSERT_TRUE(plain);
  EXPECT_TRUE(query(*plain, "A"));
  plain->close();

  // Creating a key that exists opens it and keeps its values; the query below would fail if it
  // started afresh.
  auto again = create("Parent\\Login");
  ASSERT_TRUE(again);
  EXPECT_TRUE(query(*again, "A"));
  again->close();

  // The backslash is added after path(), so the deletion too is tried with the trailing form, and
  // the key must then be gone under the plain one.
  Status deleted = reg.deleteKey(Hive::CurrentUser, path("Parent\\Login") + "\\");
  EXPECT_TRUE(deleted.isOk()) << deleted.error().text();
  EXPECT_FALSE(reg.openKey(Hive::CurrentUser, path("Parent\\Login"), regaccess::Read).isOk());
}

TEST_F(RegistryTest, CreateBelowAnOpenKey) {
  auto parent = create("Dovecrest\\");
  ASSERT_TRUE(parent);
  // Made relative to the open parent, without going through path(). The open() by full path
  // further down is what puts this key on the clean-up list.
  auto child = reg.createKey(*parent, "Login", regaccess::AllAccess);
  ASSERT_TRUE(child.isOk()) << child.error().text();
  set(**child, "UserId", regtype::Sz, std::string("u\0", 2));
  (*child)->close();
  parent->close();

  // Both handles are closed by now, so the child must be reachable by its full path on its own.
  auto byPath = open("Dovecrest\\Login\\");
  ASSERT_TRUE(byPath);
  auto v = query(*byPath, "UserId");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->data, std::string("u\0", 2));
}

// Values do not stand in the way of a deletion, sub-keys do. A refused deletion must also leave
// the values in place, not remove them before it notices the sub-key.
TEST_F(RegistryTest, DeleteKeyRefusesAKeyWithSubKeysAndKeepsItsValues) {
  auto key = create("Login");
  ASSERT_TRUE(key);
  set(*key, "PhoneNum", regtype::Sz, std::string("1\0", 2));
  key->close();
  auto sub = create("Login\\Sub");
  ASSERT_TRUE(sub);
  sub->close();

  Status refused = reg.deleteKey(Hive::CurrentUser, path("Login"));
  ASSERT_FALSE(refused.isOk());
  EXPECT_EQ(refused.error().kind(), ErrorKind::AccessDenied);
  auto kept = open("Login");
  ASSERT_TRUE(kept);
  EXPECT_TRUE(query(*kept, "PhoneNum"));
  kept->close();

  // Once the sub-key is gone the same call succeeds, so the sub-key was what caused the refusal.
  EXPECT_TRUE(reg.deleteKey(Hive::CurrentUser, path("Login\\Sub")).isOk());
  Status deleted = reg.deleteKey(Hive::CurrentUser, path("Login"));
  EXPECT_TRUE(deleted.isOk()) << deleted.error().text();
  EXPECT_FALSE(reg.openKey(Hive::CurrentUser, path("Login"), regaccess::Read).isOk());
  EXPECT_FALSE(reg.deleteKey(Hive::CurrentUser, path("Login")).isOk());
}

TEST_F(RegistryTest, AnyValueNameRoundTrips) {
  const std::vector<std::string> names = {
      "", "a/b", "100%", "%2F", ".hidden", ".", "..", "@", "@at", "back\\slash", "tab\there", "new\nline",
      "中文名", "\xF0\x9F\x98\x80", "Sub", "trailing ", " leading",
  };
  auto key = create("Names");
  ASSERT_TRUE(key);
  auto sub = create("Names\\Sub");  // a sub-key with the name of a value
  ASSERT_TRUE(sub);
  // Gives each name its own first byte, 'A' for index 0, 'B' for index 1, followed by three NULs
  // to fill a Dword.
  auto data = [](size_t i) { return std::string(1, char('A' + i)) + std::string(3, '\0'); };
  // All values are written before the first is read. If two names shared one place, the later
  // write would replace the earlier data and the check below would show it.
  for (size_t i = 0; i < names.size(); ++i) set(*key, names[i], regtype::Dword, data(i));
  for (size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE("value name \"" + names[i] + "\"");
    auto v = query(*key, names[i]);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->data, data(i));
  }
  EXPECT_TRUE(open("Names\\Sub"));
}

TEST_F(RegistryTest, AKeyOpenedForReadingCannotSetValues) {
  auto key = create("ReadOnly");
  ASSERT_TRUE(key);
  set(*key, "V", regtype::Sz, std::string("1\0", 2));
  key->close();

  // Reading must work and writing must be refused through the same handle, so the access asked for
  // at the open decides, not the user's rights to the key.
  auto reader = open("ReadOnly", regaccess::Read);
  ASSERT_TRUE(reader);
  EXPECT_TRUE(query(*reader, "V"));
  Status refused = reg.setValue(*reader, "V", regtype::Sz, std::string("2\0", 2));
  ASSERT_FALSE(refused.isOk());
  EXPECT_EQ(refused.error().kind(), ErrorKind::AccessDenied);
}

TEST_F(RegistryTest, APathWithALeadingBackslashIsRefused) {
  // The path below the backslash is otherwise valid, so the leading separator is the reason for
  // the refusal.
  std::string leading(1, '\\');
  leading.append(path("Lead"));
  EXPECT_FALSE(reg.createKey(Hive::CurrentUser, leading, regaccess::AllAccess).isOk());
}

#ifndef _WIN32
// The stand-in's folder layout is what people and tests seed by hand, so it is pinned here.
class StandInLayoutTest : public ::testing::Test {
 protected:
  std::string hive() const { return store_.str() + "/winreg/HKEY_CURRENT_USER"; }
  // A value file holds the type as four bytes, lowest first, and then the data unchanged. A type
  // of 2 with data "x" gives 02 00 00 00 78.
  static std::string valueFile(uint32_t type, const std::string& data) {
    std::string bytes;
    for (int i = 0; i < 4; ++i) bytes += static_cast<char>((type >> (8 * i)) & 0xFF);
    return bytes + data;
  }
  // Sorted because a directory is read in no fixed order. A folder that is not there throws, which
  // fails the test.
  static std::vector<std::string> listing(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  // Has to come before config_, whose initialiser uses this folder's path.
  TempFolder store_{"ht-winreg"};
  ScopedEnv config_{"XDG_CONFIG_HOME", store_.str()};
  Registry& reg = realRegistry();
};

TEST_F(StandInLayoutTest, KeysAreFoldersAndValuesAreTypedFiles) {
  auto key = reg.createKey(Hive::CurrentUser, "SOFTWARE\\Varnholt\\Dovecrest\\Login\\", regaccess::AllAccess);
  ASSERT_TRUE(key.isOk()) << key.error().text();
  ASSERT_TRUE(reg.setValue(**key, "PhoneNum", regtype::Sz, std::string("1\0\0\0", 4)).isOk());
  // Another spelling of the same name: it must replace the data and keep the file name of the
  // first write, so a single "@PhoneNum" holding the second text is expected.
  ASSERT_TRUE(reg.setValue(**key, "PHONENUM", regtype::Sz, std::string("2\0\0\0", 4)).isOk());
  ASSERT_TRUE(reg.setValue(**key, "", regtype::Dword, std::string("\x05\0\0\0", 4)).isOk());
  auto sub = reg.createKey(**key, "sub", regaccess::AllAccess);
  ASSERT_TRUE(sub.isOk());
  // Resolves to the folders made above, whatever the case, and must not add a "SUB" beside "sub"
  // on a case-sensitive file system.
  auto same = reg.createKey(Hive::CurrentUser, "software\\VARNHOLT\\dovecrest\\login\\SUB", regaccess::AllAccess);
  ASSERT_TRUE(same.isOk());

  const std::string login = hive() + "/SOFTWARE/Varnholt/Dovecrest/Login";
  // The "@" in front marks a value, so a value and a sub-key of the same name can lie in one
  // folder. The default value, whose name is empty, is "@" alone.
  EXPECT_EQ(listing(login), (std::vector<std::string>{"@", "@PhoneNum", "sub"}));
  EXPECT_EQ(ht::test::readFile(login + "/@PhoneNum"), valueFile(regtype::Sz, std::string("2\0\0\0", 4)));
  EXPECT_EQ(ht::test::readFile(login + "/@"), valueFile(regtype::Dword, std::string("\x05\0\0\0", 4)));
}

TEST_F(StandInLayoutTest, NamesAreEscapedWhereAFileNameCannotHoldThem) {
  // A leading dot or "@" is escaped in a key name, as are "/" and "%". The backslash separates
  // keys, so this path makes four folders.
  auto key = reg.createKey(Hive::CurrentUser, "K\\.dot\\@at\\a/b%", regaccess::AllAccess);
  ASSERT_TRUE(key.isOk()) << key.error().text();
  for (const char* name : {"a/b", "50%", ".x", "@y", "tab\t", "Ü"}) {
    ASSERT_TRUE(reg.setValue(**key, name, regtype::Binary, "").isOk()) << name;
  }
  const std::string dir = hive() + "/K/%2Edot/%40at/a%2Fb%25";
  // The same escapes apply after the "@" of a value, so ".x" becomes "@%2Ex"; a control character
  // becomes its hex code, and "Ü" stays as it is.
  EXPECT_EQ(listing(dir), (std::vector<std::string>{"@%2Ex", "@%40y", "@50%25", "@a%2Fb", "@tab%09", "@Ü"}));
}

TEST_F(StandInLayoutTest, HandSeededEntriesAreRead) {
  const std::string dir = hive() + "/Software/Seeded/A%2FB";
  std::filesystem::create_directories(dir);
  ht::test::writeFile(dir + "/@UserId", valueFile(regtype::ExpandSz, std::string("%\0A\0%\0\0\0", 8)));
  // Two bytes cannot hold the four-byte type, so the query must fail and not make up a type.
  ht::test::writeFile(dir + "/@short", std::string("\x01\0", 2));
  ht::test::writeFile(dir + "/@odd%zz", valueFile(regtype::Binary, "x"));

  // The key is found by its decoded name without regard to case: "a/b" matches the folder "A%2FB".
  auto key = reg.openKey(Hive::CurrentUser, "SOFTWARE\\seeded\\a/b", regaccess::Read);
  ASSERT_TRUE(key.isOk()) << key.error().text();
  auto v = reg.queryValue(**key, "userid");
  ASSERT_TRUE(v.isOk());
  EXPECT_EQ(v->type, regtype::ExpandSz);
  EXPECT_EQ(v->data, std::string("%\0A\0%\0\0\0", 8));
  EXPECT_FALSE(reg.queryValue(**key, "short").isOk());  // shorter than its type
  EXPECT_TRUE(reg.queryValue(**key, "odd%zz").isOk());  // a '%' without hex digits is itself
}

TEST_F(StandInLayoutTest, ReplacingAValueLeavesNoTemporaryFile) {
  auto key = reg.createKey(Hive::CurrentUser, "R", regaccess::AllAccess);
  ASSERT_TRUE(key.isOk());
  // Writes the same value three times, so anything a replacement left behind would show up in the
  // listing.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(reg.setValue(**key, "V", regtype::Dword, std::string(4, char(i))).isOk());
  EXPECT_EQ(listing(hive() + "/R"), std::vector<std::string>{"@V"});
  ASSERT_TRUE(reg.deleteKey(Hive::CurrentUser, "R").isOk());
  // Deleting the key removes its folder with the value file in it, while the hive's folder stays
  // and is empty.
  EXPECT_EQ(listing(hive()), std::vector<std::string>{});
}

TEST_F(StandInLayoutTest, TheStoreIsBelowHomeWithoutAnAbsoluteXdgConfigHome) {
  TempFolder home("ht-home");
  ScopedEnv homeVar("HOME", home.str());
  // Unset and relative are treated alike: "rel" must not place the store below the current folder.
  for (const std::optional<std::string>& xdg : {std::optional<std::string>(), std::optional<std::string>("rel")}) {
    // Hides the fixture's own setting for one turn of the loop.
    ScopedEnv xdgVar("XDG_CONFIG_HOME", xdg);
    auto key = reg.createKey(Hive::LocalMachine, "SOFTWARE\\X", regaccess::AllAccess);
    ASSERT_TRUE(key.isOk()) << key.error().text();
  }
  // The other hive has a folder of its own beside HKEY_CURRENT_USER, below ".config" in the home
  // folder.
  EXPECT_TRUE(std::filesystem::is_directory(home.str() + "/.config/winreg/HKEY_LOCAL_MACHINE/SOFTWARE/X"));
}
#endif

}  // namespace
}  // namespace ht::platform
