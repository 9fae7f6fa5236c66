// A stand-in for the Windows program taskkill on native builds (Windows has the real one):
//   taskkill /F /IM <image>
// stops every process of ours whose name is <image> (or <image> without ".exe": natively built
// programs have no suffix) and reports each as taskkill does; when none matches it reports that
// on standard error and ends with 128, the code of taskkill for "not found". (On Windows it stops
// nothing: a test puts it first on PATH only to use the hooks below.)
//
// Hooks for the tests, by files beside the program (<dir>/<name>.<what>), done in this order
// after the stopping:
//   .fill      "<path> <bytes>": fills the volume of <path> by writing that file until only
//              <bytes> stay free (or the volume says it is full): a disk that fills up while
//              the manager application is stopped
//   .ran       when it exists (a test makes it empty), a line "ppid=<the calling process's id>"
//              (POSIX; 0 elsewhere) is appended: when the caller (the updater) goes on from
//              here, and which process it is
//   .wait-ms   milliseconds to wait before ending, cut short when <dir>/<name>.release appears
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/console.h"
#include "platform/entry.h"
#include "platform/fs.h"

#ifndef _WIN32
#include <signal.h>
#include <unistd.h>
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

std::filesystem::path fromUtf8(const std::string& s) {
  return std::filesystem::path(std::u8string(s.begin(), s.end()));
}

// Writes zeros to `path` until the volume has at most `leaveFree` bytes left or refuses more.
void fillVolume(const std::string& path, uint64_t leaveFree) {
  ht::platform::FileSystem& fs = ht::platform::realFileSystem();
  auto file = fs.openWrite(path, 0666);
  if (!file) return;
  const std::string block(64 * 1024, '\0');
  for (;;) {
    auto free = fs.freeSpace(path);
    if (!free || *free <= leaveFree) break;
    const uint64_t want = std::min<uint64_t>(block.size(), *free - leaveFree);
    if (!(*file)->write(block.data(), static_cast<size_t>(want))) break;
  }
  (*file)->close();
}

long parentId() {
#ifndef _WIN32
  return static_cast<long>(::getppid());
#else
  return 0;
#endif
}

// The hooks of the tests, named in the header.
void testHooks(const std::filesystem::path& self) {
  const auto beside = [&self](const char* what) {
    std::filesystem::path p = self;
    p.replace_extension(what);
    return p;
  };
  std::ifstream fill(beside(".fill"), std::ios::binary);
  std::string fillLine;
  if (std::getline(fill, fillLine)) {
    const size_t blank = fillLine.rfind(' ');
    if (blank != std::string::npos) fillVolume(fillLine.substr(0, blank), std::stoull(fillLine.substr(blank + 1)));
  }
  std::error_code ec;
  if (std::filesystem::exists(beside(".ran"), ec)) {
    std::ofstream ran(beside(".ran"), std::ios::binary | std::ios::app);
    ran << "ppid=" << parentId() << '\n';
  }
  std::ifstream wait(beside(".wait-ms"));
  long long ms = 0;
  if (!(wait >> ms)) return;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < until && !std::filesystem::exists(beside(".release"), ec)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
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
  testHooks(fromUtf8(args.empty() ? "taskkill" : args[0]));
  if (!any) {
    (void)ht::platform::writeStderr("ERROR: The process \"" + image + "\" not found.\r\n");
    return 128;
  }
  return 0;
}

}  // namespace

HT_MAIN(run)
