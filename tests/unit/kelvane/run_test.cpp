/*
 * Runs whole command lines through runQuery against fakes of the registry and the file system, and
 * checks the answer text, the error text and the exit status. An answer goes to out with status 0,
 * even when the registry operation failed and the JSON carries result 1. A help request or an
 * option error leaves out empty and puts the help text in err. The fake registry lives as long as
 * the test, so later runs see what earlier ones wrote.
 */
#include "run.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frame_fakes.h"

namespace ht::kelvane {
namespace {

const std::string kHelp =
    "Usage of kelvane:\n"
    "  -method string\n"
    "    \t方法\n"
    "  -phone string\n"
    "    \t手机号\n"
    "  -user string\n"
    "    \t用户id\n";

const std::string kZero = R"({"result":0,"data":null,"msg":""})";

class RunQueryTest : public ::testing::Test {
 protected:
  // Puts the program name first, so the options start at index 1 as they do in main.
  QueryOutcome run(std::vector<std::string> rest) {
    std::vector<std::string> args = {"kelvane"};
    args.insert(args.end(), rest.begin(), rest.end());
    return runQuery(args, reg, fs);
  }
  fakes::MemoryRegistry reg;
  fakes::NoFileSystem fs;
};

struct AnswerCase {
  const char* name;
  std::vector<std::string> args;
  std::string out;
};

TEST_F(RunQueryTest, AnswersWithTheJsonTextAndStatusZero) {
  // The order matters: the cases share one registry, so write, read, delete and read again form a
  // sequence, and the last read fails because the delete came before it.
  const AnswerCase cases[] = {
      {"no options", {}, kZero},
      {"unknown method", {"-method", "nothing"}, kZero},
      {"other case", {"-method", "ReadReg"}, kZero},
      {"only unused options", {"-user", "u", "-phone", "p"}, kZero},
      {"empty method", {"-method="}, kZero},
      {"write", {"--method=writeReg", "-user", "u1", "-phone", "138"},
       R"({"result":0,"data":null,"msg":"操作注册表成功"})"},
      {"read after write", {"-method", "readReg"}, ""},  // checked below: data varies with the clock
      {"stray word ends the options", {"-method", "deleteReg", "stray", "-method", "readReg"},
       R"({"result":0,"data":null,"msg":"操作注册表成功"})"},
      {"read after delete", {"-method=readReg"}, R"({"result":1,"data":null,"msg":"操作注册表失败"})"},
  };
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(c.name);
    const QueryOutcome o = run(c.args);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "");
    // An empty out marks the case whose login time can't be known beforehand, so only the text up
    // to that number is compared; rfind with position 0 matches only at the start.
    if (c.out.empty()) {
      EXPECT_EQ(o.out.rfind(R"({"result":0,"data":{"user":"u1","phone":"138","login":)", 0), 0u) << o.out;
    } else {
      EXPECT_EQ(o.out, c.out);
    }
  }
}

TEST_F(RunQueryTest, StrayArgumentLeavesLaterOptionsUnread) {
  (void)run({"-method", "writeReg", "-user", "first", "stray", "-user", "second"});
  const QueryOutcome o = run({"-method", "readReg"});
  EXPECT_NE(o.out.find(R"("user":"first")"), std::string::npos) << o.out;
}

TEST_F(RunQueryTest, HelpRequestWritesOnlyTheHelpText) {
  for (const char* h : {"-h", "-help", "--help", "--h"}) {
    SCOPED_TRACE(h);
    const QueryOutcome o = run({"-method", "writeReg", h});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, kHelp);
  }
  // The -method writeReg ahead of the help option must have no effect, so the registry may not be
  // touched until the options are parsed to their end.
  EXPECT_EQ(reg.calls, 0);
}

struct ErrorCase {
  const char* name;
  std::vector<std::string> args;
  std::string message;
};

TEST_F(RunQueryTest, OptionErrorsWriteMessageAndHelpAndStatusTwo) {
  const ErrorCase cases[] = {
      {"unknown option", {"-method", "writeReg", "-name", "x"}, "flag provided but not defined: -name"},
      {"missing value", {"-method"}, "flag needs an argument: -method"},
      {"three dashes", {"---method", "readReg"}, "bad flag syntax: ---method"},
      {"dash equals", {"-=readReg"}, "bad flag syntax: -=readReg"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    const QueryOutcome o = run(c.args);
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, c.message + "\n" + kHelp);
  }
  EXPECT_EQ(reg.calls, 0);
}

}  // namespace
}  // namespace ht::kelvane
