// SHA-256 and ECDSA P-256 through CNG (bcrypt.dll, Windows Vista and later; Wine 8 has both),
// its functions taken from the system folder's bcrypt.dll at their first use.
#include "platform/crypto.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bcrypt_library.h"

namespace ht::platform {
namespace {

constexpr NTSTATUS kInvalidSignature = static_cast<NTSTATUS>(0xC000A000L);  // STATUS_INVALID_SIGNATURE

// NTSTATUS is signed and its failures have the top bit set, so 0xC000A000 is negative here, while
// zero and the informational codes pass.
bool succeeded(NTSTATUS status) {
  return status >= 0;
}

Error cngError(const std::string& op, const char* what, NTSTATUS status) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lx", static_cast<unsigned long>(status));
  return Error(op + ": " + what + " (NTSTATUS " + code + ")");
}

// Owns a provider handle. api has to be set before handle is filled, because the destructor closes
// through it.
struct Algorithm {
  const BcryptLibrary* api = nullptr;
  BCRYPT_ALG_HANDLE handle = nullptr;
  ~Algorithm() {
    if (handle != nullptr) api->closeAlgorithmProvider(handle, 0);
  }
};

// Owns a key handle. Declare it after the Algorithm it comes from: locals are destroyed in reverse
// order, so the key goes before its provider is closed.
struct Key {
  const BcryptLibrary* api = nullptr;
  BCRYPT_KEY_HANDLE handle = nullptr;
  ~Key() {
    if (handle != nullptr) api->destroyKey(handle);
  }
};

// A hash in progress: start once, then update any number of times, then finish once, as CNG's hash
// object can't be used again after that. The destructor's body destroys the hash before the member
// alg_ closes the provider.
class CngSha256 final : public Sha256 {
 public:
  explicit CngSha256(const BcryptLibrary* api) : api_(api) { alg_.api = api; }
  ~CngSha256() override {
    if (hash_ != nullptr) api_->destroyHash(hash_);
  }
  // If the second call fails, the provider is already open and alg_ still closes it; hash_ stays
  // null and is skipped.
  NTSTATUS start() {
    NTSTATUS status = api_->openAlgorithmProvider(&alg_.handle, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
    if (!succeeded(status)) return status;
    return api_->createHash(alg_.handle, &hash_, nullptr, 0, nullptr, 0, 0);
  }
  void update(const void* data, size_t n) override {
    // BCryptHashData takes at most 4 GiB - 1 per call.
    const auto* bytes = static_cast<const UCHAR*>(const_cast<void*>(data));
    // update has no result of its own, so the first failure stays in status_, stops this and later
    // updates, and comes out of finish.
    while (n > 0 && succeeded(status_)) {
      // Parts of 1 GiB keep the length within ULONG: 2.5 GiB goes as 1, 1 and 0.5.
      const ULONG part = n > 0x40000000u ? 0x40000000u : static_cast<ULONG>(n);
      status_ = api_->hashData(hash_, const_cast<PUCHAR>(bytes), part, 0);
      bytes += part;
      n -= part;
    }
  }
  Result<Sha256Digest> finish() override {
    Sha256Digest digest{};
    if (succeeded(status_)) status_ = api_->finishHash(hash_, digest.data(), static_cast<ULONG>(digest.size()), 0);
    if (!succeeded(status_)) return cngError("sha256", "the hash failed", status_);
    return digest;
  }

 private:
  const BcryptLibrary* api_;
  Algorithm alg_;
  BCRYPT_HASH_HANDLE hash_ = nullptr;
  NTSTATUS status_ = 0;
};

// Imports a P-256 ECDSA key from its raw parts (a key blob: header, x, y and, for a private key,
// d). CNG refuses a point that is not on the curve.
Result<bool> importKey(const std::string& op, Algorithm& alg, Key& key, const std::array<uint8_t, 64>& xy,
                       const std::array<uint8_t, 32>* d) {
  // Both owners get the function table before a handle exists, so every early return below cleans
  // up after itself.
  auto api = bcryptLibrary(op);
  if (!api) return api.error();
  alg.api = *api;
  key.api = *api;
  NTSTATUS status = alg.api->openAlgorithmProvider(&alg.handle, BCRYPT_ECDSA_P256_ALGORITHM, nullptr, 0);
  if (!succeeded(status)) return cngError(op, "no ECDSA P-256 provider", status);
  // The header is 8 bytes, so a public blob has 8 + 64 = 72 bytes and a private one 8 + 64 + 32 =
  // 104.
  std::vector<UCHAR> blob(sizeof(BCRYPT_ECCKEY_BLOB) + xy.size() + (d != nullptr ? d->size() : 0));
  BCRYPT_ECCKEY_BLOB header{};
  // The magic here and the blob type passed to importKeyPair must name the same kind of key; both
  // follow from whether d is given.
  header.dwMagic = d != nullptr ? BCRYPT_ECDSA_PRIVATE_P256_MAGIC : BCRYPT_ECDSA_PUBLIC_P256_MAGIC;
  header.cbKey = 32;
  std::memcpy(blob.data(), &header, sizeof header);
  std::memcpy(blob.data() + sizeof header, xy.data(), xy.size());
  if (d != nullptr) std::memcpy(blob.data() + sizeof header + xy.size(), d->data(), d->size());
  status = alg.api->importKeyPair(alg.handle, nullptr, d != nullptr ? BCRYPT_ECCPRIVATE_BLOB : BCRYPT_ECCPUBLIC_BLOB,
                                  &key.handle, blob.data(), static_cast<ULONG>(blob.size()), 0);
  // The blob may hold d, so it is wiped before the status is looked at, on success and failure
  // alike. Unlike a plain memset, this call is not optimised away.
  SecureZeroMemory(blob.data(), blob.size());
  if (!succeeded(status)) return cngError(op, "not a P-256 key", status);
  return true;
}

}  // namespace

Result<std::unique_ptr<Sha256>> newSha256() {
  auto api = bcryptLibrary("sha256");
  if (!api) return api.error();
  auto hash = std::make_unique<CngSha256>(*api);
  if (NTSTATUS status = hash->start(); !succeeded(status)) return cngError("sha256", "no SHA-256", status);
  return std::unique_ptr<Sha256>(std::move(hash));
}

// There are three outcomes: true for a match, false for a signature that doesn't fit, and an error
// when no verdict was reached, a key that can't be imported included.
Result<bool> verifyP256(const P256PublicKey& key, const Sha256Digest& digest, const P256Signature& signature) {
  // CNG takes either encoding of s; only the low one is a signature here.
  if (hasHighS(signature)) return false;
  Algorithm alg;
  Key handle;
  if (auto imported = importKey("verify", alg, handle, key.xy, nullptr); !imported) return imported.error();
  const NTSTATUS status = handle.api->verifySignature(
      handle.handle, nullptr, const_cast<PUCHAR>(digest.data()), static_cast<ULONG>(digest.size()),
      const_cast<PUCHAR>(signature.data()), static_cast<ULONG>(signature.size()), 0);
  if (succeeded(status)) return true;
  // Only this status means a mismatch. Any other failure must stay an error, or a provider that
  // can't work would look like a bad signature.
  if (status == kInvalidSignature) return false;
  return cngError("verify", "the verification failed", status);
}

Result<P256Signature> signP256(const P256PrivateKey& key, const Sha256Digest& digest) {
  Algorithm alg;
  Key handle;
  if (auto imported = importKey("sign", alg, handle, key.xy, &key.d); !imported) return imported.error();
  P256Signature out{};
  ULONG written = 0;
  const NTSTATUS status =
      handle.api->signHash(handle.handle, nullptr, const_cast<PUCHAR>(digest.data()), static_cast<ULONG>(digest.size()),
                           out.data(), static_cast<ULONG>(out.size()), &written, 0);
  // A short result is refused too, since the rest of out would still be zeros.
  if (!succeeded(status) || written != out.size()) return cngError("sign", "the signature failed", status);
  // CNG hands out either form, as its random nonce falls.
  return hasHighS(out) ? withOtherS(out) : out;
}

Result<P256PrivateKey> generateP256() {
  auto api = bcryptLibrary("keygen");
  if (!api) return api.error();
  Algorithm alg;
  alg.api = *api;
  Key key;
  key.api = *api;
  NTSTATUS status = alg.api->openAlgorithmProvider(&alg.handle, BCRYPT_ECDSA_P256_ALGORITHM, nullptr, 0);
  if (!succeeded(status)) return cngError("keygen", "no ECDSA P-256 provider", status);
  // CNG makes the key in two steps: it can't be used or exported until finalizeKeyPair has
  // succeeded.
  status = alg.api->generateKeyPair(alg.handle, &key.handle, 256, 0);
  if (succeeded(status)) status = alg.api->finalizeKeyPair(key.handle, 0);
  if (!succeeded(status)) return cngError("keygen", "can't make a P-256 key", status);
  // The private blob: its header, x, y, then d.
  std::array<UCHAR, sizeof(BCRYPT_ECCKEY_BLOB) + 96> blob{};
  ULONG written = 0;
  status = alg.api->exportKey(key.handle, nullptr, BCRYPT_ECCPRIVATE_BLOB, blob.data(), static_cast<ULONG>(blob.size()),
                              &written, 0);
  BCRYPT_ECCKEY_BLOB header{};
  std::memcpy(&header, blob.data(), sizeof header);
  P256PrivateKey out;
  // The blob starts out zeroed, so reading the header before this check is harmless even when the
  // export failed. The parts are taken only if the length is the full 8 + 96 = 104 bytes and the
  // header names a private key with 32-byte parts.
  const bool whole = succeeded(status) && written == blob.size() && header.dwMagic == BCRYPT_ECDSA_PRIVATE_P256_MAGIC &&
                     header.cbKey == 32;
  if (whole) {
    std::memcpy(out.xy.data(), blob.data() + sizeof header, out.xy.size());
    std::memcpy(out.d.data(), blob.data() + sizeof header + out.xy.size(), out.d.size());
  }
  // The wipe comes after the copy into out and before the failure return, so d doesn't stay in
  // this buffer either way.
  SecureZeroMemory(blob.data(), blob.size());
  if (!whole) return cngError("keygen", "can't export the new key", status);
  return out;
}

}  // namespace ht::platform
