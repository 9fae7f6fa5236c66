// SHA-256 through libcrypto's own digest functions rather than its EVP interface. The EVP
// interface reaches the digest through the provider machinery, whose set-up alone brings about
// 2 MiB of the library's pages into memory at the first hash; these functions run the same
// implementation (the same assembly, chosen for the processor at load) without it. libcrypto 3
// marks them deprecated in favour of EVP but keeps them; nothing else of it is used here.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include "platform/crypto.h"

namespace ht::platform {
namespace {

class LibcryptoSha256 final : public Sha256 {
 public:
  bool start() { return SHA256_Init(&ctx_) == 1; }
  void update(const void* data, size_t n) override {
    if (ok_ && n != 0 && SHA256_Update(&ctx_, data, n) != 1) ok_ = false;
  }
  Result<Sha256Digest> finish() override {
    Sha256Digest digest{};
    if (!ok_ || SHA256_Final(digest.data(), &ctx_) != 1) return Error("sha256: the hash failed");
    ok_ = false;  // spent
    return digest;
  }

 private:
  SHA256_CTX ctx_{};
  bool ok_ = true;
};

}  // namespace

Result<std::unique_ptr<Sha256>> newSha256() {
  auto hash = std::make_unique<LibcryptoSha256>();
  if (!hash->start()) return Error("sha256: no SHA-256");
  return std::unique_ptr<Sha256>(std::move(hash));
}

}  // namespace ht::platform
