// Another program holding a file of the installation open (tests/programs/file_holder), as an
// application still ending or a virus scanner holds it, for the tests of files held during an
// install: started before the updater's run, it holds the file until the run has stopped the
// manager application and then for a while longer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <future>
#include <string>

#include "platform/process.h"
#include "updater_fixture.h"

namespace ht::test {

struct Holder {
  std::string file;     // relative to the installation folder
  const char* sharing;  // "read" or "none"
  int64_t holdMs;       // after the stop
};

// A holder started before the run, stopped (if it still holds) when the test is done with it. It
// counts the stop from the line the run logs after taskkill, so the update log must hold none
// from an earlier run when it starts.
class RunningHolder {
 public:
  RunningHolder(const UpdaterSandbox& box, const Holder& h, int n);
  ~RunningHolder();
  RunningHolder(const RunningHolder&) = delete;
  RunningHolder& operator=(const RunningHolder&) = delete;

  bool waitUntilHolding() const;
  // What the holder wrote of itself: "holding", "stop seen", "let go <ms>" or "let go early".
  std::string report() const;

 private:
  std::filesystem::path report_;
  platform::ProcessSpec spec_;
  std::future<Result<platform::ProcessOutcome>> run_;
};

}  // namespace ht::test
