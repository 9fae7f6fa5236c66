/*
 * Checks how a child process is started, watched and read back, and how a bare program name is
 * looked up along PATH. Most process tests go through runChild, which starts the helper program
 * with a list of small commands such as "out", "err" or "exit" and returns the outcome; tests that
 * need a folder, variables or a failed start fill in a ProcessSpec themselves. The lookup tests
 * put copies of the same helper into temporary folders and point PATH at them. Environment and
 * current folder belong to the whole process, so the tests change them through scoped objects,
 * declared after the temporary folder they refer to.
 */
#include "platform/process.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "child_test_env.h"

namespace fs = std::filesystem;
using ht::platform::exitStatusText;
using ht::platform::findOnPath;
using ht::platform::ProcessOutcome;
using ht::platform::ProcessSpec;
using ht::platform::runProcess;
using ht::platform::StreamMode;
using namespace ht::test;

namespace {

std::string child() { return programPath(HT_PROGRAMS_DIR, "ht_child"); }

// A child that starts and then fails is still an ok result, with the failure inside the outcome.
// If the start itself fails, the test is marked failed and an empty outcome comes back, so the
// caller's checks still run.
ProcessOutcome runChild(std::vector<std::string> args, StreamMode out = StreamMode::Capture,
                        StreamMode err = StreamMode::Capture) {
  ProcessSpec request;
  request.program = child();
  request.args = std::move(args);
  request.stdoutMode = out;
  request.stderrMode = err;
  auto r = runProcess(request);
  EXPECT_TRUE(r.isOk()) << (r.isOk() ? "" : r.error().text());
  return r.isOk() ? r.value() : ProcessOutcome{};
}

// Splits at line feeds and keeps empty lines, which the empty argument below depends on. A final
// line feed adds no element: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    result.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return result;
}

// The code is held in 64 bits, so 0xFFFFFFFF stays 4294967295 and does not turn into -1. The form
// changes between 65535, printed in decimal, and 65536, printed as 0x10000.
TEST(ExitStatusText, DecimalBelow65536AndLowerCaseHexFrom65536) {
  const struct {
    const char* name;
    int64_t code;
    const char* expected;
  } cases[] = {
      {"one", 1, "exit status 1"},
      {"taskkill not found", 128, "exit status 128"},
      {"largest decimal", 65535, "exit status 65535"},
      {"smallest hex", 65536, "exit status 0x10000"},
      {"access violation", 0xC0000005, "exit status 0xc0000005"},
      {"all bits", 0xFFFFFFFF, "exit status 0xffffffff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(exitStatusText(c.code), c.expected);
  }
}

// The shared cases stop at 255 because a POSIX wait status carries eight bits of the exit code;
// larger codes are added for Windows alone.
TEST(RunProcess, ReportsTheChildsExitCode) {
  struct Case {
    const char* name;
    int64_t code;
    const char* text;
  };
  std::vector<Case> cases = {
      {"success", 0, "exit status 0"},
      {"one", 1, "exit status 1"},
      {"taskkill's no match", 128, "exit status 128"},
      {"largest byte", 255, "exit status 255"},
  };
#ifdef _WIN32
  // Windows keeps the whole 32-bit code.
  cases.push_back({"smallest hex", 65536, "exit status 0x10000"});
  // 3221225477 is 0xC0000005 in decimal, the form in which the code is handed to the child.
  cases.push_back({"status code", 3221225477, "exit status 0xc0000005"});
#endif
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ProcessOutcome o = runChild({"exit", std::to_string(c.code)});
    EXPECT_EQ(o.exitCode, c.code);
    // Zero alone counts as success, yet failureText still has a text for it, "exit status 0".
    EXPECT_EQ(o.succeeded(), c.code == 0);
    EXPECT_EQ(o.failureText(), c.text);
  }
}

#ifndef _WIN32
// Death by a signal is reported apart from an exit code: `signal` holds the number, and the text
// names the signal in place of an exit status.
TEST(RunProcess, ReportsAChildEndedByASignal) {
  const ProcessOutcome o = runChild({"abort"});
  EXPECT_FALSE(o.succeeded());
  EXPECT_EQ(o.signal, SIGABRT);
  EXPECT_EQ(o.failureText(), "signal: aborted");
}
#endif

