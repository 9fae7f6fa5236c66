#include "run.h"

#include <array>

#include "common/options.h"
#include "dispatch.h"
#include "param.h"
#include "platform/console.h"

namespace ht::kelvane {
namespace {

// The options of Param; this table drives both the reading and the help text.
const std::array<OptionSpec, 3> kOptions = {{
    {"method", OptionKind::String, "方法"},
    {"user", OptionKind::String, "用户id"},
    {"phone", OptionKind::String, "手机号"},
}};

Param paramFrom(const ParsedOptions& options) {
  Param p;
  p.method = options.text("method");
  p.user = options.text("user");
  p.phone = options.text("phone");
  return p;
}

}  // namespace

QueryOutcome runQuery(const std::vector<std::string>& args, platform::Registry& reg, platform::FileSystem& fs) {
  const OptionReading reading = readOptions(kOptions, args);
  if (reading.outcome != OptionOutcome::Parsed) {
    // The help request (0) or an option error (2): nothing is dispatched, stdout stays empty.
    return QueryOutcome{"", reading.stderrText, reading.exitStatus};
  }
  const Response response = dispatch(paramFrom(reading.options), reg, fs);
  // Every method, whatever its outcome, ends with status 0: the outcome is in the response.
  return QueryOutcome{toString(response), "", 0};
}

int runKelvane(const std::vector<std::string>& args) {
  const QueryOutcome outcome = runQuery(args, platform::realRegistry(), platform::realFileSystem());
  if (!outcome.err.empty()) (void)platform::writeStderr(outcome.err);
  if (!outcome.out.empty()) (void)platform::writeStdout(outcome.out);
  return outcome.status;
}

}  // namespace ht::kelvane
