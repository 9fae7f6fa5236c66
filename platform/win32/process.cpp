// Child processes over CreateProcessW. Only the three standard handles meant for the child are
// inherited, and captured pipes are read on their own threads so the child never blocks.
#include "platform/process.h"

#include <algorithm>
#include <memory>
#include <thread>

#include "common/utf.h"
#include "error_text.h"
#include "long_path.h"
#include "windows_api.h"

namespace ht::platform {
namespace {

std::wstring wide(std::string_view s) {
  const std::u16string u = utf8ToUtf16(s);
  return std::wstring(u.begin(), u.end());
}

std::string narrow(std::wstring_view s) {
  return utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(s.data()), s.size()));
}

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  Handle(Handle&& o) noexcept : h_(o.release()) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(nullptr); }

  HANDLE get() const { return h_; }
  bool valid() const { return h_ != nullptr; }
  HANDLE release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  void reset(HANDLE h) {
    if (h_ != nullptr) CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_ = nullptr;
};

Error startError(const std::string& program, DWORD code) {
  return Error("exec: \"" + program + "\": " + winErrorText(code));
}

// The program name is taken by CommandLineToArgvW up to the next quote, without escapes: a
// path holds no quotes, so quoting it when it has blanks is enough.
void appendProgram(std::wstring& cmd, const std::wstring& program) {
  if (!program.empty() && program.find_first_of(L" \t") == std::wstring::npos) {
    cmd += program;
    return;
  }
  cmd += L'"';
  cmd += program;
  cmd += L'"';
}

// The standard rules: quote when empty or holding blanks or quotes; inside quotes, backslashes
// are literal unless they precede a quote (or the closing quote), where they are doubled.
void appendArgument(std::wstring& cmd, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    cmd += arg;
    return;
  }
  cmd += L'"';
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      cmd.append(backslashes * 2 + 1, L'\\');
    } else {
      cmd.append(backslashes, L'\\');
    }
    backslashes = 0;
    cmd += c;
  }
  cmd.append(backslashes * 2, L'\\');
  cmd += L'"';
}

// The program's path as the system gets it. One below a folder given in the long form
// (\\?\C:\...) is named as the file system layer names files: the parts joined to that folder
// with '/' would make it invalid, for the system and for the program reading its own name.
std::wstring programPath(const std::string& program) {
  const bool longForm = program.size() >= 4 && program.compare(0, 4, "\\\\?\\") == 0;
  return longForm ? systemPath(program) : wide(program);
}

std::wstring commandLine(const ProcessSpec& request, const std::wstring& application) {
  std::wstring cmd;
  appendProgram(cmd, application);
  for (const auto& arg : request.args) {
    cmd += L' ';
    appendArgument(cmd, wide(arg));
  }
  return cmd;
}

std::wstring upper(std::wstring s) {
  for (auto& c : s) c = static_cast<wchar_t>(towupper(c));
  return s;
}

// Our environment with `set` applied, as a block sorted by name without regard to case, the
// order the system keeps.
std::wstring environmentBlock(const std::vector<std::pair<std::string, std::string>>& set) {
  std::vector<std::wstring> entries;
  if (wchar_t* block = GetEnvironmentStringsW()) {
    for (const wchar_t* p = block; *p != L'\0'; p += wcslen(p) + 1) entries.emplace_back(p);
    FreeEnvironmentStringsW(block);
  }
  for (const auto& kv : set) {
    const std::wstring name = upper(wide(kv.first));
    // Entries such as "=C:=C:\x" start with '=': their name runs to the second '='.
    std::erase_if(entries, [&](const std::wstring& e) { return upper(e.substr(0, e.find(L'=', 1))) == name; });
    entries.push_back(wide(kv.first) + L"=" + wide(kv.second));
  }
  std::stable_sort(entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
    return upper(a.substr(0, a.find(L'=', 1))) < upper(b.substr(0, b.find(L'=', 1)));
  });
  std::wstring block;
  for (const auto& e : entries) {
    block += e;
    block += L'\0';
  }
  block += L'\0';
  return block;
}

Handle openNull() {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return Handle(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                            OPEN_EXISTING, 0, nullptr));
}