// Nothing on the way may translate line ends, check the encoding or stop at a NUL. The literal's
// length of 9 is given because its last byte is a NUL, which would otherwise end the string early.
TEST(RunProcess, CapturesEachStreamSeparatelyAndBytesUnchanged) {
  // CR LF, a stray byte pair that is not UTF-8, a NUL and a Chinese character.
  const std::string bytes = std::string("a\r\nb\n\xff\xfe \0", 9) + "\xe4\xb8\xad";
  // The "!" follows the write to standard error, so it also shows that output before and after a
  // write to the other stream is joined in order.
  const ProcessOutcome o = runChild({"hex", "610d0a620aFFfe2000e4b8ad", "err", "to stderr", "out", "!", "exit", "3"});
  EXPECT_EQ(o.out, bytes + "!");
  EXPECT_EQ(o.err, "to stderr");
  EXPECT_EQ(o.exitCode, 3);
}

// The child writes to both streams and still ends with 0, so discarding its output does not make
// its writes fail.
TEST(RunProcess, NullStreamsCaptureNothing) {
  const ProcessOutcome o = runChild({"out", "x", "err", "y"}, StreamMode::Null, StreamMode::Null);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.exitCode, 0);
}

TEST(RunProcess, StartsWithOurOwnStreamsInherited) {
  // Writes "inherited" to the test's own output; what matters is that it starts and ends.
  const ProcessOutcome o = runChild({"err", "inherited\n", "exit", "7"}, StreamMode::Inherit, StreamMode::Inherit);
  EXPECT_EQ(o.exitCode, 7);
  EXPECT_EQ(o.out, "");
}

TEST(RunProcess, StandardInputIsTheNullDevice) {
  // Reading standard input ends at once with nothing read, even when ours is a terminal.
  EXPECT_EQ(runChild({"stdin"}).out, "0\n");
}

// Each stream carries 6291579 bytes, far more than a pipe holds. If the parent read one stream to
// its end before the other, the child would block on the full pipe and neither side would go on.
TEST(RunProcess, ReadsSeveralMegabytesFromBothStreamsWithoutBlocking) {
  const int64_t size = 6 * 1024 * 1024 + 123;
  const ProcessOutcome o = runChild({"flood", std::to_string(size), "exit", "0"});
  EXPECT_EQ(o.out.size(), static_cast<size_t>(size));
  EXPECT_EQ(o.err.size(), static_cast<size_t>(size));
  // The size alone would not notice damaged data; the flood consists of 'x' bytes, so no other
  // byte may turn up.
  EXPECT_EQ(o.out.find_first_not_of('x'), std::string::npos);
}

// With one stream discarded, the reader has a single pipe to drain, a different path from the
// two-stream test above. All 4194304 bytes must still arrive.
TEST(RunProcess, ReadsALargeCaptureWhileTheOtherStreamIsNull) {
  const int64_t size = 4 * 1024 * 1024;
  const ProcessOutcome o = runChild({"flood", std::to_string(size)}, StreamMode::Capture, StreamMode::Null);
  EXPECT_EQ(o.out.size(), static_cast<size_t>(size));
  EXPECT_EQ(o.err, "");
}

TEST(RunProcess, PassesEveryArgumentThroughUnchanged) {
  // On Windows the arguments travel as one command line that the child splits again, hence the
  // blanks, quotes and backslashes before a quote. "%PATH%" and "*.txt" would change if a shell or
  // wildcard expansion came in between. No entry may hold a line feed, as the child's answer is
  // split into lines.
  const std::vector<std::string> args = {
      "plain",
      "with space",
      "",
      "tab\there",
      "quote\"inside",
      "\"",
      "\"\"",
      "ends in backslash\\",
      "ends in two backslashes\\\\",
      "no-blank-backslash\\",
      "back\\\\\"slashes before a quote",
      "a\\\\b\\c",
      "\\\\server\\share\\",
      "D:\\Apps\\Manager",
      "'single quotes'",
      "%PATH%",
      "*.txt",
      "-zip=x y",
      "\xe5\x8d\x87\xe7\xba\xa7 \xc3\xbc\xc3\xb1\xc3\xaf",
      "\xf0\x9f\x98\x80",
  };
  // The leading "argv" is the child's command and is not echoed, so the answer has as many lines
  // as `args` has entries.
  std::vector<std::string> argv = {"argv"};
  argv.insert(argv.end(), args.begin(), args.end());
  const ProcessOutcome o = runChild(argv);
  const std::vector<std::string> got = lines(o.out);
  // Has to stop the test on a mismatch, because the loop below indexes `got` by the positions of
  // `args`.
  ASSERT_EQ(got.size(), args.size()) << o.out;
  for (size_t i = 0; i < args.size(); ++i) {
    SCOPED_TRACE("argument " + std::to_string(i) + ": " + args[i]);
    EXPECT_EQ(got[i], args[i]);
  }
}

