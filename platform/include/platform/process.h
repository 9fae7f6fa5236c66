// Child processes.
#pragma once

#include <string>
#include <vector>

#include "common/result.h"

namespace ht::platform {

enum class StreamMode {
  Null,     // the null device
  Inherit,  // this process's own stream
  Capture,  // read whole into a buffer, alongside the child, so it never blocks
};

struct ProcessSpec {
  std::string program;             // a path, used as given
  std::vector<std::string> args;   // after the program name (argv[0] is the program itself)
  StreamMode stdoutMode = StreamMode::Null;
  StreamMode stderrMode = StreamMode::Null;
  // Standard input is always the null device. The child inherits the current folder and environment.
};

struct ProcessOutcome {
  int64_t exitCode = 0;  // Windows: the DWORD exit code
  std::string out;       // captured standard output (Capture only)
  std::string err;       // captured standard error (Capture only)
};

// Starts the program, waits until it has ended and its captured output has been read to the
// end. Fails only when it can't be started ("exec: \"<program>\": <reason>").
Result<ProcessOutcome> runProcess(const ProcessSpec& spec);

// Looks `name` up in the PATH entries only, taking only absolute entries (never the current
// folder, never a relative entry); on Windows with the PATHEXT extensions.
// Fails with `exec: "<name>": executable file not found in %PATH%`.
Result<std::string> findOnPath(const std::string& name);

// The failure text of a non-zero exit: "exit status N" (N >= 65536 as 0x and lower-case hex).
std::string exitStatusText(int64_t exitCode);

}  // namespace ht::platform
