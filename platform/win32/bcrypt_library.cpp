#include "bcrypt_library.h"

#include "common/utf.h"
#include "error_text.h"

namespace ht::platform {
namespace {

// GetProcAddress hands out a generic function pointer; going through void (*)() keeps GCC's
// function-cast warning quiet for what is a deliberate cast.
template <typename F>
bool take(HMODULE module, const std::string& dll, const char* name, F& out, std::string& failure) {
  const FARPROC found = GetProcAddress(module, name);
  if (found == nullptr) {
    const DWORD code = GetLastError();
    failure = dll + " in the system folder has no " + name + " (" + winErrorText(code) + ")";
    return false;
  }
  out = reinterpret_cast<F>(reinterpret_cast<void (*)()>(found));
  return true;
}

}  // namespace

Result<BcryptLibrary> loadBcryptLibrary(const std::wstring& dll) {
  const std::string name = utf16ToUtf8(std::u16string(dll.begin(), dll.end()));
  // bcrypt.dll is not one of the KnownDLLs, so a static import would be looked for in the
  // program's own folder first (a download folder, say) and run from there before main. Only
  // the system folder's copy is ever loaded.
  const HMODULE module = LoadLibraryExW(dll.c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (module == nullptr) {
    const DWORD code = GetLastError();
    return Error("can't load " + name + " from the system folder (" + winErrorText(code) + ")");
  }
  BcryptLibrary api;
  std::string why;
  const bool found = take(module, name, "BCryptOpenAlgorithmProvider", api.openAlgorithmProvider, why) &&
                     take(module, name, "BCryptCloseAlgorithmProvider", api.closeAlgorithmProvider, why) &&
                     take(module, name, "BCryptCreateHash", api.createHash, why) &&
                     take(module, name, "BCryptHashData", api.hashData, why) &&
                     take(module, name, "BCryptFinishHash", api.finishHash, why) &&
                     take(module, name, "BCryptDestroyHash", api.destroyHash, why) &&
                     take(module, name, "BCryptImportKeyPair", api.importKeyPair, why) &&
                     take(module, name, "BCryptDestroyKey", api.destroyKey, why) &&
                     take(module, name, "BCryptVerifySignature", api.verifySignature, why) &&
                     take(module, name, "BCryptSignHash", api.signHash, why) &&
                     take(module, name, "BCryptGenerateKeyPair", api.generateKeyPair, why) &&
                     take(module, name, "BCryptFinalizeKeyPair", api.finalizeKeyPair, why) &&
                     take(module, name, "BCryptExportKey", api.exportKey, why);
  if (!found) {
    FreeLibrary(module);
    return Error(why);
  }
  // The module stays loaded for the process's life: the functions are used until its end.
  return api;
}

Result<const BcryptLibrary*> bcryptLibrary(const std::string& op) {
  static const Result<BcryptLibrary> once = loadBcryptLibrary(L"bcrypt.dll");
  if (!once.isOk()) return Error(op + ": " + once.error().text());
  return &once.value();
}

}  // namespace ht::platform
