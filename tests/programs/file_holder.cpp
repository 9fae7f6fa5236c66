// A program that holds a file open the way another program on the user's machine does (an
// application still ending, a virus scanner), for the tests of files held during an install:
//   file_holder FILE SHARING REPORT WATCH TEXT MS
// opens FILE for reading, sharing with others reading only (SHARING "read": FILE_SHARE_READ, no
// FILE_SHARE_DELETE, so nobody may rename, replace or delete it) or nothing at all ("none":
// nobody may even read it, as a running program holds its own files); POSIX has no such sharing,
// the file is just open. Then it appends "holding" to REPORT, waits until the file WATCH holds TEXT (the update log's
// line after the manager application was stopped, say), appends "stop seen", holds MS milliseconds more, lets go, and
// appends "let go <milliseconds since the stop was seen>". It lets go at once (and appends "let go early") when
// REPORT.release appears, and gives up after two minutes. Exit codes: 0 after letting go, 1 when FILE can't be opened
// ("cannot open" in REPORT), 2 for bad usage.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/console.h"
#include "platform/entry.h"

#ifdef _WIN32
#include "../../platform/win32/windows_api.h"
#include "common/utf.h"
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

using Clock = std::chrono::steady_clock;

std::filesystem::path fromUtf8(const std::string& s) {
  return std::filesystem::path(std::u8string(s.begin(), s.end()));
}

void report(const std::filesystem::path& file, const std::string& line) {
  std::ofstream out(file, std::ios::binary | std::ios::app);
  out << line << '\n';
}

bool fileHolds(const std::filesystem::path& file, const std::string& text) {
  std::ifstream in(file, std::ios::binary);
  const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return content.find(text) != std::string::npos;
}

// The open file, closed by the destructor.
class Held {
 public:
  Held(const std::string& path, bool shareReading) {
#ifdef _WIN32
    const std::u16string wide = ht::utf8ToUtf16(path);
    HANDLE h = CreateFileW(reinterpret_cast<const wchar_t*>(wide.c_str()), GENERIC_READ,
                           shareReading ? FILE_SHARE_READ : 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) handle_ = h;
#else
    (void)shareReading;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) fd_ = fd;
#endif
  }
  ~Held() {
    release();
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

  bool held() const {
#ifdef _WIN32
    return handle_ != nullptr;
#else
    return fd_ >= 0;
#endif
  }
  void release() {
#ifdef _WIN32
    if (handle_ != nullptr) CloseHandle(static_cast<HANDLE>(handle_));
    handle_ = nullptr;
#else
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
#endif
  }

 private:
#ifdef _WIN32
  void* handle_ = nullptr;
#else
  int fd_ = -1;
#endif
};

int run(const std::vector<std::string>& args) {
  if (args.size() != 7 || (args[2] != "read" && args[2] != "none")) {
    (void)ht::platform::writeStderr("usage: file_holder FILE read|none REPORT WATCH TEXT MS\n");
    return 2;
  }
  const std::filesystem::path reportFile = fromUtf8(args[3]);
  const std::filesystem::path watch = fromUtf8(args[4]);
  const std::string& text = args[5];
  const auto holdFor = std::chrono::milliseconds(std::stoll(args[6]));
  std::filesystem::path releaseFile = reportFile;
  releaseFile += ".release";
  const auto released = [&releaseFile] {
    std::error_code ec;
    return std::filesystem::exists(releaseFile, ec);
  };

  Held file(args[1], args[2] == "read");
  if (!file.held()) {
    report(reportFile, "cannot open");
    return 1;
  }
  report(reportFile, "holding");
  const auto giveUp = Clock::now() + std::chrono::minutes(2);
  while (!fileHolds(watch, text)) {
    if (released() || Clock::now() > giveUp) {
      file.release();
      report(reportFile, "let go early");
      return 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const auto seen = Clock::now();
  report(reportFile, "stop seen");
  while (Clock::now() - seen < holdFor) {
    if (released()) {
      file.release();
      report(reportFile, "let go early");
      return 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  file.release();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - seen).count();
  report(reportFile, "let go " + std::to_string(ms));
  return 0;
}

}  // namespace

HT_MAIN(run)
