// ECDSA P-256 through OpenSSL's libcrypto (3.0 or later); SHA-256 is in sha256.cpp.
#include "platform/crypto.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>

#include <string>

namespace ht::platform {
namespace {

template <typename T, void (*Free)(T*)>
struct Freer {
  void operator()(T* p) const { Free(p); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, Freer<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using Pkey = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;
using ParamBuilder = std::unique_ptr<OSSL_PARAM_BLD, Freer<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using Params = std::unique_ptr<OSSL_PARAM, Freer<OSSL_PARAM, OSSL_PARAM_free>>;
using Bignum = std::unique_ptr<BIGNUM, Freer<BIGNUM, BN_free>>;
using SecretBignum = std::unique_ptr<BIGNUM, Freer<BIGNUM, BN_clear_free>>;
using EcdsaSig = std::unique_ptr<ECDSA_SIG, Freer<ECDSA_SIG, ECDSA_SIG_free>>;

// The library's first queued reason, and the queue emptied for the next call.
Error cryptoError(const std::string& op, const char* what) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  std::string text = op + ": " + what;
  if (code != 0) {
    char reason[256];
    ERR_error_string_n(code, reason, sizeof reason);
    text += " (" + std::string(reason) + ")";
  }
  return Error(text);
}

// An EC key on P-256 from its raw parts; `d` is null for a public key. The point is checked to lie
// on the curve.
Result<Pkey> p256Key(const std::string& op, const std::array<uint8_t, 64>& xy, const std::array<uint8_t, 32>* d) {
  std::array<uint8_t, 65> point{};
  point[0] = 0x04;  // uncompressed
  std::copy(xy.begin(), xy.end(), point.begin() + 1);
  ParamBuilder builder(OSSL_PARAM_BLD_new());
  Bignum secret(d != nullptr ? BN_bin2bn(d->data(), static_cast<int>(d->size()), nullptr) : nullptr);
  if (!builder || (d != nullptr && !secret) ||
      OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1 ||
      (secret && OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_PRIV_KEY, secret.get()) != 1)) {
    return cryptoError(op, "can't describe the key");
  }
  Params params(OSSL_PARAM_BLD_to_param(builder.get()));
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, d != nullptr ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    return cryptoError(op, "not a P-256 key");
  }
  return Pkey(raw);
}

using Group = std::unique_ptr<EC_GROUP, Freer<EC_GROUP, EC_GROUP_free>>;

// n, the order of P-256's group, and n/2 rounded down: what tells a signature's low form from its
// high one.
struct Order {
  Bignum n;
  Bignum half;
};

Result<Order> p256Order(const std::string& op) {
  Group group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  Order order{Bignum(group ? BN_dup(EC_GROUP_get0_order(group.get())) : nullptr), Bignum(BN_new())};
  if (!order.n || !order.half || BN_rshift1(order.half.get(), order.n.get()) != 1) {
    return cryptoError(op, "no P-256 group");
  }
  return order;
}

}  // namespace

Result<bool> verifyP256(const P256PublicKey& key, const Sha256Digest& digest, const P256Signature& signature) {
  auto pkey = p256Key("verify", key.xy, nullptr);
  if (!pkey) return pkey.error();
  // libcrypto takes the signature DER-encoded; r and s of 0 or above the order fail verification.
  EcdsaSig sig(ECDSA_SIG_new());
  Bignum r(BN_bin2bn(signature.data(), 32, nullptr));
  Bignum s(BN_bin2bn(signature.data() + 32, 32, nullptr));
  if (!sig || !r || !s) return cryptoError("verify", "out of memory");
  // libcrypto takes either encoding of s; only the low one is a signature here.
  auto order = p256Order("verify");
  if (!order) return order.error();
  if (BN_cmp(s.get(), order->half.get()) > 0) return false;
  if (ECDSA_SIG_set0(sig.get(), r.get(), s.get()) != 1) return cryptoError("verify", "out of memory");
  (void)r.release();
  (void)s.release();
  unsigned char* der = nullptr;
  const int derLength = i2d_ECDSA_SIG(sig.get(), &der);
  if (derLength <= 0) return cryptoError("verify", "can't encode the signature");
  std::unique_ptr<unsigned char, void (*)(unsigned char*)> derOwner(der, [](unsigned char* p) { OPENSSL_free(p); });
  PkeyCtx ctx(EVP_PKEY_CTX_new(pkey->get(), nullptr));
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) != 1) {
    return cryptoError("verify", "can't start the verification");
  }
  const int verdict = EVP_PKEY_verify(ctx.get(), der, static_cast<size_t>(derLength), digest.data(), digest.size());
  // 0 and the library's "bad signature" errors both mean a signature that does not match.
  ERR_clear_error();
  return verdict == 1;
}

Result<P256Signature> signP256(const P256PrivateKey& key, const Sha256Digest& digest) {
  auto pkey = p256Key("sign", key.xy, &key.d);
  if (!pkey) return pkey.error();
  PkeyCtx ctx(EVP_PKEY_CTX_new(pkey->get(), nullptr));
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) != 1) {
    return cryptoError("sign", "can't start the signature");
  }
  std::array<unsigned char, 80> der{};
  size_t derLength = der.size();
  if (EVP_PKEY_sign(ctx.get(), der.data(), &derLength, digest.data(), digest.size()) != 1) {
    return cryptoError("sign", "the signature failed");
  }
  const unsigned char* in = der.data();
  EcdsaSig sig(d2i_ECDSA_SIG(nullptr, &in, static_cast<long>(derLength)));
  if (!sig) return cryptoError("sign", "can't decode the signature");
  // libcrypto hands out either form, as its random nonce falls: the high one becomes n - s.
  auto order = p256Order("sign");
  if (!order) return order.error();
  const BIGNUM* s = ECDSA_SIG_get0_s(sig.get());
  Bignum low;
  if (BN_cmp(s, order->half.get()) > 0) {
    low.reset(BN_new());
    if (!low || BN_sub(low.get(), order->n.get(), s) != 1) return cryptoError("sign", "can't make the low form");
    s = low.get();
  }
  P256Signature out{};
  if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), out.data(), 32) != 32 || BN_bn2binpad(s, out.data() + 32, 32) != 32) {
    return cryptoError("sign", "can't encode the signature");
  }
  return out;
}

Result<P256PrivateKey> generateP256() {
  Pkey pkey(EVP_EC_gen("P-256"));
  if (!pkey) return cryptoError("keygen", "can't make a P-256 key");
  BIGNUM* rawSecret = nullptr;
  if (EVP_PKEY_get_bn_param(pkey.get(), OSSL_PKEY_PARAM_PRIV_KEY, &rawSecret) != 1) {
    return cryptoError("keygen", "can't read the new key's secret");
  }
  const SecretBignum secret(rawSecret);
  // The point as libcrypto encodes it by default: uncompressed, 0x04 then x and y.
  std::array<uint8_t, 65> point{};
  size_t pointLength = 0;
  if (EVP_PKEY_get_octet_string_param(pkey.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(), &pointLength) !=
          1 ||
      pointLength != point.size() || point[0] != 0x04) {
    return cryptoError("keygen", "can't read the new key's point");
  }
  P256PrivateKey key;
  if (BN_bn2binpad(secret.get(), key.d.data(), static_cast<int>(key.d.size())) != static_cast<int>(key.d.size())) {
    return cryptoError("keygen", "can't read the new key's secret");
  }
  std::copy(point.begin() + 1, point.end(), key.xy.begin());
  return key;
}

}  // namespace ht::platform
