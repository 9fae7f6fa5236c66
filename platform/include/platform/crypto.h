// Cryptography from the system: SHA-256 and ECDSA over the NIST P-256 curve (Windows: CNG,
// bcrypt.dll; natively: OpenSSL's libcrypto). Keys and signatures cross this boundary as raw
// big-endian numbers, the form CNG takes them in.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "common/result.h"

namespace ht::platform {

using Sha256Digest = std::array<uint8_t, 32>;
// r followed by s, 32 bytes each, big-endian.
using P256Signature = std::array<uint8_t, 64>;

// A public key: the curve point's x followed by y, 32 bytes each, big-endian.
struct P256PublicKey {
  std::array<uint8_t, 64> xy{};
};

// A private key: the secret scalar d (32 bytes, big-endian) and its public point.
struct P256PrivateKey {
  std::array<uint8_t, 32> d{};
  std::array<uint8_t, 64> xy{};
};

// An incremental SHA-256. Failures of the system's provider come back from finish() (op "sha256").
class Sha256 {
 public:
  virtual ~Sha256() = default;
  virtual void update(const void* data, size_t n) = 0;
  virtual Result<Sha256Digest> finish() = 0;
};

// A new hash, or the provider's failure (op "sha256").
Result<std::unique_ptr<Sha256>> newSha256();

// Every ECDSA signature (r, s) has a twin (r, n - s), n the order of the curve's group, that
// verifies as well. Only the low form, s <= n/2, is accepted and made here, so a signed file has
// one encoding and one SHA-256.

// True when `signature` is a valid ECDSA P-256 signature of `digest` by `key` in its low form,
// false when it is not (a changed byte anywhere, r or s out of range, s above n/2). An error
// only when the system can't check at all: the key is not a point of the curve, or the provider
// fails (op "verify"). (Wine's CNG takes a point off the curve as a key; no signature verifies
// with it.)
Result<bool> verifyP256(const P256PublicKey& key, const Sha256Digest& digest, const P256Signature& signature);

// Signs `digest` with `key` (a fresh random nonce each time: neither CNG nor libcrypto 3.0
// offers deterministic ECDSA), always in the low form: when the provider's s is above n/2, the
// signature carries n - s. Op "sign".
Result<P256Signature> signP256(const P256PrivateKey& key, const Sha256Digest& digest);

// A new key pair from the system's random source (CNG's BCryptGenerateKeyPair, libcrypto's
// EC key generation): d in 1..n-1 and its point. Op "keygen".
Result<P256PrivateKey> generateP256();

// Arithmetic on the 32-byte big-endian s of a signature, the same code on every build (no
// secret is involved: a signature is public).
// True when s > n/2 (the high form; s >= n included).
bool hasHighS(const P256Signature& signature);
// The signature with s replaced by n - s: the other encoding of the same signature. A
// signature whose s is 0 or not below n (which no signer makes) comes back unchanged.
P256Signature withOtherS(const P256Signature& signature);

}  // namespace ht::platform