// A program that cannot be started is an error of runProcess itself, not an outcome with an exit
// code. The quoted path is fixed text; the reason after it comes from the system and is only
// required to be there.
TEST(RunProcess, FailsToStartAMissingProgramWithTheExecText) {
  TempFolder dir;
  const std::string missing = dir.str() + "/no-such-program" + exeSuffix();
  ProcessSpec request;
  request.program = missing;
  auto r = runProcess(request);
  ASSERT_FALSE(r.isOk());
  const std::string prefix = "exec: \"" + missing + "\": ";
  EXPECT_EQ(r.error().text().substr(0, prefix.size()), prefix);
  EXPECT_GT(r.error().text().size(), prefix.size()) << "a reason follows";
}

TEST(RunProcess, StartsInTheGivenFolderWithTheGivenVariables) {
  TempFolder dir("ht-cwd");
  // Both variables are set in the parent first: one must reach the child untouched, the other must
  // lose to the value in envSet.
  ScopedEnv inherited("HT_PROBE_INHERITED", "from parent");
  ScopedEnv replaced("HT_PROBE_REPLACED", "old");
  ProcessSpec request;
  request.program = child();
  // The bars separate the answers, so one captured string shows the folder and the three variables
  // in turn.
  request.args = {"cwd", "out", "|", "env", "HT_PROBE_INHERITED", "out", "|", "env", "HT_PROBE_REPLACED",
               "out", "|", "env", "HT_PROBE_NEW"};
  request.stdoutMode = StreamMode::Capture;
  request.workDir = dir.str();
  request.envSet = {{"HT_PROBE_REPLACED", "new"}, {"HT_PROBE_NEW", "value with space"}};
  auto r = runProcess(request);
  ASSERT_TRUE(r.isOk()) << r.error().text();
  const std::string out = r->out;
  const size_t bar = out.find('|');
  ASSERT_NE(bar, std::string::npos) << out;
  // The child may spell the folder differently, for instance with symbolic links resolved, so the
  // two are compared as places on disk and not as text.
  EXPECT_TRUE(fs::equivalent(pathFromUtf8(out.substr(0, bar)), dir.path())) << out;
  EXPECT_EQ(out.substr(bar), "|from parent|new|value with space");
}

TEST(RunProcess, InheritsTheCurrentFolderByDefault) {
  TempFolder dir("ht-cwd");
  // Declared after `dir` and so destroyed before it, while the folder still exists.
  ScopedCurrentDir cd(dir.path());
  const ProcessOutcome o = runChild({"cwd"});
  EXPECT_TRUE(fs::equivalent(pathFromUtf8(o.out), dir.path())) << o.out;
}

// A folder holding a copy of the child program under the name "probe".
struct ProbeFolder {
  // create_directories accepts a folder that is already there, which lets a test use the temporary
  // root itself as a probe folder.
  explicit ProbeFolder(const fs::path& dir) : dir(dir) {
    fs::create_directories(dir);
    copyProgram(pathFromUtf8(child()), dir / (std::string("probe") + exeSuffix()));
  }
  std::string probe() const { return utf8(dir / (std::string("probe") + exeSuffix())); }
  fs::path dir;
};

#ifdef _WIN32
constexpr char kPathSep = ';';
#else
constexpr char kPathSep = ':';
#endif

// The first entry has no such program and must be passed over, the second and third both have one,
// and the earlier of the two wins.
TEST(FindOnPath, FindsTheProgramInTheFirstAbsoluteEntryThatHasIt) {
  TempFolder root("ht-path");
  ProbeFolder first(root.path() / "first");
  ProbeFolder second(root.path() / "second");
  fs::create_directories(root.path() / "empty");
  ScopedEnv path("PATH", utf8(root.path() / "empty") + kPathSep + utf8(first.dir) + kPathSep +
                             utf8(second.dir));
  auto found = findOnPath("probe");
  ASSERT_TRUE(found.isOk()) << found.error().text();
  EXPECT_TRUE(fs::equivalent(pathFromUtf8(found.value()), pathFromUtf8(first.probe()))) << found.value();

  // What it finds can be started.
  ProcessSpec request;
  request.program = found.value();
  request.args = {"out", "found"};
  request.stdoutMode = StreamMode::Capture;
  auto r = runProcess(request);
  ASSERT_TRUE(r.isOk()) << r.error().text();
  EXPECT_EQ(r->out, "found");
}

