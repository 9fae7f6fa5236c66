// ECDSA P-256 keys in the PEM files that `openssl` writes: a public key as `openssl ec -pubout`
// writes it ("PUBLIC KEY", a DER SubjectPublicKeyInfo), a private key as `openssl ecparam
// -genkey` ("EC PRIVATE KEY", SEC 1, with the public point) or `openssl genpkey` writes it
// ("PRIVATE KEY", PKCS #8). Only the named curve P-256 with an uncompressed point is accepted.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"
#include "platform/crypto.h"
#include "signature_block.h"

namespace ht::updater {

// The key in the first "PUBLIC KEY" block of `pem`. Refused: no such block, bad base64, any
// other key type or curve ("not an ECDSA P-256 public key").
Result<platform::P256PublicKey> publicKeyFromPem(std::string_view pem);

// The key in the first "EC PRIVATE KEY" or "PRIVATE KEY" block of `pem` (an "EC PARAMETERS"
// block before it is passed over). Refused like publicKeyFromPem ("not an ECDSA P-256 private
// key"); an encrypted key is refused too.
Result<platform::P256PrivateKey> privateKeyFromPem(std::string_view pem);

// The key's DER SubjectPublicKeyInfo (91 bytes), as `openssl ec -pubout -outform DER` writes it.
std::string subjectPublicKeyInfo(const platform::P256PublicKey& key);

// The key's DER PKCS #8 PrivateKeyInfo (138 bytes, the public point included), as `openssl
// genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -outform DER` writes it.
std::string privateKeyInfo(const platform::P256PrivateKey& key);

// `der` as the PEM block `label` ("PUBLIC KEY", "PRIVATE KEY"): base64 in lines of 64, as
// OpenSSL writes it; what publicKeyFromPem and privateKeyFromPem read.
std::string pemText(std::string_view label, std::string_view der);

// The first 8 bytes of SHA-256 of subjectPublicKeyInfo(key).
Result<KeyId> keyIdOf(const platform::P256PublicKey& key);

}  // namespace ht::updater