// An inheritable duplicate of one of our own standard handles; none when we have none.
Handle inheritableStd(DWORD which) {
  HANDLE h = GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return Handle();
  HANDLE dup = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &dup, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
    return Handle();
  }
  return Handle(dup);
}

struct ChildStream {
  Handle childEnd;  // inheritable, given to the child
  Handle readEnd;   // ours, for Capture
};

Result<ChildStream> childStream(StreamMode mode, DWORD which, const std::string& program) {
  ChildStream s;
  if (mode == StreamMode::Inherit) s.childEnd = inheritableStd(which);
  if (mode == StreamMode::Capture) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE r = nullptr, w = nullptr;
    if (!CreatePipe(&r, &w, &sa, 0)) return startError(program, GetLastError());
    s.readEnd.reset(r);
    s.childEnd.reset(w);
    if (!SetHandleInformation(r, HANDLE_FLAG_INHERIT, 0)) return startError(program, GetLastError());
  }
  if (!s.childEnd.valid()) {
    s.childEnd = openNull();
    if (!s.childEnd.valid()) return startError(program, GetLastError());
  }
  return s;
}

void readAll(HANDLE h, std::string& sink) {
  char buf[65536];
  DWORD got = 0;
  // ERROR_BROKEN_PIPE marks the end: every write end is closed.
  while (ReadFile(h, buf, sizeof buf, &got, nullptr) && got > 0) sink.append(buf, got);
}

// Limits inheritance to the listed handles where the system supports it.
class HandleList {
 public:
  explicit HandleList(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_ = std::make_unique<char[]>(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.get());
    if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) return;
    list_ = list;
    if (!UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                   handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
      DeleteProcThreadAttributeList(list_);
      list_ = nullptr;
    }
  }
  ~HandleList() {
    if (list_ != nullptr) DeleteProcThreadAttributeList(list_);
  }
  HandleList(const HandleList&) = delete;
  HandleList& operator=(const HandleList&) = delete;
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::vector<HANDLE> handles_;
  std::unique_ptr<char[]> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

