// Child processes over posix_spawn, with captured streams drained through poll.
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "fd.h"

extern char** environ;

namespace ht::platform {
namespace {

class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&fa_); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_;
};

class SpawnAttr {
 public:
  SpawnAttr() { posix_spawnattr_init(&attr_); }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr_); }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

Error startError(const std::string& program, int err) {
  return Error("exec: \"" + program + "\": " + std::strerror(err));
}

// The environment for the child: ours, with `set` applied on top.
std::vector<std::string> childEnvironment(const std::vector<std::pair<std::string, std::string>>& set) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& kv : set) replaced = replaced || kv.first == name;
    if (!replaced) env.push_back(entry);
  }
  for (const auto& kv : set) env.push_back(kv.first + "=" + kv.second);
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> ptrs;
  for (auto& t : texts) ptrs.push_back(t.data());
  ptrs.push_back(nullptr);
  return ptrs;
}

// Reads every captured pipe to its end at once, so a child that fills one pipe while we
// wait on the other never blocks.
void drain(Fd& outFd, std::string& out, Fd& errFd, std::string& err) {
  char buf[65536];
  while (outFd.valid() || errFd.valid()) {
    pollfd fds[2];
    nfds_t n = 0;
    Fd* owners[2];
    std::string* sinks[2];
    if (outFd.valid()) {
      fds[n] = {outFd.get(), POLLIN, 0};
      owners[n] = &outFd;
      sinks[n++] = &out;
    }
    if (errFd.valid()) {
      fds[n] = {errFd.get(), POLLIN, 0};
      owners[n] = &errFd;
      sinks[n++] = &err;
    }
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      // Closing our read ends lets the child run on (it gets EPIPE) rather than block.
      outFd.reset(-1);
      errFd.reset(-1);
      return;
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        owners[i]->reset(-1);
      }
    }
  }
}

// Sets up one of the child's output streams; `readEnd` receives our end of a capture pipe.
int redirect(FileActions& fa, StreamMode mode, int target, int nullFd, Fd& readEnd, Fd& writeEnd) {
  switch (mode) {
    case StreamMode::Inherit:
      return 0;
    case StreamMode::Null:
      return posix_spawn_file_actions_adddup2(fa.get(), nullFd, target);
    case StreamMode::Capture: {
      int p[2];
      if (::pipe2(p, O_CLOEXEC) != 0) return errno;
      readEnd.reset(p[0]);
      writeEnd.reset(p[1]);
      return posix_spawn_file_actions_adddup2(fa.get(), p[1], target);
    }
  }
  return 0;
}

bool isExecutableFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

}  // namespace

std::string ProcessOutcome::failureText() const {
  if (signal == 0) return exitStatusText(exitCode);
  std::string name = ::strsignal(signal);
  if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
  return "signal: " + name;
}

namespace {

// A started child: its process id and our ends of its capture pipes, drained by wait().
class PosixChild final : public ChildProcess {
 public:
  PosixChild(pid_t pid, Fd outRead, Fd errRead)
      : pid_(pid), outRead_(std::move(outRead)), errRead_(std::move(errRead)) {}
  ~PosixChild() override {
    if (!waited_) (void)wait();
  }

  ProcessOutcome wait() override {
    if (waited_) return outcome_;
    waited_ = true;
    drain(outRead_, outcome_.out, errRead_, outcome_.err);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFSIGNALED(status)) {
      outcome_.exitCode = -1;
      outcome_.signal = WTERMSIG(status);
    } else {
      outcome_.exitCode = WEXITSTATUS(status);
    }
    return outcome_;
  }

 private:
  pid_t pid_;
  Fd outRead_, errRead_;
  bool waited_ = false;
  ProcessOutcome outcome_;
};

}  // namespace

Result<std::unique_ptr<ChildProcess>> startProcess(const ProcessSpec& request) {
  Fd nullFd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!nullFd.valid()) return startError(request.program, errno);

  FileActions fa;
  Fd outRead, outWrite, errRead, errWrite;
  int rc = posix_spawn_file_actions_adddup2(fa.get(), nullFd.get(), STDIN_FILENO);
  if (rc == 0) rc = redirect(fa, request.stdoutMode, STDOUT_FILENO, nullFd.get(), outRead, outWrite);
  if (rc == 0) rc = redirect(fa, request.stderrMode, STDERR_FILENO, nullFd.get(), errRead, errWrite);
  if (rc == 0 && !request.workDir.empty()) rc = posix_spawn_file_actions_addchdir_np(fa.get(), request.workDir.c_str());
  if (rc != 0) return startError(request.program, rc);

  // The child starts with default signal handling and an empty mask, whatever ours are.
  SpawnAttr attr;
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(attr.get(), &none);
  posix_spawnattr_setsigdefault(attr.get(), &defaults);
  posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argv{request.program};
  argv.insert(argv.end(), request.args.begin(), request.args.end());
  std::vector<char*> argvPtrs = pointers(argv);
  std::vector<std::string> env = childEnvironment(request.envSet);
  std::vector<char*> envPtrs = pointers(env);

  pid_t pid = 0;
  rc = posix_spawn(&pid, request.program.c_str(), fa.get(), attr.get(), argvPtrs.data(), envPtrs.data());
  if (rc != 0) return startError(request.program, rc);
  // Only the child may hold the write ends now, so its exit ends our reads.
  outWrite.reset(-1);
  errWrite.reset(-1);
  nullFd.reset(-1);
  return std::unique_ptr<ChildProcess>(std::make_unique<PosixChild>(pid, std::move(outRead), std::move(errRead)));
}

Result<ProcessOutcome> runProcess(const ProcessSpec& request) {
  auto child = startProcess(request);
  if (!child) return child.error();
  return (*child)->wait();
}

Result<std::string> findOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  const std::string entries = path != nullptr ? path : "";
  size_t start = 0;
  while (start <= entries.size()) {
    size_t end = entries.find(':', start);
    if (end == std::string::npos) end = entries.size();
    const std::string dir = entries.substr(start, end - start);
    start = end + 1;
    // An empty or relative entry names the current folder or one below it: never searched.
    if (dir.empty() || dir[0] != '/' || name.empty() || name.find('/') != std::string::npos) continue;
    const std::string candidate = dir.back() == '/' ? dir + name : dir + "/" + name;
    if (isExecutableFile(candidate)) return candidate;
  }
  return Error("exec: \"" + name + "\": executable file not found in %PATH%", ErrorKind::NotFound);
}

}  // namespace ht::platform
