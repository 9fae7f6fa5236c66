/*
 * Checks how the installed products are gathered: a table gives each product code its uninstall
 * keys, the registry gives the installation folder and version, and the folder's device.ini gives
 * the device id. The fixture seeds a FakeRegistry and a ReadOnlyMemoryFs, then runs
 * GetALLProductInfo over the table or deviceIdAndVersion for one row. A product is listed when all
 * three pieces are found and silently left out otherwise, while the response stays a success. The
 * logs of both fakes show which view was read, with what access, and that opened keys were closed.
 */
#include "productList.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "fake_registry.h"
#include "read_only_memory_fs.h"
#include "reg_value.h"

namespace ht::kelvane {
namespace {

using platform::Hive;
namespace regtype = platform::regtype;
using test::FakeRegistry;
using test::ReadOnlyMemoryFs;

// Both roots end in a backslash, so an AppId can be appended directly to form the path of a key.
const char kX64[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
const char kX32[] = "SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
// The ids carry a trailing backslash too, as the product table stores them. The fake's log shows
// the key without it.
const char kRT410[] = "{7D21A0C4-3B8E-4F19-9A62-5E0C1B7F2D83}_is1\\";
const char kRT420[] = "{A4C3E912-6D07-4B5A-8E31-0F9B2C6D7E14}_is1\\";
const char kRTSky[] = "{1C5E9D72-B03A-4F68-8D14-6A2E7F9C0B53}_is1\\";

TEST(ProductTable, HoldsTheNineProducts) {
  const std::map<std::string, std::string> expected = {
      {"RT410", "{7D21A0C4-3B8E-4F19-9A62-5E0C1B7F2D83}_is1\\"},
      {"RT420", "{A4C3E912-6D07-4B5A-8E31-0F9B2C6D7E14}_is1\\"},
      {"RT430", "{2E9F4B61-C8A3-4D72-B105-93E6A7F0C258}_is1\\"},
      {"RT440", "{C61B08D5-9E2F-47A3-8C64-1D5A0B3E9F72}_is1\\"},
      {"RT450", "{5B7A3E20-1F6C-4E89-A0D7-C24F8B61E3A9}_is1\\"},
      {"RT460", "{E08D6C3F-2A91-4B57-9F1E-7C3A5D0B8246}_is1\\"},
      {"RT470", "{93F2B7A0-4C15-4D8E-B6A2-0E8F1C5D7B31}_is1\\"},
      {"RTSky", "{1C5E9D72-B03A-4F68-8D14-6A2E7F9C0B53}_is1\\"},
      {"RTBase", "{F7A41E06-5D2B-4C93-A8E5-3B0D9C6F1A27}_is1\\"},
  };
  // The rows are collected into a map and compared as a whole, so a missing, additional or altered
  // product fails, whatever order the table is walked in.
  std::map<std::string, std::string> actual;
  for (const auto& [code, row] : productTable()) {
    SCOPED_TRACE(code);
    EXPECT_EQ(row.X64, kX64);
    EXPECT_EQ(row.X32, kX32);
    actual[code] = row.AppId;
  }
  EXPECT_EQ(actual, expected);
}

// The AppId is taken as it is, trailing backslash included; the two roots do not depend on it.
TEST(NewArchitecture, SetsBothRootsAndTheAppId) {
  Architecture a = newArchitecture("{X}_is1\\");
  EXPECT_EQ(a.X64, kX64);
  EXPECT_EQ(a.X32, kX32);
  EXPECT_EQ(a.AppId, "{X}_is1\\");
}

class InventoryTest : public ::testing::Test {
 protected:
  // An uninstall key with the two values; nullptr leaves a value out.
  void seedEntry(const std::string& root, const std::string& appId, const char* appPath, const char* version,
                 uint32_t type = regtype::Sz) {
    // The key is seeded before its values, so it exists even when both are left out.
    const std::string path = root + appId;
    reg.seedKey(Hive::LocalMachine, path);
    if (appPath) reg.seedValue(Hive::LocalMachine, path, "Inno Setup: App Path", type, regSzData(appPath));
    if (version) reg.seedValue(Hive::LocalMachine, path, "DisplayVersion", type, regSzData(version));
  }
  void seedRecord(const std::string& folder, const std::string& code, const std::string& id) {
    // Appending lets one device.ini hold the sections of several products, which the shared folder
    // test relies on. The folder must be given without a trailing backslash.
    fs.files[folder + "\\device.ini"] += "[" + code + "]\r\nDeviceId=" + id + "\r\n";
  }
  std::vector<ProductInfo> listed() {
    // Each call also checks what must hold whatever is installed: a success code, its message, and
    // no registry key left open.
    Response r = GetALLProductInfo(reg, fs);
    EXPECT_EQ(r.Result, GetProductListSuccess);
    EXPECT_EQ(r.message, "获取产品列表成功");
    EXPECT_EQ(reg.openKeys, 0);
    if (!std::holds_alternative<std::vector<ProductInfo>>(r.Data)) {
      // ASSERT macros return without a value and can't be used in a function that returns a list,
      // so the failure is recorded by hand and an empty list returned.
      ADD_FAILURE() << "the data is not a list";
      return {};
    }
    auto list = std::get<std::vector<ProductInfo>>(r.Data);
    // Sorted by device id, then version, so the expected lists below do not depend on the order in
    // which the products were visited.
    std::sort(list.begin(), list.end(), [](const ProductInfo& a, const ProductInfo& b) {
      return std::tie(a.DeviceId, a.Version) < std::tie(b.DeviceId, b.Version);
    });
    return list;
  }
  static std::vector<std::pair<std::string, std::string>> pairs(const std::vector<ProductInfo>& list) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const ProductInfo& p : list) out.emplace_back(p.DeviceId, p.Version);
    return out;
  }

