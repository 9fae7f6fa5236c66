// CNG's functions come from the system folder's bcrypt.dll, and a DLL that can't be loaded from
// there or lacks a function comes back as an error that says so (Windows only).
#include <gtest/gtest.h>

#include <string>

#ifdef _WIN32
#include "../../../platform/win32/bcrypt_library.h"
#endif

namespace {

TEST(BcryptLibrary, TakesEveryFunctionFromTheSystemFolderOrSaysWhyNot) {
#ifndef _WIN32
  GTEST_SKIP() << "natively SHA-256 and ECDSA come from libcrypto";
#else
  auto loaded = ht::platform::loadBcryptLibrary(L"bcrypt.dll");
  ASSERT_TRUE(loaded.isOk()) << loaded.error().text();
  EXPECT_NE(loaded->openAlgorithmProvider, nullptr);
  EXPECT_NE(loaded->signHash, nullptr);
  EXPECT_NE(loaded->exportKey, nullptr);
  struct Case {
    const wchar_t* dll;
    std::string reason;  // the start of the error text
  };
  const Case cases[] = {
      // In the system folder, without CNG's functions.
      {L"kernel32.dll", "kernel32.dll in the system folder has no BCryptOpenAlgorithmProvider ("},
      {L"ht-no-such-library.dll", "can't load ht-no-such-library.dll from the system folder ("},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    auto failed = ht::platform::loadBcryptLibrary(c.dll);
    ASSERT_FALSE(failed.isOk());
    EXPECT_EQ(failed.error().text().rfind(c.reason, 0), 0u) << failed.error().text();
  }
  // The process's own copy, with the operation named.
  auto shared = ht::platform::bcryptLibrary("verify");
  ASSERT_TRUE(shared.isOk()) << shared.error().text();
  EXPECT_EQ(shared.value(), ht::platform::bcryptLibrary("sha256").value());
#endif
}

}  // namespace
