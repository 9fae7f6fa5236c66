#include "package_check.h"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include "hashing_copy.h"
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

// The block at the end of a package of `size` bytes, and the trusted key it names.
Result<std::pair<SignatureBlock, const TrustedKey*>> signedBlock(platform::File& package, uint64_t size,
                                                                 const PackageTrust& trust) {
  auto tail = signedTail(package, size);
  if (!tail) return tail.error();
  auto block = parseSignatureBlock(*tail);
  if (!block) return block.error();
  const auto key =
      std::find_if(trust.keys.begin(), trust.keys.end(), [&](const TrustedKey& k) { return k.id == block->keyId; });
  if (key == trust.keys.end()) return Error("the package is signed with an unknown key " + keyIdText(block->keyId));
  return std::pair{*block, &*key};
}

Status checkSignature(const SignatureBlock& block, const TrustedKey& key, const platform::Sha256Digest& digest) {
  auto valid = platform::verifyP256(key.key, digest, block.signature);
  if (!valid) return valid.error();
  if (!*valid) return Error("the signature does not match the package");
  return Status::ok();
}

// The copy that `copyHashing` made, verified with the hash of what was written to it.
Result<uint64_t> verifiedCopy(platform::FileSystem& fs, platform::File& package, uint64_t size, platform::File& copy,
                              const std::string& recordPath, const PackageTrust& trust) {
  const uint64_t covered = size > kSignatureSize ? size - kSignatureSize : 0;
  auto digest = copyHashing(package, size, covered, copy, fs.allowsThreads());
  if (!digest) return digest.error();
  auto block = signedBlock(copy, size, trust);
  if (!block) return block.error();
  if (Status valid = checkSignature(block->first, *block->second, *digest); !valid) return valid.error();
  auto installed = readReleaseRecord(fs, recordPath, trust.minRelease);
  if (!installed) return installed.error();
  if (Status fits = checkRelease(block->first.release, *installed, trust.minRelease); !fits) return fits.error();
  return block->first.release;
}

}  // namespace

Result<std::string> signedTail(platform::File& package, uint64_t size) {
  const size_t tailSize = static_cast<size_t>(std::min<uint64_t>(size, kSignedTailSize));
  std::string tail(tailSize, '\0');
  if (Status read = readExactly(package, tail.data(), tailSize, size - tailSize); !read) return read.error();
  return tail;
}

Result<uint64_t> verifiedRelease(platform::File& package, const PackageTrust& trust) {
  auto size = package.size();
  if (!size) return size.error();
  auto block = signedBlock(package, *size, trust);
  if (!block) return block.error();
  auto digest = hashCovered(package, *size - kSignatureSize);
  if (!digest) return digest.error();
  if (Status valid = checkSignature(block->first, *block->second, *digest); !valid) return valid.error();
  return block->first.release;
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

Result<VerifiedPackage> copyVerifiedPackage(platform::FileSystem& fs, platform::File& package,
                                            const std::string& copyPath, const std::string& recordPath,
                                            const PackageTrust& trust) {
  auto size = package.size();
  if (!size) return size.error();
  auto copy = fs.createNew(copyPath, platform::NewFile::Private);
  if (!copy) return copy.error();
  VerifiedPackage verified{std::move(*copy), copyPath};
  auto release = verifiedCopy(fs, package, *size, *verified.file, recordPath, trust);
  if (!release) {
    discardCopy(fs, verified);
    return release.error();
  }
  verified.release = *release;
  verified.endRecord = *size - kSignedTailSize;
  return verified;
}

void discardCopy(platform::FileSystem& fs, VerifiedPackage& package) {
  if (!package.file) return;
  // Cut first: the file's pages are then dropped, never written, whatever flush comes next.
  (void)package.file->truncate(0);
  package.file->close();
  package.file.reset();
  // The handle kept deleters out (on Windows): the name goes once it is closed.
  (void)fs.removeFile(package.path);
}

}  // namespace ht::updater
