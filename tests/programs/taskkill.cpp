// A stand-in for the Windows program taskkill on native builds (Windows has the real one):
//   taskkill /F /IM <image>
// stops every process of ours whose name is <image> (or <image> without ".exe": natively built
// programs have no suffix) and reports each as taskkill does; when none matches it reports that on standard error and ends with 128, the
// code of taskkill for "not found".
#include <string>
#include <vector>

#include "platform/console.h"
#include "platform/entry.h"

#ifndef _WIN32
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#endif

namespace {

std::vector<long> processesNamed(const std::string& image, const std::string& name) {
  std::vector<long> pids;
#ifndef _WIN32
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string dir = entry.path().filename().string();
    if (dir.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream comm(entry.path() / "comm");
    std::string command;
    // The kernel keeps the first 15 bytes of the name.
    if (!std::getline(comm, command) || std::stol(dir) == ::getpid()) continue;
    if (command == image.substr(0, 15) || command == name.substr(0, 15)) {
      pids.push_back(std::stol(dir));
    }
  }
#else
  (void)image;
  (void)name;
#endif
  return pids;
}

bool stop(long pid) {
#ifndef _WIN32
  return ::kill(static_cast<pid_t>(pid), SIGKILL) == 0;
#else
  (void)pid;
  return false;
#endif
}

int run(const std::vector<std::string>& args) {
  std::string image;
  for (size_t i = 1; i + 1 < args.size(); ++i) {
    if (args[i] == "/IM" || args[i] == "/im") image = args[i + 1];
  }
  if (image.empty()) {
    (void)ht::platform::writeStderr("ERROR: Invalid syntax. Usage: taskkill /F /IM <image>\n");
    return 1;
  }
  std::string name = image;
  if (name.size() > 4 && name.substr(name.size() - 4) == ".exe") name.resize(name.size() - 4);

  bool any = false;
  for (long pid : processesNamed(image, name)) {
    if (!stop(pid)) continue;
    any = true;
    (void)ht::platform::writeStdout("SUCCESS: The process \"" + image + "\" with PID " + std::to_string(pid) +
                                    " has been terminated.\r\n");
  }
  if (!any) {
    (void)ht::platform::writeStderr("ERROR: The process \"" + image + "\" not found.\r\n");
    return 128;
  }
  return 0;
}

}  // namespace

HT_MAIN(run)
