/*
 * Drives dispatch with method names as a caller would send them and checks the result code, the
 * message and which alternative of Data is filled. The fixture's run packs its arguments into a
 * Param and passes in a MemoryRegistry and a NoFileSystem. The registry lives as long as one test,
 * so a writeReg can be followed by a readReg or deleteReg that sees its effect. The call counters
 * of both fakes show whether a request reached the system at all.
 */
#include "dispatch.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "frame_fakes.h"

namespace ht::kelvane {
namespace {

using fakes::MemoryRegistry;
using fakes::NoFileSystem;

// Written with the hive in front, because that is how MemoryRegistry names its keys.
const char kLoginKey[] = "HKCU\\SOFTWARE\\Varnholt\\Dovecrest\\Login";

class DispatchTest : public ::testing::Test {
 protected:
  // User and phone default to empty texts, so requests that need neither can be sent by name
  // alone.
  Response run(const std::string& method, const std::string& user = "", const std::string& phone = "") {
    return dispatch(Param{method, user, phone}, reg, fs);
  }
  MemoryRegistry reg;
  NoFileSystem fs;
};

// Names are compared exactly: a change of case, a blank, a tab or a line break at either end is
// enough to miss the handler.
TEST_F(DispatchTest, NamesThatMatchNoHandlerGiveTheZeroResponseAndTouchNothing) {
  const char* names[] = {"", "WriteReg", "readreg", "READREG", " readReg", "readReg ", "deletereg",
                         "productinfo", "productInfo\n", "readReg\t", "read Reg", "-readReg", "unknown"};
  for (const char* name : names) {
    SCOPED_TRACE(std::string("method \"") + name + "\"");
    const Response r = run(name, "u", "p");
    EXPECT_EQ(r.Result, 0);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(r.Data));
    EXPECT_EQ(r.message, "");
  }
  // Checked after the loop, so the zero covers the calls of all thirteen names together.
  EXPECT_EQ(reg.calls, 0);
  EXPECT_EQ(fs.calls, 0);
}

TEST_F(DispatchTest, WriteRegStoresPhoneAndUserEachInItsOwnValue) {
  const Response w = run("writeReg", "user-7", "13800000000");
  EXPECT_EQ(w.Result, OperateRegeditSuccess);
  EXPECT_EQ(w.message, "操作注册表成功");
  ASSERT_EQ(reg.keys.count(kLoginKey), 1u);

  const Response r = run("readReg");
  ASSERT_EQ(r.Result, OperateRegeditSuccess) << r.message;
  ASSERT_TRUE(std::holds_alternative<LoginCache>(r.Data));
  const LoginCache& login = std::get<LoginCache>(r.Data);
  // User and phone have different values, so a swap of the two on the way in or out would be
  // noticed.
  EXPECT_EQ(login.UserId, "user-7");
  EXPECT_EQ(login.PhoneNum, "13800000000");
}

TEST_F(DispatchTest, WriteRegWithoutUserAndPhoneStoresEmptyTexts) {
  (void)run("writeReg");
  const Response r = run("readReg");
  ASSERT_TRUE(std::holds_alternative<LoginCache>(r.Data));
  EXPECT_EQ(std::get<LoginCache>(r.Data).UserId, "");
  EXPECT_EQ(std::get<LoginCache>(r.Data).PhoneNum, "");
}

// Nothing was written in this test, so the key can't be opened; the failure carries no data, not
// an empty LoginCache.
TEST_F(DispatchTest, ReadRegWithoutCacheFails) {
  const Response r = run("readReg");
  EXPECT_EQ(r.Result, OperateRegeditFail);
  EXPECT_EQ(r.message, "操作注册表失败");
  EXPECT_TRUE(std::holds_alternative<std::monostate>(r.Data));
}

TEST_F(DispatchTest, DeleteRegRemovesTheCache) {
  (void)run("writeReg", "u", "p");
  const Response d = run("deleteReg");
  EXPECT_EQ(d.Result, OperateRegeditSuccess);
  EXPECT_EQ(d.message, "操作注册表成功");
  EXPECT_EQ(reg.keys.count(kLoginKey), 0u);
  // The second delete finds no key and reports failure, so deleting is not idempotent for the
  // caller.
  EXPECT_EQ(run("deleteReg").Result, OperateRegeditFail);
}

TEST_F(DispatchTest, ProductInfoListsNothingWhenNothingIsInstalled) {
  const Response r = run("productInfo");
  EXPECT_EQ(r.Result, GetProductListSuccess);
  EXPECT_EQ(r.message, "获取产品列表成功");
  ASSERT_TRUE(std::holds_alternative<std::vector<ProductInfo>>(r.Data));
  EXPECT_TRUE(std::get<std::vector<ProductInfo>>(r.Data).empty());
  // An empty list counts as success. The counter shows that it came from looking in the registry
  // and not from a handler that did nothing.
  EXPECT_GT(reg.calls, 0);
}

}  // namespace
}  // namespace ht::kelvane
