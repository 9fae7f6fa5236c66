// Keys as openssl writes them, and the key id that a package's block names.
#include "package_key.h"

#include <gtest/gtest.h>

#include <string>

#include "package_trust.h"
#include "signed_package.h"

namespace ht::updater {
namespace {

using test::testKeyText;

// The throwaway keys were made by openssl: trusted-1 as SEC 1 ("EC PRIVATE KEY"), trusted-2 as
// PKCS #8 ("PRIVATE KEY"). Each private key's point is its public key's, and the two differ.
TEST(PackageKey, ReadsOpensslsKeyFilesAndTheirPointsAgree) {
  for (const char* name : {"trusted-1", "trusted-2", "foreign"}) {
    SCOPED_TRACE(name);
    auto privateKey = privateKeyFromPem(testKeyText(std::string(name) + ".pem"));
    auto publicKey = publicKeyFromPem(testKeyText(std::string(name) + ".pub.pem"));
    ASSERT_TRUE(privateKey.isOk()) << privateKey.error().text();
    ASSERT_TRUE(publicKey.isOk()) << publicKey.error().text();
    EXPECT_EQ(privateKey->xy, publicKey->xy);
    EXPECT_EQ(subjectPublicKeyInfo(*publicKey).size(), 91u);
  }
  auto one = keyIdOf(*publicKeyFromPem(testKeyText("trusted-1.pub.pem")));
  auto two = keyIdOf(*publicKeyFromPem(testKeyText("trusted-2.pub.pem")));
  ASSERT_TRUE(one.isOk() && two.isOk());
  EXPECT_NE(*one, *two);
}

TEST(PackageKey, ThePublicKeyRoundTripsThroughItsDer) {
  const std::string pem = testKeyText("trusted-1.pub.pem");
  auto key = publicKeyFromPem(pem);
  ASSERT_TRUE(key.isOk());
  // The PEM body is the base64 of exactly the DER we rebuild (what the key id is taken over).
  const std::string der = subjectPublicKeyInfo(*key);
  std::string rebuilt = "-----BEGIN PUBLIC KEY-----\n";
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string body;
  for (size_t i = 0; i < der.size(); i += 3) {
    uint32_t v = static_cast<uint8_t>(der[i]) << 16;
    if (i + 1 < der.size()) v |= static_cast<uint8_t>(der[i + 1]) << 8;
    if (i + 2 < der.size()) v |= static_cast<uint8_t>(der[i + 2]);
    body += kAlphabet[(v >> 18) & 63];
    body += kAlphabet[(v >> 12) & 63];
    body += i + 1 < der.size() ? kAlphabet[(v >> 6) & 63] : '=';
    body += i + 2 < der.size() ? kAlphabet[v & 63] : '=';
  }
  std::string flat;
  for (char c : pem) {
    if (c != '\n' && c != '\r') flat += c;
  }
  EXPECT_NE(flat.find(body), std::string::npos) << flat << "\n" << body;
}

// What a new key is written as: byte for byte the files openssl wrote for trusted-2 (genpkey's
// PKCS #8 and pkey's SubjectPublicKeyInfo), from the key read out of them.
TEST(PackageKey, WritesKeyFilesAsOpensslWritesThem) {
  const std::string privatePem = testKeyText("trusted-2.pem");
  const std::string publicPem = testKeyText("trusted-2.pub.pem");
  auto key = privateKeyFromPem(privatePem);
  ASSERT_TRUE(key.isOk()) << key.error().text();
  EXPECT_EQ(privateKeyInfo(*key).size(), 138u);
  EXPECT_EQ(pemText("PRIVATE KEY", privateKeyInfo(*key)), privatePem);
  EXPECT_EQ(pemText("PUBLIC KEY", subjectPublicKeyInfo(platform::P256PublicKey{key->xy})), publicPem);
  // Every length of the last base64 group: none, one and two '='.
  EXPECT_EQ(pemText("X", "abc"), "-----BEGIN X-----\nYWJj\n-----END X-----\n");
  EXPECT_EQ(pemText("X", "ab"), "-----BEGIN X-----\nYWI=\n-----END X-----\n");
  EXPECT_EQ(pemText("X", "a"), "-----BEGIN X-----\nYQ==\n-----END X-----\n");
}

TEST(PackageKey, RefusesWhatIsNotAP256Key) {
  const std::string pub = testKeyText("trusted-1.pub.pem");
  const std::string priv = testKeyText("trusted-1.pem");
  auto replaced = [](std::string text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
  };
  const size_t bodyAt = pub.find('\n') + 1;
  const struct {
    const char* name;
    std::string pem;
  } publicCases[] = {
      {"empty", ""},
      {"a private key", priv},
      {"no end line", pub.substr(0, pub.find("-----END"))},
      {"a character outside base64", replaced(pub, "MFkw", "MF*w")},
      {"padding in the middle", replaced(pub, "MFkw", "MF=w")},
      {"a byte short", pub.substr(0, bodyAt) + pub.substr(bodyAt + 4)},
      // secp256k1's OID in place of prime256v1's: 1.3.132.0.10
      {"another curve", replaced(pub, "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE", "MFYwEAYHKoZIzj0CAQYFK4EEAAoDQgAE")},
  };
  for (const auto& c : publicCases) {
    SCOPED_TRACE(c.name);
    auto key = publicKeyFromPem(c.pem);
    ASSERT_FALSE(key.isOk());
    EXPECT_EQ(key.error().text(), "not an ECDSA P-256 public key");
  }
  for (const std::string& pem : {pub, std::string("junk"), replaced(priv, "EC PRIVATE KEY", "RSA PRIVATE KEY")}) {
    auto key = privateKeyFromPem(pem);
    ASSERT_FALSE(key.isOk());
    EXPECT_EQ(key.error().text(), "not an ECDSA P-256 private key");
  }
  auto trust = trustFromPems({pub, priv}, 0);
  ASSERT_FALSE(trust.isOk());
  EXPECT_EQ(trust.error().text(), "trusted key 2: not an ECDSA P-256 public key");
}

// A program built on the test keys trusts exactly the two trusted ones, with minimum 5.
TEST(PackageKey, TheBuiltInTestKeysAreTheTrustedOnes) {
  const BuiltInKeys keys = builtInKeys();
  ASSERT_EQ(keys.pems.size(), 2u);
  EXPECT_EQ(keys.minRelease, 5u);
  auto trust = trustFromPems(keys.pems, keys.minRelease);
  ASSERT_TRUE(trust.isOk()) << trust.error().text();
  auto one = publicKeyFromPem(testKeyText("trusted-1.pub.pem"));
  auto two = publicKeyFromPem(testKeyText("trusted-2.pub.pem"));
  EXPECT_EQ(trust->keys[0].key.xy, one->xy);
  EXPECT_EQ(trust->keys[1].key.xy, two->xy);
}

}  // namespace
}  // namespace ht::updater
