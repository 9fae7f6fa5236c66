// The query tool's run: options, dispatch, the JSON answer on standard output.
#pragma once

#include <string>
#include <vector>

namespace ht::kelvane {

// Runs one query with `args` (the first being the program name) and returns the exit status.
int runKelvane(const std::vector<std::string>& args);

}  // namespace ht::kelvane
