#include "bcrypt_library.h"

#include "error_text.h"

namespace ht::platform {
namespace {

struct Loaded {
  BcryptLibrary api;
  std::string failure;  // empty when every function was found
};

// GetProcAddress hands out a generic function pointer; going through void (*)() keeps GCC's
// function-cast warning quiet for what is a deliberate cast.
template <typename F>
bool take(HMODULE module, const char* name, F& out, std::string& failure) {
  const FARPROC found = GetProcAddress(module, name);
  if (found == nullptr) {
    const DWORD code = GetLastError();
    failure = std::string("bcrypt.dll in the system folder has no ") + name + " (" + winErrorText(code) + ")";
    return false;
  }
  out = reinterpret_cast<F>(reinterpret_cast<void (*)()>(found));
  return true;
}

Loaded load() {
  Loaded loaded;
  // bcrypt.dll is not one of the KnownDLLs, so a static import would be looked for in the
  // program's own folder first (a download folder, say) and run from there before main. Only
  // the system folder's copy is ever loaded.
  const HMODULE module = LoadLibraryExW(L"bcrypt.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (module == nullptr) {
    const DWORD code = GetLastError();
    loaded.failure = "can't load bcrypt.dll from the system folder (" + winErrorText(code) + ")";
    return loaded;
  }
  BcryptLibrary& api = loaded.api;
  std::string& why = loaded.failure;
  (void)(take(module, "BCryptOpenAlgorithmProvider", api.openAlgorithmProvider, why) &&
         take(module, "BCryptCloseAlgorithmProvider", api.closeAlgorithmProvider, why) &&
         take(module, "BCryptCreateHash", api.createHash, why) && take(module, "BCryptHashData", api.hashData, why) &&
         take(module, "BCryptFinishHash", api.finishHash, why) &&
         take(module, "BCryptDestroyHash", api.destroyHash, why) &&
         take(module, "BCryptImportKeyPair", api.importKeyPair, why) &&
         take(module, "BCryptDestroyKey", api.destroyKey, why) &&
         take(module, "BCryptVerifySignature", api.verifySignature, why) &&
         take(module, "BCryptSignHash", api.signHash, why));
  // The module stays loaded for the process's life: the functions are used until its end.
  return loaded;
}

}  // namespace

Result<const BcryptLibrary*> bcryptLibrary(const std::string& op) {
  static const Loaded once = load();
  if (!once.failure.empty()) return Error(op + ": " + once.failure);
  return &once.api;
}

}  // namespace ht::platform
