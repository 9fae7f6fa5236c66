// SHA-256 and ECDSA P-256 from the system (libcrypto natively, CNG on Windows and under Wine).
#include "platform/crypto.h"

#include <gtest/gtest.h>

#include <string>

namespace ht::platform {
namespace {

template <size_t N>
std::array<uint8_t, N> fromHex(const std::string& hex) {
  std::array<uint8_t, N> out{};
  EXPECT_EQ(hex.size(), 2 * N);
  for (size_t i = 0; i < N && 2 * i + 1 < hex.size(); ++i)
    out[i] = static_cast<uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
  return out;
}

Sha256Digest sha256Of(const std::string& text, size_t pieces = 1) {
  auto hash = newSha256();
  EXPECT_TRUE(hash.isOk());
  const size_t step = text.size() / pieces + 1;
  for (size_t at = 0; at < text.size(); at += step) (*hash)->update(text.data() + at, std::min(step, text.size() - at));
  auto digest = (*hash)->finish();
  EXPECT_TRUE(digest.isOk()) << digest.error().text();
  return digest.isOk() ? *digest : Sha256Digest{};
}

TEST(Crypto, Sha256KnownAnswers) {
  EXPECT_EQ(sha256Of(""), fromHex<32>("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
  EXPECT_EQ(sha256Of("abc"), fromHex<32>("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
  const std::string million(1000000, 'a');
  EXPECT_EQ(sha256Of(million, 7), fromHex<32>("cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"));
}

// A signature of "abc" made by `openssl dgst -sha256 -sign` with a throwaway key (its public
// point below): the system verifies what the maker's tools sign, and nothing else.
TEST(Crypto, VerifiesAnOpensslSignatureAndRefusesAnyChange) {
  const P256PublicKey key{
      fromHex<64>("052fa51404b90557736b64975dec0dfef18355814150ae256023cf9c526d939c"
                  "de1777940bda2991ec025a6081bc5305fe328cbb8df0380ef203a22dd623834e")};
  const P256Signature signature = fromHex<64>(
      "ad9f4dcd8b671dfcbd54789c8392ac00a642c47978ceec4802e7211ee19f1826"
      "22eea009e86b2b440c3c0c62fb60352d515edf5e61dccb9b7dfee1f74264ac46");
  const Sha256Digest digest = sha256Of("abc");
  auto valid = verifyP256(key, digest, signature);
  ASSERT_TRUE(valid.isOk()) << valid.error().text();
  EXPECT_TRUE(*valid);
  for (size_t at : {0, 31, 32, 63}) {
    P256Signature changed = signature;
    changed[at] ^= 1;
    auto outcome = verifyP256(key, digest, changed);
    ASSERT_TRUE(outcome.isOk()) << outcome.error().text();
    EXPECT_FALSE(*outcome) << "byte " << at;
  }
  auto otherDigest = verifyP256(key, sha256Of("abd"), signature);
  ASSERT_TRUE(otherDigest.isOk());
  EXPECT_FALSE(*otherDigest);
  // r = 0 and s = 0 are never valid.
  auto zero = verifyP256(key, digest, P256Signature{});
  ASSERT_TRUE(zero.isOk());
  EXPECT_FALSE(*zero);
  // A point off the curve is not a key: libcrypto and Windows refuse it; Wine's CNG takes it, and
  // then no signature verifies with it. Either way nothing is accepted.
  P256PublicKey offCurve = key;
  offCurve.xy[63] ^= 1;
  auto offCurveOutcome = verifyP256(offCurve, digest, signature);
  EXPECT_FALSE(offCurveOutcome.isOk() && *offCurveOutcome);
#ifndef _WIN32
  EXPECT_FALSE(offCurveOutcome.isOk());
#endif
}

TEST(Crypto, SignsWhatItVerifies) {
  // d = 1: the public point is the curve's generator.
  P256PrivateKey key;
  key.d[31] = 1;
  key.xy = fromHex<64>(
      "6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296"
      "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5");
  const Sha256Digest digest = sha256Of("package bytes");
  auto first = signP256(key, digest);
  auto second = signP256(key, digest);
  ASSERT_TRUE(first.isOk()) << first.error().text();
  ASSERT_TRUE(second.isOk());
  EXPECT_NE(*first, *second) << "each signature takes a fresh nonce";
  auto valid = verifyP256(P256PublicKey{key.xy}, digest, *first);
  ASSERT_TRUE(valid.isOk());
  EXPECT_TRUE(*valid);
  auto other = verifyP256(P256PublicKey{key.xy}, sha256Of("other bytes"), *first);
  ASSERT_TRUE(other.isOk());
  EXPECT_FALSE(*other);
}

}  // namespace
}  // namespace ht::platform
