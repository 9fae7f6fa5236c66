// Runs the built kelvane against the machine's registry: for the Windows build Wine's real
// registry (this test binary runs inside the same Wine prefix, so what it seeds through the
// registry layer is what the child sees), natively the folder-backed stand-in in a private
// XDG_CONFIG_HOME that the child inherits.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include "child_test_env.h"
#include "common/utf.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "platform/registry.h"

namespace ht {
namespace {

using platform::Hive;
using platform::RegKey;
namespace regtype = platform::regtype;
namespace regaccess = platform::regaccess;
using test::ScopedEnv;
using test::TempFolder;

// kCache is the key that writeReg fills and deleteReg removes; kParent has to outlive deleteReg.
const char kParent[] = "SOFTWARE\\Varnholt\\Dovecrest";
const char kCache[] = "SOFTWARE\\Varnholt\\Dovecrest\\Login";
// Both roots end in a backslash so that a product's appId can be appended directly. The 32-bit
// view is reached by its spelled-out WOW6432Node path, not by an access flag.
const char kX64[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
const char kX32[] = "SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
// Whole answers are compared byte for byte, so field order and message text count. A successful
// deleteReg gives the same text as a successful writeReg.
const std::string kWriteOk = R"({"result":0,"data":null,"msg":"操作注册表成功"})";
const std::string kFail = R"({"result":1,"data":null,"msg":"操作注册表失败"})";
const std::string kNoProducts = R"({"result":0,"data":[],"msg":"获取产品列表成功"})";

struct Product {
  // Also the section name under which record() puts the device id in device.ini.
  const char* code;
  const char* appId;  // the uninstall key's name
};
const Product kRT410{"RT410", "{7D21A0C4-3B8E-4F19-9A62-5E0C1B7F2D83}_is1"};
const Product kRT420{"RT420", "{A4C3E912-6D07-4B5A-8E31-0F9B2C6D7E14}_is1"};
const Product kRT430{"RT430", "{2E9F4B61-C8A3-4D72-B105-93E6A7F0C258}_is1"};
const Product kRT440{"RT440", "{C61B08D5-9E2F-47A3-8C64-1D5A0B3E9F72}_is1"};
const Product kRT450{"RT450", "{5B7A3E20-1F6C-4E89-A0D7-C24F8B61E3A9}_is1"};
const Product kRTSky{"RTSky", "{1C5E9D72-B03A-4F68-8D14-6A2E7F9C0B53}_is1"};
// removeSeeds walks this list, so a product that a test installs must be in it, or its uninstall
// key would stay in Wine's registry and show up in later tests.
const Product kAll[] = {kRT410, kRT420, kRT430, kRT440, kRT450, kRTSky};

// REG_SZ data: UTF-16 little-endian units, with the closing NUL unit unless `terminated` is false.
std::string sz(const std::string& text, bool terminated = true) {
  std::u16string units = utf8ToUtf16(text);
  if (terminated) units.push_back(0);
  std::string out;
  // The low byte goes first: "a" becomes 61 00 and, with the NUL unit, 61 00 00 00. A character
  // beyond U+FFFF takes two units, so four bytes.
  for (char16_t u : units) {
    out += static_cast<char>(u & 0xFF);
    out += static_cast<char>(u >> 8);
  }
  return out;
}

// The lowest `bytes` bytes of n, least significant first: le(3, 4) gives 03 00 00 00. Higher bytes
// are dropped silently, so n has to fit.
std::string le(uint64_t n, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((n >> (8 * i)) & 0xFF);
  return out;
}

// Exit code 0 and an empty error stream are demanded even where a test expects kFail: a failed
// method shows only in the JSON text.
platform::ProcessOutcome kelvane(const std::vector<std::string>& args) {
  platform::ProcessSpec request;
  request.program = HT_KELVANE_EXE;
  request.args = args;
  request.stdoutMode = platform::StreamMode::Capture;
  request.stderrMode = platform::StreamMode::Capture;
  auto r = platform::runProcess(request);
  EXPECT_TRUE(r.isOk()) << (r.isOk() ? "" : r.error().text());
  if (!r) {
    // There is no outcome to dereference when the process could not be run, so callers get an
    // empty output that fails their own comparison too.
    platform::ProcessOutcome failed;
    failed.exitCode = -1;
    return failed;
  }
  EXPECT_EQ(r->exitCode, 0);
  EXPECT_EQ(r->err, "");
  return *r;
}

std::string answer(const std::vector<std::string>& args) { return kelvane(args).out; }

class KelvaneRegistryTest : public ::testing::Test {
 protected:
  // Members are initialised before this body and destroyed after the destructor's, so natively
  // both removals run while XDG_CONFIG_HOME points at the private store.
  KelvaneRegistryTest() { removeSeeds(); }
  ~KelvaneRegistryTest() override { removeSeeds(); }

  // Null means the failure is already recorded, so callers only need to stop. set() comes here
  // once per value, which relies on an existing key being opened with its values kept.
  std::unique_ptr<RegKey> createKey(Hive hive, const std::string& path) {
    auto key = reg.createKey(hive, path, regaccess::AllAccess);
    EXPECT_TRUE(key.isOk()) << key.error().text();
    return key ? std::move(key.value()) : nullptr;
  }

  // Takes raw bytes and any type, so tests can store data that doesn't match its type. A failed
  // ASSERT leaves only this helper, not the calling test.
  void set(Hive hive, const std::string& path, const std::string& name, uint32_t type, const std::string& data) {
    auto key = createKey(hive, path);
    ASSERT_TRUE(key);
    Status s = reg.setValue(*key, name, type, data);
    EXPECT_TRUE(s.isOk()) << s.error().text();
  }

  // Reads through the registry layer instead of readReg, so a mistake shared by kelvane's writer
  // and reader can't hide. A missing key and a missing value both give nullopt.
  std::optional<platform::RegValue> stored(const std::string& name) {
    auto key = reg.openKey(Hive::CurrentUser, kCache, regaccess::Read);
    if (!key) return std::nullopt;
    auto v = reg.queryValue(**key, name);
    if (!v) return std::nullopt;
    return *v;
  }

  // The keys the tests make, removed before and after each test (Wine's registry outlives
  // the test; the stand-in's store is a temporary folder anyway).
  void removeSeeds() {
    // Deepest key first, because a key that still has a sub key can't be deleted. Most of these
    // keys are usually absent, so the failures are ignored.
    for (const char* path : {"SOFTWARE\\Varnholt\\Dovecrest\\Login\\Sub", kCache, kParent, "SOFTWARE\\Varnholt"}) {
      (void)reg.deleteKey(Hive::CurrentUser, path);
    }
    for (const Product& p : kAll) {
      for (const char* root : {kX64, kX32}) (void)reg.deleteKey(Hive::LocalMachine, std::string(root) + p.appId);
    }
  }

#ifndef _WIN32
  // store_ must stay above config_, whose initialiser uses its path. Destruction runs the other
  // way round, so the variable's scope ends before the folder's.
  TempFolder store_{"ht-kelvane-winreg"};
  ScopedEnv config_{"XDG_CONFIG_HOME", store_.str()};
#endif
  platform::Registry& reg = platform::realRegistry();
};

// The login number of a readReg answer, and the answer with that number put back in `expected`.
void expectLogin(const std::string& out, const std::string& user, const std::string& phone, int64_t from,
                 int64_t to) {
  std::smatch m;
  // The closing brace in the pattern requires login to be the last field of data.
  ASSERT_TRUE(std::regex_search(out, m, std::regex(R"("login":(\d+)\})"))) << out;
  const int64_t login = std::stoll(m[1]);
  EXPECT_GE(login, from);
  EXPECT_LE(login, to);
  // user and phone go in as they stand, so callers pass them already JSON-escaped. Comparing the
  // rebuilt text also catches extra or reordered fields.
  EXPECT_EQ(out, R"({"result":0,"data":{"user":")" + user + R"(","phone":")" + phone + R"(","login":)" +
                     std::to_string(login) + R"(},"msg":"操作注册表成功"})");
}

TEST_F(KelvaneRegistryTest, WriteThenReadRoundTripsTheTexts) {
  // Covers characters that the answer escapes (<, >, & and the double quote) and one that needs
  // two UTF-16 units: the last four bytes are U+1F600, stored as D83D DE00. It must come back as
  // the same raw UTF-8.
  const std::string phone = "<+86> 138 & \"0\" 'q' \xF0\x9F\x98\x80";
  const std::string user = "用户\\\xF0\xA0\x80\x80";
  // The child takes the login time from its own clock read, so only a range can be checked. Both
  // ends are inclusive, since all three reads may fall in the same second.
  const int64_t before = platform::nowUnixSeconds();
  EXPECT_EQ(answer({"-method", "writeReg", "-phone", phone, "-user", user}), kWriteOk);
  const int64_t after = platform::nowUnixSeconds();

  auto phoneValue = stored("PhoneNum");
  ASSERT_TRUE(phoneValue);
  EXPECT_EQ(phoneValue->type, regtype::Sz);
  EXPECT_TRUE(phoneValue->data == sz(phone));
  auto login = stored("LastLogin");
  ASSERT_TRUE(login);
  EXPECT_EQ(login->type, regtype::Qword);
  EXPECT_EQ(login->data.size(), 8u);

  expectLogin(answer({"-method", "readReg"}), "用户\\\\\xF0\xA0\x80\x80",
              "\\u003c+86\\u003e 138 \\u0026 \\\"0\\\" 'q' \xF0\x9F\x98\x80", before, after);
}

TEST_F(KelvaneRegistryTest, WriteWithoutUserAndPhoneStoresEmptyTexts) {
  const int64_t before = platform::nowUnixSeconds();
  EXPECT_EQ(answer({"-method", "writeReg"}), kWriteOk);
  const int64_t after = platform::nowUnixSeconds();
  auto user = stored("UserId");
  ASSERT_TRUE(user);
  // An empty text is stored as its closing NUL unit alone, two zero bytes, not as a value without
  // data.
  EXPECT_EQ(user->data, std::string(2, '\0'));
  expectLogin(answer({"-method", "readReg"}), "", "", before, after);
}

// The order matters: the first two calls need an absent cache key, and the last two check that the
// delete really removed it.
TEST_F(KelvaneRegistryTest, ReadBeforeAnyWriteAndASecondDeleteFail) {
  EXPECT_EQ(answer({"-method", "readReg"}), kFail);
  EXPECT_EQ(answer({"-method", "deleteReg"}), kFail);
  EXPECT_EQ(answer({"-method", "writeReg", "-user", "u", "-phone", "p"}), kWriteOk);
  EXPECT_EQ(answer({"-method", "deleteReg"}), kWriteOk);
  EXPECT_EQ(answer({"-method", "deleteReg"}), kFail);
  EXPECT_EQ(answer({"-method", "readReg"}), kFail);
  // The parent key stays.
  EXPECT_TRUE(reg.openKey(Hive::CurrentUser, kParent, regaccess::Read).isOk());
}

TEST_F(KelvaneRegistryTest, DeleteOfACacheKeyWithASubKeyFailsAndKeepsTheValues) {
  EXPECT_EQ(answer({"-method", "writeReg", "-user", "u1", "-phone", "p1"}), kWriteOk);
  ASSERT_TRUE(createKey(Hive::CurrentUser, std::string(kCache) + "\\Sub"));

  // The refusal must come before any value is lost, which the read below confirms.
  EXPECT_EQ(answer({"-method", "deleteReg"}), kFail);

  const std::string out = answer({"-method", "readReg"});
  // rfind with position 0 only matches at the start, so this is a prefix test that leaves out the
  // varying login number.
  EXPECT_EQ(out.rfind(R"({"result":0,"data":{"user":"u1","phone":"p1","login":)", 0), 0u) << out;
}

TEST_F(KelvaneRegistryTest, ReadFollowsTheValueRules) {
  const std::string login = le(1700000000, 8);
  // Text ends at its first NUL unit, so sz("a") + sz("b") reads as "a"; a missing NUL and a
  // leftover odd byte are tolerated. The login may be a DWORD, and 4000000000 lies above the
  // signed 32-bit range, so it must be read unsigned. A wrong type, a wrong size or a missing
  // value fails the whole read.
  struct Case {
    const char* name;
    std::vector<std::tuple<const char*, uint32_t, std::string>> values;
    std::string expected;
  } cases[] = {
      {"REG_EXPAND_SZ unexpanded, REG_DWORD login",
       {{"PhoneNum", regtype::ExpandSz, sz("%PATH%")},
        {"UserId", regtype::Sz, sz("a") + sz("b")},
        {"LastLogin", regtype::Dword, le(4000000000u, 4)}},
       R"({"result":0,"data":{"user":"a","phone":"%PATH%","login":4000000000},"msg":"操作注册表成功"})"},
      {"text without its NUL unit and with an odd byte",
       {{"PhoneNum", regtype::Sz, sz("12", false) + "3"}, {"UserId", regtype::Sz, ""}, {"LastLogin", regtype::Qword, login}},
       R"({"result":0,"data":{"user":"","phone":"12","login":1700000000},"msg":"操作注册表成功"})"},
      {"LastLogin as REG_SZ",
       {{"PhoneNum", regtype::Sz, sz("1")}, {"UserId", regtype::Sz, sz("2")}, {"LastLogin", regtype::Sz, sz("3")}},
       kFail},
      {"LastLogin as REG_QWORD of 4 bytes",
       {{"PhoneNum", regtype::Sz, sz("1")}, {"UserId", regtype::Sz, sz("2")}, {"LastLogin", regtype::Qword, le(3, 4)}},
       kFail},
      {"PhoneNum as REG_BINARY",
       {{"PhoneNum", regtype::Binary, sz("1")}, {"UserId", regtype::Sz, sz("2")}, {"LastLogin", regtype::Qword, login}},
       kFail},
      {"UserId missing", {{"PhoneNum", regtype::Sz, sz("1")}, {"LastLogin", regtype::Qword, login}}, kFail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, the last case would find the UserId left by the case before it and succeed.
    removeSeeds();
    ASSERT_TRUE(createKey(Hive::CurrentUser, kCache));
    for (const auto& [name, type, data] : c.values) set(Hive::CurrentUser, kCache, name, type, data);
    EXPECT_EQ(answer({"-method", "readReg"}), c.expected);
  }
}

TEST_F(KelvaneRegistryTest, MethodAfterAnEqualsSignWorksLikeTheNextArgument) {
  EXPECT_EQ(answer({"-method=writeReg", "-user=u", "-phone=p"}), kWriteOk);
  const std::string joined = answer({"-method=readReg"});
  EXPECT_EQ(joined.rfind(R"({"result":0,"data":{"user":"u","phone":"p","login":)", 0), 0u) << joined;
  // Login is part of both answers, so reading must leave LastLogin as it was.
  EXPECT_EQ(answer({"-method", "readReg"}), joined);
}

// An empty inventory is a success with an empty array, not a failure.
TEST_F(KelvaneRegistryTest, NothingInstalledGivesAnEmptyList) {
  EXPECT_EQ(answer({"-method", "productInfo"}), kNoProducts);
}

// The entries of a productInfo answer, sorted: the list has no fixed order.
std::vector<std::string> entries(const std::string& out) {
  const std::string head = R"({"result":0,"data":[)";
  const std::string tail = R"(],"msg":"获取产品列表成功"})";
  // The size check keeps head and tail from overlapping, and keeps the subtraction in the
  // comparison below from wrapping on a short answer.
  if (out.rfind(head, 0) != 0 || out.size() < head.size() + tail.size() ||
      out.compare(out.size() - tail.size(), tail.size(), tail) != 0) {
    ADD_FAILURE() << "not a product list: " << out;
    return {};
  }
  std::vector<std::string> list;
  std::string body = out.substr(head.size(), out.size() - head.size() - tail.size());
  for (size_t start = 0; start < body.size();) {
    size_t end = body.find("},{", start);
    // The cut keeps the closing brace and skips the comma: in {1},{2} the match is at 2, the piece
    // is the first 3 characters and the next start is 4. A value containing the same three
    // characters would be split wrongly.
    list.push_back(body.substr(start, end == std::string::npos ? std::string::npos : end + 1 - start));
    start = end == std::string::npos ? body.size() : end + 2;
  }
  std::sort(list.begin(), list.end());
  return list;
}

class KelvaneInventoryTest : public KelvaneRegistryTest {
 protected:
  // An installation folder holding `record` as device.ini (none when empty).
  std::string folder(const std::string& name, const std::string& record) {
    const std::filesystem::path dir = installs_.path() / name;
    std::filesystem::create_directories(dir);
    if (!record.empty()) test::writeFile(dir / "device.ini", record);
    return test::utf8(dir);
  }
  void install(const char* root, const Product& p, const std::string& appPath, const std::string& version) {
    const std::string key = std::string(root) + p.appId;
    set(Hive::LocalMachine, key, "Inno Setup: App Path", regtype::Sz, sz(appPath));
    set(Hive::LocalMachine, key, "DisplayVersion", regtype::Sz, sz(version));
  }
  // The comment line, the spaces around the equals sign and the CRLF endings are deliberate input:
  // the id must come back without any of them.
  static std::string record(const Product& p, const std::string& id) {
    return std::string("; written by the installer\r\n[") + p.code + "]\r\nDeviceId = " + id + "\r\n";
  }

  TempFolder installs_{"ht-installs"};
};

TEST_F(KelvaneInventoryTest, ListsSeededProductsThroughEitherView) {
  install(kX64, kRT410, folder("rt410", record(kRT410, "DEV-410")), "4.1.0");
  install(kX32, kRTSky, folder("sky", record(kRTSky, "SKY-1")), "2.0");
  // In both views: the 64-bit one wins.
  install(kX64, kRT420, folder("rt420-new", record(kRT420, "NEW")), "5.0");
  // Same key name as in the other view, so RT420 may appear only once.
  install(kX32, kRT420, folder("rt420-old", record(kRT420, "OLD")), "1.0");
  // Installed, but without a device id.
  install(kX64, kRT430, folder("rt430", ""), "3.0");
  // Two products with one device id.
  install(kX64, kRT440, folder("rt440", record(kRT440, "SHARED")), "4.4");
  // Equal device ids are not merged; both products stay in the list.
  install(kX32, kRT450, folder("rt450", record(kRT450, "SHARED")), "4.5");

  // Must be written in byte order, because entries() sorts what it returns.
  const std::vector<std::string> expected = {
      R"({"deviceId":"DEV-410","version":"4.1.0"})", R"({"deviceId":"NEW","version":"5.0"})",
      R"({"deviceId":"SHARED","version":"4.4"})",    R"({"deviceId":"SHARED","version":"4.5"})",
      R"({"deviceId":"SKY-1","version":"2.0"})",
  };
  EXPECT_EQ(entries(answer({"-method", "productInfo"})), expected);
}

TEST_F(KelvaneInventoryTest, AnIncompleteSixtyFourBitEntryHidesTheThirtyTwoBitOne) {
  const std::string dir = folder("rt410", record(kRT410, "DEV-410"));
  set(Hive::LocalMachine, std::string(kX64) + kRT410.appId, "Inno Setup: App Path", regtype::Sz, sz(dir));
  // This entry is complete and points at the same folder, so the empty list shows that the 64-bit
  // entry, which lacks DisplayVersion, is neither skipped nor completed from here.
  install(kX32, kRT410, dir, "4.1.0");
  EXPECT_EQ(answer({"-method", "productInfo"}), kNoProducts);
}

}  // namespace
}  // namespace ht
