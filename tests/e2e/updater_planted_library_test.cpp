// A bcrypt.dll planted beside the updater, packsign and htpack, as in a download folder. Windows looks
// for a DLL that is not a KnownDLL in the program's own folder first; under Wine the override
// bcrypt=n,b (native first) stands in for that search order. The planted DLL
// (tests/planted/bcrypt.c) leaves a marker when loaded and accepts every signature, so loading
// it would show twice over.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "signature_block.h"
#include "signed_package.h"
#include "updater_fixture.h"

#ifdef _WIN32
#include "../../platform/win32/windows_api.h"
#endif

namespace fs = std::filesystem;
using namespace ht::test;

namespace {

#ifdef _WIN32
// Wine's override for the programs named `exe` (its per-program DllOverrides key), removed at
// the end of the scope. The WINEDLLOVERRIDES variable would do the same, but Wine reads it from
// the environment the Wine process was started with, which a Windows parent can't change; the
// key is read by every program that starts. Windows itself ignores it.
class ScopedNativeFirst {
 public:
  explicit ScopedNativeFirst(const std::wstring& exe, const std::wstring& dll)
      : key_(L"Software\\Wine\\AppDefaults\\" + exe) {
    HKEY key = nullptr;
    const std::wstring overrides = key_ + L"\\DllOverrides";
    const wchar_t order[] = L"native,builtin";
    ok_ = RegCreateKeyExW(HKEY_CURRENT_USER, overrides.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr) ==
              ERROR_SUCCESS &&
          RegSetValueExW(key, dll.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(order), sizeof order) ==
              ERROR_SUCCESS;
    if (key != nullptr) RegCloseKey(key);
  }
  ~ScopedNativeFirst() { RegDeleteTreeW(HKEY_CURRENT_USER, key_.c_str()); }
  bool ok() const { return ok_; }

 private:
  std::wstring key_;
  bool ok_ = false;
};
#endif

TEST(PlantedLibrary, ABcryptDllBesideTheProgramsIsNeverLoaded) {
#ifndef _WIN32
  GTEST_SKIP() << "a Windows matter: natively nothing is loaded from the program's folder";
#else
  UpdaterSandbox box;
  writeFile(box.install() / "app.txt", "app v1");
  writeFile(box.install() / "update" / "update.log", "");
  const fs::path downloads = box.root() / "downloads";
  fs::create_directories(downloads);
  const fs::path updater = downloads / "updater.exe";
  const fs::path packsign = downloads / "packsign.exe";
  copyProgram(pathFromUtf8(HT_SIGNED_UPDATER_EXE), updater);
  copyProgram(pathFromUtf8(HT_PACKSIGN_EXE), packsign);
  const fs::path htpack = downloads / "htpack.exe";
  copyProgram(pathFromUtf8(HT_HTPACK_EXE), htpack);
  copyProgram(pathFromUtf8(HT_PLANTED_BCRYPT_DLL), downloads / "bcrypt.dll");
  const fs::path marker = downloads / "bcrypt.dll.loaded";
  const ScopedNativeFirst updaterOverride(L"updater.exe", L"bcrypt");
  const ScopedNativeFirst packsignOverride(L"packsign.exe", L"bcrypt");
  const ScopedNativeFirst htpackOverride(L"htpack.exe", L"bcrypt");
  ASSERT_TRUE(updaterOverride.ok() && packsignOverride.ok() && htpackOverride.ok()) << "can't set the DLL overrides";

  // packsign beside the planted DLL still signs, with the system's CNG.
  const std::string plain =
      box.packageBytes("plain.zip", ht::test::makeZip({{.name = "app.txt", .content = "app v8"}}).bytes);
  const std::string signedPath = utf8(box.root() / "signed.zip");
  const auto signing = box.runProgram(utf8(packsign), {"-key", std::string(HT_TEST_KEYS_DIR) + "/trusted-1.pem",
                                                       "-release", "8", "-in", plain, "-out", signedPath});
  EXPECT_EQ(signing.exitCode, 0) << signing.err;
  EXPECT_FALSE(fs::exists(marker)) << "loaded by: " << readFile(marker);

  // A forgery made for the planted DLL, whose SHA-256 is all zeros: the block names the key id
  // that a zero hash gives every trusted key (the id is the start of the hash of the key), and
  // the planted verification passes any signature. The system's CNG knows no such key.
  std::string forged = signedZip(ht::test::makeZip({{.name = "app.txt", .content = "app v9"}}).bytes, "trusted-1", 9);
  forged.replace(forged.size() - ht::updater::kBlockSize + 8, 8, 8, '\0');
  const std::string forgedPath = box.packageBytes("forged.zip", forged);
  // htpack beside the planted DLL checks with the system's CNG: the forgery fails, what packsign
  // signed passes.
  const std::string trustedKey = std::string(HT_TEST_KEYS_DIR) + "/trusted-1.pub.pem";
  const auto forgeryChecked = box.runProgram(utf8(htpack), {"verify", "-in", forgedPath, "-keys", trustedKey});
  EXPECT_EQ(forgeryChecked.exitCode, 1) << forgeryChecked.err;
  const auto signedChecked = box.runProgram(utf8(htpack), {"verify", "-in", signedPath, "-keys", trustedKey});
  EXPECT_EQ(signedChecked.exitCode, 0) << signedChecked.err;
  EXPECT_FALSE(fs::exists(marker)) << "loaded by: " << readFile(marker);
  const auto refused =
      box.runProgram(utf8(updater), {"-zip", forgedPath, "-dir", box.installArg()}, box.pathWithStandInTaskkill());
  EXPECT_EQ(refused.exitCode, 2);
  EXPECT_EQ(refused.err, "package signature: the package is signed with an unknown key 0000000000000000\n");
  EXPECT_EQ(readFile(box.install() / "app.txt"), "app v1");
  EXPECT_FALSE(fs::exists(marker)) << "loaded by: " << readFile(marker);

  // What packsign signed installs.
  const auto installed =
      box.runProgram(utf8(updater), {"-zip", signedPath, "-dir", box.installArg()}, box.pathWithStandInTaskkill());
  EXPECT_EQ(installed.exitCode, 0) << installed.err;
  EXPECT_EQ(readFile(box.install() / "app.txt"), "app v8");
  EXPECT_FALSE(fs::exists(marker)) << "loaded by: " << readFile(marker);
#endif
}

}  // namespace
