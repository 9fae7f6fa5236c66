// Child processes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"

namespace ht::platform {

enum class StreamMode {
  Null,     // the null device
  Inherit,  // this process's own stream
  Capture,  // read whole into a buffer, alongside the child, so it never blocks
};

struct ProcessSpec {
  std::string program;            // a path, used as given (no search; see findOnPath)
  std::vector<std::string> args;  // after the program name (argv[0] is the program itself)
  StreamMode stdoutMode = StreamMode::Null;
  StreamMode stderrMode = StreamMode::Null;
  // Standard input is always the null device. By default the child inherits the current
  // folder and the environment; these two are for callers that must set them (tests).
  std::string workDir;                                         // empty: the current folder
  std::vector<std::pair<std::string, std::string>> envSet;     // variables set or replaced
};

struct ProcessOutcome {
  int64_t exitCode = 0;  // Windows: the DWORD exit code; POSIX: the exit status, -1 when signalled
  int signal = 0;        // POSIX: the signal that ended the child, 0 when it exited
  std::string out;       // captured standard output (Capture only)
  std::string err;       // captured standard error (Capture only)

  bool succeeded() const { return exitCode == 0 && signal == 0; }
  // "exit status N" (see exitStatusText), or "signal: <name>" for a child ended by a signal.
  std::string failureText() const;
};

// A started child process.
class ChildProcess {
 public:
  // A child not waited for is waited for here.
  virtual ~ChildProcess() = default;
  // Reads its captured output to the end and waits until it has ended; the outcome is that of
  // runProcess. A second call returns the same outcome.
  virtual ProcessOutcome wait() = 0;
};

// Starts the program as runProcess does and returns at once. A child writing more to a
// captured stream than the pipe holds waits until wait() reads it. Fails as runProcess does.
Result<std::unique_ptr<ChildProcess>> startProcess(const ProcessSpec& request);

// Starts the program, waits until it has ended and its captured output has been read to the
// end. Fails only when it can't be started: `exec: "<program>": <reason>`.
Result<ProcessOutcome> runProcess(const ProcessSpec& request);

// Looks `name` up in the PATH entries only, taking only absolute entries (never the current
// folder, never a relative entry); on Windows with the PATHEXT extensions (a name that already
// ends in one of them is tried as it stands first). Returns the full path of the first match.
// Fails with `exec: "<name>": executable file not found in %PATH%`.
Result<std::string> findOnPath(const std::string& name);

// The failure text of a non-zero exit: "exit status N" (N >= 65536 as 0x and lower-case hex,
// the form of Windows status codes such as 0xc0000005).
inline std::string exitStatusText(int64_t exitCode) {
  if (exitCode < 65536) return "exit status " + std::to_string(exitCode);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string digits;
  for (auto v = static_cast<uint64_t>(exitCode); v != 0; v >>= 4) digits.insert(digits.begin(), kHex[v & 15]);
  return "exit status 0x" + digits;
}

}  // namespace ht::platform
