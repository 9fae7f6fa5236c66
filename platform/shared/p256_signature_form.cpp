// The two encodings of a P-256 signature, told apart and swapped by arithmetic on s's 32
// big-endian bytes: a compare with n/2 and a subtraction from n. The Windows build's crypto uses
// these (CNG has no big numbers to offer); natively libcrypto's BIGNUMs do the same work, and the
// tests hold the two against each other.
#include <algorithm>

#include "platform/crypto.h"

namespace ht::platform {
namespace {

using Scalar = std::array<uint8_t, 32>;

// n, the order of the P-256 group, and n/2 rounded down (n is odd), big-endian.
constexpr Scalar kOrder = {0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff,
                           0xff, 0xff, 0xff, 0xff, 0xff, 0xbc, 0xe6, 0xfa, 0xad, 0xa7, 0x17,
                           0x9e, 0x84, 0xf3, 0xb9, 0xca, 0xc2, 0xfc, 0x63, 0x25, 0x51};
constexpr Scalar kHalfOrder = {0x7f, 0xff, 0xff, 0xff, 0x80, 0x00, 0x00, 0x00, 0x7f, 0xff, 0xff,
                               0xff, 0xff, 0xff, 0xff, 0xff, 0xde, 0x73, 0x7d, 0x56, 0xd3, 0x8b,
                               0xcf, 0x42, 0x79, 0xdc, 0xe5, 0x61, 0x7e, 0x31, 0x92, 0xa8};

Scalar sOf(const P256Signature& signature) {
  Scalar s{};
  std::copy(signature.begin() + 32, signature.end(), s.begin());
  return s;
}

// Big-endian numbers of one length compare as their bytes do.
bool above(const Scalar& a, const Scalar& b) {
  return std::lexicographical_compare(b.begin(), b.end(), a.begin(), a.end());
}

}  // namespace

bool hasHighS(const P256Signature& signature) {
  return above(sOf(signature), kHalfOrder);
}

P256Signature withOtherS(const P256Signature& signature) {
  const Scalar s = sOf(signature);
  if (s == Scalar{} || !above(kOrder, s)) return signature;
  P256Signature out = signature;
  unsigned borrow = 0;
  for (size_t i = 32; i-- > 0;) {
    const unsigned difference = unsigned{kOrder[i]} - s[i] - borrow;
    out[32 + i] = static_cast<uint8_t>(difference & 0xff);
    borrow = (difference >> 8) & 1;
  }
  return out;
}

}  // namespace ht::platform
