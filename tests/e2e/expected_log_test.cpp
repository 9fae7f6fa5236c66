// The update log's fixed texts are a contract: support staff and other programs read its lines by
// their exact bytes. The end-to-end tests build the lines they expect from the updater's own table
// of texts, so the bytes of each text are held here, and the builder's lines shown whole.
#include "expected_log.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>

using namespace ht::test;

namespace {

TEST(LogTexts, EachFixedTextHasItsExactBytes) {
  const struct {
    const char* name;
    std::string_view text;
    std::string_view bytes;
  } cases[] = {
      {"log open failed", msg::kLogOpenFailed, "Failed to open log file:"},
      {"log opened", msg::kLogOpened, "Success init log file"},
      {"backup", msg::kBackup, "备份目标文件夹:%s，目标目录%s"},
      {"unzip", msg::kUnzip, "解压压缩包%s,目标目录%s"},
      {"taskkill command", msg::kTaskkillCommand, "杀死进程命令: taskkill /F /IM harlowin.exe"},
      {"taskkill result", msg::kTaskkillResult, "执行taskkill结果:%s"},
      {"install", msg::kInstall, "正在升级文件中:%s,目标目标%s"},
      {"install failed", msg::kInstallFailed, "升级系统失败:%s"},
      {"rollback", msg::kRollback, "回滚备份文件:%s，到路径:%s"},
      {"succeeded", msg::kSucceeded, "升级系统成功"},
      {"restart", msg::kRestart, "重启软件管家"},
      {"copy failed", msg::kCopyFailed, "复制文件出错:%s"},
      {"recover forward", msg::kRecoverForward, "完成中断的升级:%s，到路径:%s"},
      {"recover back", msg::kRecoverBack, "回滚中断的升级:%s，到路径:%s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.text, c.bytes);
  }
}

TEST(ExpectedLog, ARunsLinesAreWholeWithTheirOperandsEscaped) {
  const std::string dir = "D:\\Apps\\Manager";
  const struct {
    const char* name;
    std::string line;
    std::string expected;
  } cases[] = {
      {"backup", logs::backup(dir),
       R"(time=T level=info msg="备份目标文件夹:D:\\Apps\\Manager，目标目录D:\\Apps\\Manager/update/backup")"},
      {"unzip of a quoted path", logs::unzip("C:\\a \"b\".zip", dir),
       R"(time=T level=info msg="解压压缩包C:\\a \"b\".zip,目标目录D:\\Apps\\Manager/update/unzip")"},
      {"taskkill result masked", logs::taskkillResult(),
       R"(time=T level=info msg="执行taskkill结果:<taskkill output>")"},
      {"install", logs::install(dir),
       R"(time=T level=info msg="正在升级文件中:D:\\Apps\\Manager/update/unzip,目标目标D:\\Apps\\Manager")"},
      {"copy failed", logs::copyFailed("x.dll"), R"(time=T level=error msg="复制文件出错:x.dll")"},
      {"rollback of an empty -dir", logs::rollback(""),
       R"(time=T level=info msg="回滚备份文件:update/backup，到路径:")"},
      {"recovery undone", logs::undoneInterrupted("/opt/m"),
       R"(time=T level=info msg="回滚中断的升级:/opt/m/update/backup，到路径:/opt/m")"},
      {"start of a failure", logLineStart("error", fixedStart(msg::kInstallFailed)),
       R"(time=T level=error msg="升级系统失败:)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.line, c.expected);
  }
}

TEST(ExpectedLog, AFormatGivenTheWrongCountOfOperandsFailsTheTest) {
  EXPECT_NONFATAL_FAILURE(filledIn(msg::kBackup, {"one"}), "too few operands");
  EXPECT_NONFATAL_FAILURE(filledIn(msg::kSucceeded, {"one"}), "too many operands");
}

}  // namespace
