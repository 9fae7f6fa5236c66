// Program entry: the command line as UTF-8 arguments, the first being the program name as invoked.
// Use: `HT_MAIN(runFunction)` where runFunction is int(const std::vector<std::string>&).
#pragma once

#include <string>
#include <vector>

namespace ht::platform {

// Converts the wide command line of wmain (unpaired surrogates become U+FFFD).
std::vector<std::string> argsFromWide(int argc, wchar_t** argv);
std::vector<std::string> argsFromNarrow(int argc, char** argv);

// POSIX: a write to a pipe whose reader is gone then fails with EPIPE, which the programs ignore
// as they ignore any failed write to a standard stream, instead of SIGPIPE ending the process.
// Windows has no such signal: the write just fails. Child processes get the default back.
void ignoreBrokenPipe();

// Windows: whatever the system loads later on the program's behalf (a DLL that another DLL
// loads, a provider) comes from the system folder only, never from the program's own folder or
// the current one. Called first thing, before anything else can load a library.
void searchLibrariesInSystemFolderOnly();

}  // namespace ht::platform

#ifdef _WIN32
#define HT_MAIN(fn)                                      \
  int wmain(int argc, wchar_t** argv) {                  \
    ::ht::platform::searchLibrariesInSystemFolderOnly(); \
    return fn(::ht::platform::argsFromWide(argc, argv)); \
  }
#else
#define HT_MAIN(fn)                                        \
  int main(int argc, char** argv) {                        \
    ::ht::platform::ignoreBrokenPipe();                    \
    return fn(::ht::platform::argsFromNarrow(argc, argv)); \
  }
#endif
