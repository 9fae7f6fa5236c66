// CNG's functions, taken at their first use from bcrypt.dll in the system folder.
#pragma once

#include <string>

#include "common/result.h"
#include "windows_api.h"
// After <windows.h>: bcrypt.h needs its types. Only its declarations are used, for the types.
#include <bcrypt.h>

namespace ht::platform {

struct BcryptLibrary {
  decltype(&::BCryptOpenAlgorithmProvider) openAlgorithmProvider = nullptr;
  decltype(&::BCryptCloseAlgorithmProvider) closeAlgorithmProvider = nullptr;
  decltype(&::BCryptCreateHash) createHash = nullptr;
  decltype(&::BCryptHashData) hashData = nullptr;
  decltype(&::BCryptFinishHash) finishHash = nullptr;
  decltype(&::BCryptDestroyHash) destroyHash = nullptr;
  decltype(&::BCryptImportKeyPair) importKeyPair = nullptr;
  decltype(&::BCryptDestroyKey) destroyKey = nullptr;
  decltype(&::BCryptVerifySignature) verifySignature = nullptr;
  decltype(&::BCryptSignHash) signHash = nullptr;
  decltype(&::BCryptGenerateKeyPair) generateKeyPair = nullptr;
  decltype(&::BCryptFinalizeKeyPair) finalizeKeyPair = nullptr;
  decltype(&::BCryptExportKey) exportKey = nullptr;
};

// Every function above, loaded once per process (the first call loads, safely from any thread;
// the library then stays loaded), or why not, as "<op>: <reason>".
Result<const BcryptLibrary*> bcryptLibrary(const std::string& op);

// Loads `dll` from the system folder only (never the program's folder or the current one) and
// takes every function above from it: bcryptLibrary's work, with the name open for tests. The
// error says which DLL could not be loaded or which function it lacks.
Result<BcryptLibrary> loadBcryptLibrary(const std::wstring& dll);

}  // namespace ht::platform
