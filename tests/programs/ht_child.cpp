// A small program the process tests start. Its arguments are commands, done in order:
//   out TEXT      write TEXT to standard output        err TEXT   the same to standard error
//   hex HEX       write the bytes spelled in hexadecimal to standard output (any bytes, where
//                 a Windows command line carries only valid UTF-8)
//   flood N       write N bytes to standard output and N to standard error, interleaved
//   stdin         write the number of bytes read from standard input (to its end) to stdout
//   sleep MS      sleep MS milliseconds
//   exit N        end with exit code N (on Windows the full 32 bits, e.g. 3221225477)
//   cwd           write the current folder (UTF-8) to standard output
//   env NAME      write the value of the environment variable NAME to standard output
//   abort         end abnormally (POSIX: by SIGABRT)
//   argv ARGS...  write every remaining argument to standard output, one per line
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/console.h"
#include "platform/entry.h"

namespace {

void out(std::string_view s) { (void)ht::platform::writeStdout(s); }
void err(std::string_view s) { (void)ht::platform::writeStderr(s); }

void flood(int64_t n) {
  const std::string block(4096, 'x');
  for (int64_t done = 0; done < n; done += static_cast<int64_t>(block.size())) {
    const size_t len = static_cast<size_t>(std::min<int64_t>(n - done, static_cast<int64_t>(block.size())));
    out(std::string_view(block).substr(0, len));
    err(std::string_view(block).substr(0, len));
  }
}

void countStdin() {
  size_t total = 0;
  char buf[4096];
  size_t got = 0;
  while ((got = std::fread(buf, 1, sizeof buf, stdin)) > 0) total += got;
  out(std::to_string(total) + "\n");
}

int run(const std::vector<std::string>& args) {
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& cmd = args[i];
    const bool hasValue = i + 1 < args.size();
    if (cmd == "argv") {
      for (size_t j = i + 1; j < args.size(); ++j) out(args[j] + "\n");
      return 0;
    } else if (cmd == "cwd") {
      const std::u8string dir = std::filesystem::current_path().u8string();
      out(std::string(dir.begin(), dir.end()));
    } else if (cmd == "env" && hasValue) {
      const char* value = std::getenv(args[++i].c_str());
      out(value != nullptr ? value : "<unset>");
    } else if (cmd == "abort") {
      std::abort();
    } else if (cmd == "stdin") {
      countStdin();
    } else if (cmd == "out" && hasValue) {
      out(args[++i]);
    } else if (cmd == "hex" && hasValue) {
      const std::string& hex = args[++i];
      std::string bytes;
      for (size_t j = 0; j + 1 < hex.size(); j += 2) bytes += static_cast<char>(std::stoi(hex.substr(j, 2), nullptr, 16));
      out(bytes);
    } else if (cmd == "err" && hasValue) {
      err(args[++i]);
    } else if (cmd == "flood" && hasValue) {
      flood(std::stoll(args[++i]));
    } else if (cmd == "sleep" && hasValue) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoll(args[++i])));
    } else if (cmd == "exit" && hasValue) {
      // The low 32 bits as the system's exit code (Windows keeps all of them).
      std::fflush(stdout);
      std::exit(static_cast<int>(static_cast<uint32_t>(std::stoll(args[++i]))));
    } else {
      err("ht_child: unknown command " + cmd + "\n");
      return 99;
    }
  }
  return 0;
}

}  // namespace

HT_MAIN(run)
