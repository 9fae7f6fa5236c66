// Signed packages for tests, made with the throwaway keys that the build made (HT_TEST_KEYS_DIR,
// defined for each test binary that uses them): trusted-1 and trusted-2, built into the test
// updater, and foreign, trusted by nothing. Header only: the including binary links
// updater_signature.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include "memory_fs.h"
#include "package_key.h"
#include "package_signing.h"

namespace ht::test {

// The text of a test key file: "<name>.pem" (private) or "<name>.pub.pem" (public).
inline std::string testKeyText(const std::string& file) {
  std::ifstream in(std::string(HT_TEST_KEYS_DIR) + "/" + file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  EXPECT_FALSE(text.str().empty()) << "no test key " << file;
  return text.str();
}

inline platform::P256PrivateKey testPrivateKey(const std::string& name) {
  auto key = updater::privateKeyFromPem(testKeyText(name + ".pem"));
  EXPECT_TRUE(key.isOk()) << name << ": " << key.error().text();
  return key.isOk() ? *key : platform::P256PrivateKey{};
}

// `zip` with its archive comment replaced by a signature block by the key `name` for `release`.
inline std::string signedZip(const std::string& zip, const std::string& name, uint64_t release) {
  MemoryFs fs;
  fs.putFile("/in.zip", zip);
  const Status made = updater::signPackageFile(fs, "/in.zip", "/out.zip", testPrivateKey(name), release);
  EXPECT_TRUE(made.isOk()) << made.error().text();
  return fs.content("/out.zip");
}

}  // namespace ht::test
