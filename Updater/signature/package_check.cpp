#include "package_check.h"

#include <algorithm>
#include <memory>
#include <string>

#include "release_record.h"

namespace ht::updater {
namespace {

constexpr size_t kHashBlock = 1 << 20;

// Reads exactly n bytes at `offset`; a package that ends sooner was cut while we read it.
Status readExactly(platform::File& file, char* buf, size_t n, uint64_t offset) {
  size_t done = 0;
  while (done < n) {
    auto got = file.readAt(buf + done, n - done, offset + done);
    if (!got) return got.error();
    if (*got == 0) return Error("the signature does not match the package");
    done += *got;
  }
  return Status::ok();
}

Result<platform::Sha256Digest> hashCovered(platform::File& package, uint64_t covered) {
  auto hash = platform::newSha256();
  if (!hash) return hash.error();
  const auto buf = std::make_unique_for_overwrite<char[]>(kHashBlock);
  for (uint64_t at = 0; at < covered;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kHashBlock, covered - at));
    if (Status read = readExactly(package, buf.get(), n, at); !read) return read.error();
    (*hash)->update(buf.get(), n);
    at += n;
  }
  return (*hash)->finish();
}

}  // namespace

Result<uint64_t> verifiedRelease(platform::File& package, const PackageTrust& trust) {
  auto size = package.size();
  if (!size) return size.error();
  const size_t tailSize = static_cast<size_t>(std::min<uint64_t>(*size, kSignedTailSize));
  std::string tail(tailSize, '\0');
  if (Status read = readExactly(package, tail.data(), tailSize, *size - tailSize); !read) return read.error();
  auto block = parseSignatureBlock(tail);
  if (!block) return block.error();
  const auto key =
      std::find_if(trust.keys.begin(), trust.keys.end(), [&](const TrustedKey& k) { return k.id == block->keyId; });
  if (key == trust.keys.end()) return Error("the package is signed with an unknown key " + keyIdText(block->keyId));
  auto digest = hashCovered(package, *size - kSignatureSize);
  if (!digest) return digest.error();
  auto valid = platform::verifyP256(key->key, *digest, block->signature);
  if (!valid) return valid.error();
  if (!*valid) return Error("the signature does not match the package");
  return block->release;
}

Status checkRelease(uint64_t release, std::optional<uint64_t> installed, uint64_t minRelease) {
  if (installed && release < *installed) {
    return Error("release " + std::to_string(release) + " is older than the installed release " +
                 std::to_string(*installed));
  }
  // The minimum holds with a record too: a record from before the minimum was raised does not
  // let an older package back in.
  if (release < minRelease) {
    return Error("release " + std::to_string(release) + " is below the minimum release " + std::to_string(minRelease));
  }
  return Status::ok();
}

Result<VerifiedPackage> openVerifiedPackage(platform::FileSystem& fs, const std::string& zipPath,
                                            const std::string& recordPath, const PackageTrust& trust) {
  auto file = fs.openReadDenyWrite(zipPath);
  if (!file) return file.error();
  auto release = verifiedRelease(**file, trust);
  if (!release) return release.error();
  auto installed = readReleaseRecord(fs, recordPath, trust.minRelease);
  if (!installed) return installed.error();
  if (Status fits = checkRelease(*release, *installed, trust.minRelease); !fits) return fits.error();
  return VerifiedPackage{std::move(*file), *release};
}

}  // namespace ht::updater
