/*
 * Turns a command line into a call of one verb. The first argument after the program's name is
 * looked up in a fixed table, and the verb gets the remaining arguments and the file system; its
 * return value becomes the result. Help that was asked for returns 0, while a missing or unknown
 * verb prints the same text and returns 2.
 */
#include "htpack_run.h"

#include <array>
#include <functional>
#include <string_view>

#include "keygen.h"
#include "make.h"
#include "packsign_run.h"
#include "platform/console.h"
#include "show.h"
#include "verify.h"

namespace ht::htpack {
namespace {

constexpr std::string_view kGeneralHelp =
    "Usage: htpack <verb> [options]\n"
    "  sign    signs a package: -key PRIVATE.pem -release N -in P.zip -out S.zip\n"
    "  verify  checks a package as the updater would: -in P.zip [-keys \"A.pub.pem;B.pub.pem\"] [-old DIR]\n"
    "  show    tells what a package holds: -in P.zip\n"
    "  make    packs a release folder with its manifest: -new DIR -out P.zip [-old DIR [-delta [-old-release N]]]\n"
    "          [-release N] [-key K.pem]\n"
    "  keygen  makes a signing key pair: -out NAME (NAME.pem, NAME.pub.pem)\n"
    "\"htpack <verb> -h\" prints the options of a verb.\n";

using Verb = std::function<int(const std::vector<std::string>&, platform::FileSystem&)>;

struct NamedVerb {
  std::string_view name;
  Verb run;
};

// The table is built on the first call and kept. "sign" needs a lambda because runSign takes a
// third argument, the program's name.
const std::array<NamedVerb, 5>& verbs() {
  static const std::array<NamedVerb, 5> table = {{
      {"sign", [](const auto& args, auto& fs) { return packsign::runSign(args, fs, "htpack"); }},
      {"verify", runVerify},
      {"show", runShow},
      {"make", runMake},
      {"keygen", runKeygen},
  }};
  return table;
}

// One or two dashes are accepted, so "-h", "--h", "-help" and "--help" all count; a bare "help"
// doesn't and is looked up as a verb.
bool asksForHelp(std::string_view arg) {
  if (arg.starts_with("--"))
    arg.remove_prefix(2);
  else if (arg.starts_with("-"))
    arg.remove_prefix(1);
  else
    return false;
  return arg == "h" || arg == "help";
}

}  // namespace

int runHtpack(const std::vector<std::string>& args, platform::FileSystem& fs) {
  if (args.size() < 2) {
    (void)platform::writeStderr(std::string(kGeneralHelp));
    return 2;
  }
  const std::string& verb = args[1];
  if (asksForHelp(verb)) {
    (void)platform::writeStderr(std::string(kGeneralHelp));
    return 0;
  }
  for (const NamedVerb& named : verbs()) {
    if (named.name != verb) continue;
    // The verb reads the rest as a program of its own, "htpack <verb>", would.
    std::vector<std::string> verbArgs{"htpack " + verb};
    // {"htpack", "make", "-new", "DIR"} becomes {"htpack make", "-new", "DIR"}, so options start
    // at index 1 for the verb. The size check above ensures that begin() + 2 is within the vector
    // or at its end.
    verbArgs.insert(verbArgs.end(), args.begin() + 2, args.end());
    return named.run(verbArgs, fs);
  }
  (void)platform::writeStderr("unknown verb: " + verb + "\n" + std::string(kGeneralHelp));
  return 2;
}

int runHtpack(const std::vector<std::string>& args) {
  return runHtpack(args, platform::realFileSystem());
}

}  // namespace ht::htpack
