// Runs the built kelvane as a child process and checks its standard output, standard error
// and exit status byte for byte. The same list runs natively and, for the Windows build,
// with kelvane.exe under Wine (the command line then travels as UTF-16).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "child_test_env.h"
#include "platform/process.h"

namespace ht {
namespace {

// There is no newline at the end, and the tests compare the whole output, so an added one would
// fail them.
const std::string kZero = R"({"result":0,"data":null,"msg":""})";

// The help text as kelvane prints it when started as `program`.
std::string helpFor(const std::string& program) {
  // The program's name goes in just as it was passed to the process, path included. The Chinese
  // descriptions are compared as bytes, so output in another encoding than this file's would fail.
  return "Usage of " + program +
         ":\n"
         "  -method string\n"
         "    \t方法\n"
         "  -phone string\n"
         "    \t手机号\n"
         "  -user string\n"
         "    \t用户id\n";
}

platform::ProcessOutcome runKelvane(const std::vector<std::string>& args, const std::string& program = HT_KELVANE_EXE) {
  platform::ProcessSpec request;
  request.program = program;
  request.args = args;
  request.stdoutMode = platform::StreamMode::Capture;
  request.stderrMode = platform::StreamMode::Capture;
  Result<platform::ProcessOutcome> r = platform::runProcess(request);
  EXPECT_TRUE(r.isOk()) << (r.isOk() ? "" : r.error().text());
  // Exit status -1 is neither the 0 nor the 2 that the tests expect, so their own checks fail as
  // well.
  return r.isOk() ? r.value() : platform::ProcessOutcome{-1, 0, "", ""};
}

TEST(KelvaneFrame, NoOptionsPrintsExactlyTheZeroResponse) {
  const platform::ProcessOutcome o = runKelvane({});
  EXPECT_EQ(o.exitCode, 0);
  EXPECT_EQ(o.out, kZero);
  // Pins the length of the expected text too, so an accidental edit of kZero is noticed.
  EXPECT_EQ(o.out.size(), 33u);
  EXPECT_EQ(o.err, "");
}

struct AnswerCase {
  const char* name;
  std::vector<std::string> args;
};

TEST(KelvaneFrame, MethodsWithoutAHandlerAnswerTheZeroResponse) {
  // Method names have to match exactly, including case and spaces. The cases with -nope or -h
  // after a stray argument, "-" or "--" show that reading has stopped: had it gone on, there would
  // be an error or the help text instead of the zero response.
  const AnswerCase cases[] = {
      {"unknown method", {"-method", "nothing"}},
      {"other case", {"-method", "WriteReg"}},
      {"all lower case", {"-method=readreg"}},
      {"surrounding space", {"-method", " readReg "}},
      {"empty method", {"--method="}},
      {"unused options only", {"-user", "u", "-phone", "138"}},
      {"non-ASCII method", {"-method", "读取注册表"}},
      {"stray argument stops reading: later unknown option unread", {"-method", "x", "stray", "-nope"}},
      {"lone dash stops reading", {"-", "-nope"}},
      {"double dash stops reading", {"--", "-h"}},
      {"value taken whatever it begins with", {"-method", "-h"}},
  };
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(c.name);
    const platform::ProcessOutcome o = runKelvane(c.args);
    EXPECT_EQ(o.exitCode, 0);
    EXPECT_EQ(o.out, kZero);
    EXPECT_EQ(o.err, "");
  }
}

// Help that was asked for ends with 0, unlike the same text after an option error, which ends with
// 2. A value given to it, as in -h=1, makes no difference.
TEST(KelvaneFrame, HelpRequestWritesTheHelpTextToStandardError) {
  const AnswerCase cases[] = {
      {"-h", {"-h"}},
      {"-help", {"-help"}},
      {"--help", {"--help"}},
      {"with a value", {"-h=1"}},
      {"after an option", {"-method", "readReg", "-help"}},
  };
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(c.name);
    const platform::ProcessOutcome o = runKelvane(c.args);
    EXPECT_EQ(o.exitCode, 0);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, helpFor(HT_KELVANE_EXE));
  }
}

struct ErrorCase {
  const char* name;
  std::vector<std::string> args;
  std::string message;
};

TEST(KelvaneFrame, OptionErrorsWriteMessageAndHelpAndEndWithTwo) {
  // An unknown option is reported with one dash however it was typed, and without its value:
  // --name=x gives "-name". A syntax error quotes the whole argument. Arguments are read from left
  // to right, so -nope before -h is an error and not a request for help. The name above U+FFFF
  // takes two UTF-16 units on the Windows command line and must come back as the same UTF-8 bytes.
  const ErrorCase cases[] = {
      {"unknown option", {"-nope"}, "flag provided but not defined: -nope"},
      {"other case of an option", {"-Method", "readReg"}, "flag provided but not defined: -Method"},
      {"unknown option with value", {"--name=x"}, "flag provided but not defined: -name"},
      {"missing value", {"-user", "u", "-method"}, "flag needs an argument: -method"},
      {"three dashes", {"---method", "readReg"}, "bad flag syntax: ---method"},
      {"dash equals", {"-=readReg"}, "bad flag syntax: -=readReg"},
      {"two dashes equals", {"--=x"}, "bad flag syntax: --=x"},
      {"first problem wins", {"-nope", "-h"}, "flag provided but not defined: -nope"},
      {"non-ASCII option name", {"-方法", "x"}, "flag provided but not defined: -方法"},
      {"option name above U+FFFF", {"-\xF0\x9F\x98\x80"}, "flag provided but not defined: -\xF0\x9F\x98\x80"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    const platform::ProcessOutcome o = runKelvane(c.args);
    EXPECT_EQ(o.exitCode, 2);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, c.message + "\n" + helpFor(HT_KELVANE_EXE));
  }
}

// The help text's first line names the program as invoked: here a copy in a folder whose
// name has Chinese text and a space, so the name crosses the command line as UTF-16 on Windows.
TEST(KelvaneFrame, HelpNamesTheProgramAsInvoked) {
  test::TempFolder dir("kelvane-frame");
  const std::filesystem::path folder = dir.path() / test::pathFromUtf8("查询 工具");
  std::filesystem::create_directories(folder);
  const std::filesystem::path copy = folder / (std::string("kelvane") + test::exeSuffix());
  // Runs a copy because the path of the built program is fixed, while this test needs to choose
  // the folder's name.
  test::copyProgram(test::pathFromUtf8(HT_KELVANE_EXE), copy);

  const std::string program = test::utf8(copy);
  const platform::ProcessOutcome o = runKelvane({"-help"}, program);
  EXPECT_EQ(o.exitCode, 0);
  EXPECT_EQ(o.out, "");
  // The whole path is expected in the first line, not just the file name, so the space and the
  // Chinese characters must come through unchanged.
  EXPECT_EQ(o.err, helpFor(program));
}

}  // namespace
}  // namespace ht
