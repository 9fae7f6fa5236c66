// What every shipped Windows program imports: only KnownDLLs, which Windows always maps from the
// system folder. Any other DLL named in an import table is looked for in the program's own folder
// first and runs before `main` (a bcrypt.dll planted beside updater.exe in a download folder).
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "pe_imports.h"

namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The KnownDLLs of Windows 10 and 11 (HKLM\SYSTEM\CurrentControlSet\Control\Session
// Manager\KnownDLLs), and ntdll, which is mapped into every process before anything else.
const std::set<std::string> kKnownDlls = {
    "advapi32.dll", "clbcatq.dll",  "combase.dll",  "comdlg32.dll", "coml2.dll",   "difxapi.dll", "gdi32.dll",
    "gdiplus.dll",  "imagehlp.dll", "imm32.dll",    "kernel32.dll", "msctf.dll",   "msvcrt.dll",  "normaliz.dll",
    "nsi.dll",      "ole32.dll",    "oleaut32.dll", "psapi.dll",    "rpcrt4.dll",  "sechost.dll", "setupapi.dll",
    "shcore.dll",   "shell32.dll",  "shlwapi.dll",  "user32.dll",   "wldap32.dll", "ws2_32.dll",  "ntdll.dll",
};

std::vector<std::string> shippedPrograms() {
  std::vector<std::string> out;
  std::istringstream list(HT_IMPORT_CHECKED_PROGRAMS);
  for (std::string path; std::getline(list, path, '|');) out.push_back(path);
  return out;
}

TEST(ProgramImports, EveryProgramImportsOnlyKnownDlls) {
#ifndef _WIN32
  GTEST_SKIP() << "natively the programs are ELF files; the import tables are the Windows build's";
#endif
  const std::vector<std::string> programs = shippedPrograms();
  ASSERT_GE(programs.size(), 4u) << HT_IMPORT_CHECKED_PROGRAMS;
  for (const std::string& program : programs) {
    SCOPED_TRACE(program);
    const ht::test::PeImports imports = ht::test::peImportedDlls(program);
    ASSERT_EQ(imports.error, "");
    std::set<std::string> named;
    for (const std::string& dll : imports.dlls) {
      named.insert(lower(dll));
      EXPECT_TRUE(kKnownDlls.count(lower(dll)) == 1)
          << program << " imports " << dll << ", which is not a KnownDLL: load it at run time from the system folder";
    }
    // Every program uses kernel32: a reader that found nothing would pass the check above.
    EXPECT_EQ(named.count("kernel32.dll"), 1u) << program << ": kernel32.dll not among the imports read";
  }
}

}  // namespace