bool isFile(const std::wstring& path) {
  const DWORD attrs = GetFileAttributesW(path.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::wstring environmentVariable(const wchar_t* name) {
  const DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return L"";
  std::wstring value(n, L'\0');
  const DWORD got = GetEnvironmentVariableW(name, value.data(), n);
  value.resize(got < n ? got : 0);
  return value;
}

std::vector<std::wstring> split(const std::wstring& s, wchar_t sep) {
  std::vector<std::wstring> parts;
  size_t start = 0;
  while (start <= s.size()) {
    size_t end = s.find(sep, start);
    if (end == std::wstring::npos) end = s.size();
    parts.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// A drive and a root ("C:\x", "C:/x") or a share ("\\server\share"); "\x" and "C:x" depend on
// the current drive or folder, so they are relative here.
bool isAbsolute(const std::wstring& p) {
  auto sep = [](wchar_t c) { return c == L'\\' || c == L'/'; };
  if (p.size() >= 3 && iswalpha(p[0]) && p[1] == L':' && sep(p[2])) return true;
  return p.size() >= 2 && sep(p[0]) && sep(p[1]);
}

bool endsWithInsensitive(const std::wstring& s, const std::wstring& suffix) {
  return s.size() >= suffix.size() && upper(s.substr(s.size() - suffix.size())) == upper(suffix);
}

// A started child: its process handle and our ends of its capture pipes, drained by wait().
class WinChild final : public ChildProcess {
 public:
  WinChild(Handle process, Handle outRead, Handle errRead)
      : process_(std::move(process)), outRead_(std::move(outRead)), errRead_(std::move(errRead)) {}
  ~WinChild() override {
    if (!waited_) (void)wait();
  }

  ProcessOutcome wait() override {
    if (waited_) return outcome_;
    waited_ = true;
    std::thread errReader;
    if (errRead_.valid()) errReader = std::thread(readAll, errRead_.get(), std::ref(outcome_.err));
    if (outRead_.valid()) readAll(outRead_.get(), outcome_.out);
    if (errReader.joinable()) errReader.join();
    WaitForSingleObject(process_.get(), INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process_.get(), &code);
    outcome_.exitCode = code;
    return outcome_;
  }

 private:
  Handle process_, outRead_, errRead_;
  bool waited_ = false;
  ProcessOutcome outcome_;
};

}  // namespace

std::string ProcessOutcome::failureText() const { return exitStatusText(exitCode); }

Result<std::unique_ptr<ChildProcess>> startProcess(const ProcessSpec& request) {
  Handle nullIn = openNull();
  if (!nullIn.valid()) return startError(request.program, GetLastError());
  auto out = childStream(request.stdoutMode, STD_OUTPUT_HANDLE, request.program);
  if (!out) return out.error();
  auto err = childStream(request.stderrMode, STD_ERROR_HANDLE, request.program);
  if (!err) return err.error();

  std::vector<HANDLE> inherited{nullIn.get(), out->childEnd.get()};
  if (err->childEnd.get() != out->childEnd.get()) inherited.push_back(err->childEnd.get());
  HandleList handleList(inherited);

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = nullIn.get();
  si.StartupInfo.hStdOutput = out->childEnd.get();
  si.StartupInfo.hStdError = err->childEnd.get();
  si.lpAttributeList = handleList.get();
  DWORD flags = CREATE_UNICODE_ENVIRONMENT;
  if (handleList.get() != nullptr) flags |= EXTENDED_STARTUPINFO_PRESENT;

  const std::wstring application = programPath(request.program);
  std::wstring cmd = commandLine(request, application);
  std::wstring env;
  if (!request.envSet.empty()) env = environmentBlock(request.envSet);
  const std::wstring dir = wide(request.workDir);

  // lpApplicationName is the program exactly as given: the system's own search (the program's
  // folder, the current folder, then PATH) never applies.
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(application.c_str(), cmd.data(), nullptr, nullptr, TRUE, flags,
                      env.empty() ? nullptr : env.data(), dir.empty() ? nullptr : dir.c_str(), &si.StartupInfo,
                      &pi)) {
    return startError(request.program, GetLastError());
  }
  Handle process(pi.hProcess);
  Handle thread(pi.hThread);
  // Only the child may hold the write ends now, so its exit ends our reads.
  nullIn.reset(nullptr);
  out->childEnd.reset(nullptr);
  err->childEnd.reset(nullptr);
  return std::unique_ptr<ChildProcess>(
      std::make_unique<WinChild>(std::move(process), std::move(out->readEnd), std::move(err->readEnd)));
}

Result<ProcessOutcome> runProcess(const ProcessSpec& request) {
  auto child = startProcess(request);
  if (!child) return child.error();
  return (*child)->wait();
}

Result<std::string> findOnPath(const std::string& name) {
  const Error notFound("exec: \"" + name + "\": executable file not found in %PATH%", ErrorKind::NotFound);
  const std::wstring file = wide(name);
  if (file.empty() || file.find_first_of(L"\\/:") != std::wstring::npos) return notFound;

  std::wstring pathext = environmentVariable(L"PATHEXT");
  if (pathext.empty()) pathext = L".com;.exe;.bat;.cmd";
  std::vector<std::wstring> candidates;
  std::vector<std::wstring> exts;
  for (auto& ext : split(pathext, L';')) {
    if (!ext.empty() && ext[0] == L'.') exts.push_back(ext);
  }
  for (const auto& ext : exts) {
    if (endsWithInsensitive(file, ext)) candidates.push_back(file);
  }
  for (const auto& ext : exts) candidates.push_back(file + ext);

  for (auto dir : split(environmentVariable(L"PATH"), L';')) {
    if (dir.size() >= 2 && dir.front() == L'"' && dir.back() == L'"') dir = dir.substr(1, dir.size() - 2);
    if (!isAbsolute(dir)) continue;
    if (dir.back() != L'\\' && dir.back() != L'/') dir += L'\\';
    for (const auto& c : candidates) {
      if (isFile(dir + c)) return narrow(dir + c);
    }
  }
  return notFound;
}

}  // namespace ht::platform