TEST(FindOnPath, NeverLooksInTheCurrentFolderOrRelativeEntries) {
  TempFolder root("ht-path");
  // A probe lies in the current folder and another in "rel", so a search that followed a relative
  // or empty entry would find one and fail the test.
  ProbeFolder here(root.path());
  ProbeFolder relative(root.path() / "rel");
  ScopedCurrentDir cd(root.path());
  const struct {
    const char* name;
    std::string path;
  } cases[] = {
      {"no PATH entries", ""},
      {"dot", "."},
      {"dot slash", "./"},
      {"relative folder", "rel"},
      {"relative with dot", "./rel"},
      {"empty entries around a relative one", std::string(1, kPathSep) + "rel" + kPathSep},
#ifdef _WIN32
      {"rooted without a drive", utf8(root.path()).replace(0, 2, "")},
      {"drive-relative", utf8(root.path()).substr(0, 2) + "rel"},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv path("PATH", c.path);
    auto found = findOnPath("probe");
    // The streamed value is evaluated only when the assertion fails, which is when there is a
    // found path to print.
    ASSERT_FALSE(found.isOk()) << found.value();
    // The wording with %PATH% is the same on each platform, also where variables are not written
    // that way.
    EXPECT_EQ(found.error().text(), "exec: \"probe\": executable file not found in %PATH%");
  }
}

TEST(FindOnPath, FailsWithTheFixedTextWhenNothingMatches) {
  TempFolder root("ht-path");
  // On POSIX a folder normally has execute permission too, so a check of the permission bits alone
  // would accept this one.
  fs::create_directories(root.path() / "taskkill" / "sub");  // a folder of that name is no program
  ScopedEnv path("PATH", root.str());
  auto found = findOnPath("taskkill");
  ASSERT_FALSE(found.isOk());
  EXPECT_EQ(found.error().text(), "exec: \"taskkill\": executable file not found in %PATH%");
}

#ifdef _WIN32
// Each case varies PATHEXT or the name asked for. A name without an extension is completed from
// the list, and a file whose extension is not listed stays unfound even though it lies in the
// folder.
TEST(FindOnPath, TriesThePathextExtensions) {
  TempFolder root("ht-path");
  ProbeFolder dir(root.path() / "bin");
  writeFile(dir.dir / "script.CMD", "@echo off\r\n");
  ScopedEnv path("PATH", utf8(dir.dir));
  const struct {
    const char* name;
    const char* pathext;
    const char* file;
    const char* expected;  // file name found, or "" for none
  } cases[] = {
      {"default extensions", nullptr, "probe", "probe.exe"},
      {"extension given", nullptr, "probe.exe", "probe.exe"},
      {"case of PATHEXT ignored", ".COM;.EXE", "probe", "probe.exe"},
      {"cmd by PATHEXT", ".COM;.EXE;.BAT;.CMD", "script", "script.CMD"},
      {"extension not in PATHEXT", ".COM;.BAT", "probe", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // nullopt stands for a variable that is not set, so the first two cases rely on the built-in
    // list of extensions.
    ScopedEnv pathext("PATHEXT", c.pathext ? std::optional<std::string>(c.pathext) : std::nullopt);
    auto found = findOnPath(c.file);
    if (*c.expected == '\0') {
      EXPECT_FALSE(found.isOk());
      // Skips the comparison below, which needs a found path.
      continue;
    }
    ASSERT_TRUE(found.isOk()) << found.error().text();
    EXPECT_TRUE(fs::equivalent(pathFromUtf8(found.value()), dir.dir / c.expected)) << found.value();
  }
}
#else
// The plain file comes first in PATH and has the right name, but a script line does not make it
// executable. The search must go on to the next entry and not stop with an error.
TEST(FindOnPath, SkipsFilesThatAreNotExecutable) {
  TempFolder root("ht-path");
  fs::create_directories(root.path() / "plain");
  writeFile(root.path() / "plain" / "probe", "#!/bin/sh\n");
  ProbeFolder exec(root.path() / "exec");
  ScopedEnv path("PATH", utf8(root.path() / "plain") + ":" + utf8(exec.dir));
  auto found = findOnPath("probe");
  ASSERT_TRUE(found.isOk()) << found.error().text();
  EXPECT_EQ(found.value(), exec.probe());
}
#endif

}  // namespace
