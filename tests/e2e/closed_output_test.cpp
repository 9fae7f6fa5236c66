// The built programs with standard output and error going to a pipe nobody reads any more, as
// when the reading end of a shell pipeline has already gone. Their writes fail; the programs
// end as they would otherwise, with their usual status. (Natively the failed write would raise
// SIGPIPE; Windows has no such signal, so only the native build needs this check.)
#ifndef _WIN32

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace ht {
namespace {

// The wait status of `program` run with both output streams on a pipe whose read end is closed.
int runWithClosedOutput(const std::string& program, const std::vector<std::string>& args) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2 failed";
    return -1;
  }
  ::close(fds[0]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  // The child must meet the default action of SIGPIPE, whatever this process does with it.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t pipeSignal;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &pipeSignal);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  std::vector<std::string> all = {program};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ADD_FAILURE() << "posix_spawn failed: " << rc;
    return -1;
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

TEST(ClosedOutput, ProgramsEndWithTheirUsualStatus) {
  const struct {
    const char* name;
    std::string program;
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {"kelvane's zero response", HT_KELVANE_EXE, {}, 0},
      {"kelvane's help text", HT_KELVANE_EXE, {"-h"}, 0},
      {"kelvane's option error", HT_KELVANE_EXE, {"-force"}, 2},
      {"updater's help text", HT_UPDATER_EXE, {"-h"}, 0},
      {"updater's option error", HT_UPDATER_EXE, {"-force"}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int status = runWithClosedOutput(c.program, c.args);
    ASSERT_FALSE(WIFSIGNALED(status)) << "ended by signal " << WTERMSIG(status);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.status);
  }
}

}  // namespace
}  // namespace ht

#endif