  FakeRegistry reg;
  ReadOnlyMemoryFs fs;
};

// Calls the function directly instead of through listed, because the capacity is a property of the
// vector in the response and need not survive a copy.
TEST_F(InventoryTest, NothingInstalledGivesAnEmptyListWithRoomFor40) {
  Response r = GetALLProductInfo(reg, fs);
  EXPECT_EQ(r.Result, 0);
  EXPECT_EQ(r.message, "获取产品列表成功");
  ASSERT_TRUE(std::holds_alternative<std::vector<ProductInfo>>(r.Data));
  const auto& list = std::get<std::vector<ProductInfo>>(r.Data);
  EXPECT_TRUE(list.empty());
  EXPECT_GE(list.capacity(), 40u);
  // Each product: the 64-bit view, then the 32-bit view, both with read access only.
  EXPECT_EQ(reg.log.size(), 18u);
  // Nine products times two views make the 18 entries. As no key exists, they are all opens: no
  // query or close follows a failed open.
  for (const std::string& line : reg.log) {
    EXPECT_EQ(line.rfind("open HKLM\\SOFTWARE\\", 0), 0u) << line;
    // " 0x20019" is 8 characters long, so this compares the access mask at the end of the line. It
    // is the Windows KEY_READ mask, without any right to write.
    EXPECT_EQ(line.substr(line.size() - 8), " 0x20019") << line;
  }
  EXPECT_TRUE(fs.opened.empty());
}

TEST_F(InventoryTest, ListsProductsFromEitherView) {
  seedEntry(kX64, kRT410, "C:\\Apps\\RT410", "4.1.0");
  seedRecord("C:\\Apps\\RT410", "RT410", "DEV-410");
  // Seeded only below the 32-bit root, so the product is found after its 64-bit key fails to open.
  seedEntry(kX32, kRTSky, "C:\\Apps (x86)\\Sky", "2.0");
  seedRecord("C:\\Apps (x86)\\Sky", "RTSky", "SKY");

  EXPECT_EQ(pairs(listed()), (std::vector<std::pair<std::string, std::string>>{{"DEV-410", "4.1.0"}, {"SKY", "2.0"}}));
}

// The choice of view depends on whether the 64-bit key opens, not on whether its values are
// complete. RT420 lacks a version there, so it is left out although its 32-bit key has everything.
TEST_F(InventoryTest, TheSixtyFourBitViewWinsAndIsReadAlone) {
  seedEntry(kX64, kRT410, "C:\\Apps\\New", "5.0");
  seedRecord("C:\\Apps\\New", "RT410", "NEW");
  seedEntry(kX32, kRT410, "C:\\Apps\\Old", "1.0");
  seedRecord("C:\\Apps\\Old", "RT410", "OLD");
  seedEntry(kX64, kRT420, "C:\\Apps\\RT420", nullptr);  // incomplete in the 64-bit view
  seedEntry(kX32, kRT420, "C:\\Apps\\RT420", "4.2");
  seedRecord("C:\\Apps\\RT420", "RT420", "DEV-420");

  EXPECT_EQ(pairs(listed()), (std::vector<std::pair<std::string, std::string>>{{"NEW", "5.0"}}));
  const std::string x32Open = std::string("open HKLM\\") + kX32 + kRT420;
  // The last character is cut off because the log names keys without their trailing backslash;
  // with it, the prefix could never match and the check would prove nothing. rfind with position 0
  // tests for a prefix.
  for (const std::string& line : reg.log) EXPECT_NE(line.rfind(x32Open.substr(0, x32Open.size() - 1), 0), 0u);
}

// Folder and version are both needed before device.ini is worth opening. A missing or wrongly
// typed value therefore ends the search without a file access, and so does an empty folder.
TEST_F(InventoryTest, ProductsWithoutUsableValuesOrDeviceIdAreLeftOut) {
  struct Case {
    const char* name;
    const char* appPath;
    const char* version;
    uint32_t type;
    bool record;
    // Whether device.ini is tried: true just for the case where both values are usable and the
    // file itself is absent.
    bool looksUp;
  } cases[] = {
      {"no App Path", nullptr, "1.0", regtype::Sz, true, false},
      {"no DisplayVersion", "C:\\Apps\\RT410", nullptr, regtype::Sz, true, false},
      {"values of the wrong type", "C:\\Apps\\RT410", "1.0", regtype::Binary, true, false},
      {"no device record", "C:\\Apps\\RT410", "1.0", regtype::Sz, false, true},
      {"empty App Path reads nothing", "", "1.0", regtype::Sz, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture lives for the whole test, so the fakes are replaced for each case; otherwise
    // keys, files and logs of the previous case would leak into this one.
    reg = FakeRegistry();
    fs = ReadOnlyMemoryFs();
    seedEntry(kX64, kRT410, c.appPath, c.version, c.type);
    if (c.record) seedRecord("C:\\Apps\\RT410", "RT410", "DEV");
    EXPECT_TRUE(listed().empty());
    EXPECT_EQ(fs.opened.size(), c.looksUp ? 1u : 0u);
  }
}

// An empty version is a value like any other and keeps the product in the list, unlike a missing
// one. REG_EXPAND_SZ text is passed on unexpanded, and two products with the same device id stay
// two entries.
TEST_F(InventoryTest, EmptyVersionExpandSzAndSharedDeviceIds) {
  seedEntry(kX64, kRT410, "C:\\Apps\\Shared", "");
  seedEntry(kX64, kRT420, "C:\\Apps\\Shared", "%VER%", regtype::ExpandSz);
  seedRecord("C:\\Apps\\Shared", "RT410", "SAME");
  seedRecord("C:\\Apps\\Shared", "RT420", "SAME");

  EXPECT_EQ(pairs(listed()), (std::vector<std::pair<std::string, std::string>>{{"SAME", ""}, {"SAME", "%VER%"}}));
}

// An ordinary user may only read HKEY_LOCAL_MACHINE; the products must still be found.
TEST_F(InventoryTest, ReadAccessIsEnoughForTheUninstallKeys) {
  // Set before the products are looked up, so that a request for more than read access to the
  // local machine hive would be refused.
  reg.localMachineAccessLimit = platform::regaccess::Read;
  seedEntry(kX64, kRT410, "C:\\Apps\\RT410", "4.1.0");
  seedRecord("C:\\Apps\\RT410", "RT410", "DEV-410");

  EXPECT_EQ(pairs(listed()), (std::vector<std::pair<std::string, std::string>>{{"DEV-410", "4.1.0"}}));
}

TEST_F(InventoryTest, DeviceIdAndVersionOpensTheJoinedPathsAndClosesOnce) {
  seedEntry(kX32, kRT410, "C:\\Apps\\RT410", "4.1.0");
  seedRecord("C:\\Apps\\RT410", "RT410", "DEV-410");

  // Runs the lookup for a single table row, which makes the full order of registry steps visible
  // without the other products in between.
  ProductInfo info = deviceIdAndVersion(reg, fs, "RT410", newArchitecture(kRT410));

  EXPECT_EQ(info.DeviceId, "DEV-410");
  EXPECT_EQ(info.Version, "4.1.0");
  const std::string x64 = std::string("HKLM\\") + kX64 + "{7D21A0C4-3B8E-4F19-9A62-5E0C1B7F2D83}_is1";
  const std::string x32 = std::string("HKLM\\") + kX32 + "{7D21A0C4-3B8E-4F19-9A62-5E0C1B7F2D83}_is1";
  const std::vector<std::string> expected = {
      "open " + x64 + " 0x20019",
      "open " + x32 + " 0x20019",
      "query " + x32 + " Inno Setup: App Path",
      "query " + x32 + " DisplayVersion",
      "close " + x32,
  };
  // The failed open of the 64-bit key has no close of its own. The 32-bit key is opened, queried
  // for folder and then version, and closed once.
  EXPECT_EQ(reg.log, expected);
  EXPECT_EQ(fs.opened, std::vector<std::string>{"C:\\Apps\\RT410\\device.ini"});
}

}  // namespace
}  // namespace ht::kelvane
