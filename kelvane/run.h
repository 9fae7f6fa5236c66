// The query tool's run: options, dispatch, the JSON answer on standard output.
#pragma once

#include <string>
#include <vector>

#include "platform/fs.h"
#include "platform/registry.h"

namespace ht::kelvane {

// What one run leaves behind: the bytes for standard output and standard error and the
// exit status.
struct QueryOutcome {
  std::string out;
  std::string err;
  int status = 0;
};

// Reads the options of `args` (the first being the program name as invoked), dispatches and
// renders the answer. Status 0 with the JSON text on `out` after any method; status 0 with
// the help text on `err` for the help request; status 2 with the message line and the help
// text on `err` for an option error (nothing on `out` in both cases).
QueryOutcome runQuery(const std::vector<std::string>& args, platform::Registry& reg, platform::FileSystem& fs);

// Runs one query against the machine's registry and file system, writes its outcome to the
// standard streams (a failed write is ignored) and returns the exit status.
int runKelvane(const std::vector<std::string>& args);

}  // namespace ht::kelvane
