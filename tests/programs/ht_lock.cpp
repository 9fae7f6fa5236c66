// A small program that takes the update lock of a folder the way a run does (FileSystem::
// lockFolder), for tests of the lock between processes:
//   ht_lock FOLDER          take it, write "held" and let it go by ending; "busy" when another
//                           process holds it
//   ht_lock FOLDER abort    take it, write "held" and end abnormally while holding it
//   ht_lock FOLDER sleep MS take it, write "held", hold it MS milliseconds, then end
// Exit codes: 0 held, 4 busy, 1 any other failure (its text on standard error), 2 bad usage.
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/console.h"
#include "platform/entry.h"
#include "platform/fs.h"

namespace {

int run(const std::vector<std::string>& args) {
  if (args.size() < 2) {
    (void)ht::platform::writeStderr("usage: ht_lock FOLDER [abort | sleep MS]\n");
    return 2;
  }
  auto lock = ht::platform::realFileSystem().lockFolder(args[1]);
  if (!lock) {
    if (lock.error().kind() == ht::ErrorKind::Busy) {
      (void)ht::platform::writeStdout("busy\n");
      return 4;
    }
    (void)ht::platform::writeStderr(lock.error().text() + "\n");
    return 1;
  }
  (void)ht::platform::writeStdout("held\n");
  if (args.size() >= 3 && args[2] == "abort") std::abort();
  if (args.size() >= 4 && args[2] == "sleep")
    std::this_thread::sleep_for(std::chrono::milliseconds(std::stoll(args[3])));
  return 0;
}

}  // namespace

HT_MAIN(run)
