// SHA-256 and ECDSA P-256 from the system (libcrypto natively, CNG on Windows and under Wine).
#include "platform/crypto.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#ifndef _WIN32
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>
#endif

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

// A new key's point is its secret's: what it signs verifies with that point and with no other
// new key's. Each key is another.
TEST(Crypto, GeneratesKeysThatSignWhatTheirPointVerifies) {
  auto first = generateP256();
  auto second = generateP256();
  ASSERT_TRUE(first.isOk()) << first.error().text();
  ASSERT_TRUE(second.isOk()) << second.error().text();
  EXPECT_NE(first->d, second->d);
  EXPECT_NE(first->xy, second->xy);
  EXPECT_NE(first->d, decltype(first->d){});
  const Sha256Digest digest = sha256Of("package bytes");
  auto signature = signP256(*first, digest);
  ASSERT_TRUE(signature.isOk()) << signature.error().text();
  auto own = verifyP256(P256PublicKey{first->xy}, digest, *signature);
  ASSERT_TRUE(own.isOk()) << own.error().text();
  EXPECT_TRUE(*own);
  auto others = verifyP256(P256PublicKey{second->xy}, digest, *signature);
  ASSERT_TRUE(others.isOk()) << others.error().text();
  EXPECT_FALSE(*others);
}

// n - s of a good signature verifies with the library alone; here it is refused, and what the
// signer makes is always the low form (s <= n/2), whichever form the library's nonce gave.
TEST(Crypto, OneEncodingPerSignature) {
  const P256PublicKey opensslKey{
      fromHex<64>("052fa51404b90557736b64975dec0dfef18355814150ae256023cf9c526d939c"
                  "de1777940bda2991ec025a6081bc5305fe328cbb8df0380ef203a22dd623834e")};
  const P256Signature opensslSignature = fromHex<64>(
      "ad9f4dcd8b671dfcbd54789c8392ac00a642c47978ceec4802e7211ee19f1826"
      "22eea009e86b2b440c3c0c62fb60352d515edf5e61dccb9b7dfee1f74264ac46");
  // Its twin: the same r, s = n - 0x22ee...ac46.
  const P256Signature twin = fromHex<64>(
      "ad9f4dcd8b671dfcbd54789c8392ac00a642c47978ceec4802e7211ee19f1826"
      "dd115ff51794d4bcf3c3f39d049fcad26b881b4f453ad2e975bae8cbb9fe790b");
  EXPECT_EQ(withOtherS(opensslSignature), twin);
  EXPECT_EQ(withOtherS(twin), opensslSignature);
  auto twinOutcome = verifyP256(opensslKey, sha256Of("abc"), twin);
  ASSERT_TRUE(twinOutcome.isOk()) << twinOutcome.error().text();
  EXPECT_FALSE(*twinOutcome);

  P256PrivateKey key;
  key.d[31] = 1;
  key.xy = fromHex<64>(
      "6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296"
      "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5");
  // Half of the library's signatures come out high: 40 in a row low by chance is 1 in 2^40.
  for (int i = 0; i < 40; ++i) {
    SCOPED_TRACE(i);
    const Sha256Digest digest = sha256Of("package " + std::to_string(i));
    auto made = signP256(key, digest);
    ASSERT_TRUE(made.isOk()) << made.error().text();
    EXPECT_FALSE(hasHighS(*made));
    auto low = verifyP256(P256PublicKey{key.xy}, digest, *made);
    auto high = verifyP256(P256PublicKey{key.xy}, digest, withOtherS(*made));
    ASSERT_TRUE(low.isOk() && high.isOk());
    EXPECT_TRUE(*low);
    EXPECT_FALSE(*high);
  }
}

// The compare with n/2 and the subtraction from n at their edges.
TEST(Crypto, TheFormOfSAtItsEdges) {
  const std::string r(64, '1');
  const auto sig = [&](const std::string& s) { return fromHex<64>(r + s); };
  const std::string zero(64, '0');
  const std::string one = std::string(63, '0') + "1";
  const std::string half = "7fffffff800000007fffffffffffffffde737d56d38bcf4279dce5617e3192a8";
  const std::string halfPlusOne = "7fffffff800000007fffffffffffffffde737d56d38bcf4279dce5617e3192a9";
  const std::string orderLessOne = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632550";
  const std::string order = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";
  const std::string ones(64, 'f');
  const struct {
    const std::string& s;
    bool high;
    const std::string& other;
  } cases[] = {
      {zero, false, zero},  // no signature: left as it is
      {one, false, orderLessOne}, {half, false, halfPlusOne}, {halfPlusOne, true, half},
      {orderLessOne, true, one},  {order, true, order},  // not below n: left as it is
      {ones, true, ones},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.s);
    EXPECT_EQ(hasHighS(sig(c.s)), c.high);
    EXPECT_EQ(withOtherS(sig(c.s)), sig(c.other));
  }
}

#ifndef _WIN32
// The byte arithmetic that the Windows build relies on agrees with libcrypto's numbers.
TEST(Crypto, TheFormOfSAgreesWithLibcrypto) {
  std::unique_ptr<EC_GROUP, void (*)(EC_GROUP*)> group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1), EC_GROUP_free);
  ASSERT_TRUE(group);
  const BIGNUM* n = EC_GROUP_get0_order(group.get());
  std::unique_ptr<BIGNUM, void (*)(BIGNUM*)> half(BN_new(), BN_free), s(BN_new(), BN_free), other(BN_new(), BN_free);
  ASSERT_TRUE(half && s && other && BN_rshift1(half.get(), n) == 1);
  for (int i = 0; i < 500; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(BN_rand_range(s.get(), n), 1);
    if (BN_is_zero(s.get())) continue;
    P256Signature sig{};
    ASSERT_EQ(BN_bn2binpad(s.get(), sig.data() + 32, 32), 32);
    EXPECT_EQ(hasHighS(sig), BN_cmp(s.get(), half.get()) > 0);
    ASSERT_EQ(BN_sub(other.get(), n, s.get()), 1);
    P256Signature expected{};
    ASSERT_EQ(BN_bn2binpad(other.get(), expected.data() + 32, 32), 32);
    EXPECT_EQ(withOtherS(sig), expected);
  }
}
#endif

}  // namespace
}  // namespace ht::platform
