/*
 * Signs a ZIP archive by writing a copy whose archive comment is the signature block. The copy
 * keeps everything before the end record's comment length, then gets a new length, the block's
 * head and, last, the signature over all bytes before it. A comment already in the source is
 * dropped, so signing a signed package replaces its block.
 */
#include "package_signing.h"

#include <algorithm>
#include <memory>

#include "package_key.h"
#include "signature_block.h"

namespace ht::updater {
namespace {

constexpr size_t kMaxComment = 0xffff;
constexpr size_t kCopyBlock = 1 << 20;

// The offset of the end record whose comment ends the file, searched from the end.
Result<uint64_t> endRecordOffset(platform::File& file, const std::string& path) {
  auto size = file.size();
  if (!size) return size.error();
  // The comment's length is a 16-bit field, so the end record can't start further from the end
  // than this.
  const uint64_t span = std::min<uint64_t>(*size, kEndRecordSize + kMaxComment);
  std::string tail(static_cast<size_t>(span), '\0');
  for (size_t got = 0; got < tail.size();) {
    auto n = file.readAt(tail.data() + got, tail.size() - got, *size - span + got);
    if (!n) return n.error();
    if (*n == 0) break;
    got += *n;
  }
  // `at` starts one past the last possible offset because the condition lowers it before the body
  // runs: for a tail of 100 bytes and a 22-byte record, the first offset tried is 78. A file
  // shorter than the record skips the loop.
  for (size_t at = tail.size() >= kEndRecordSize ? tail.size() - kEndRecordSize + 1 : 0; at-- > 0;) {
    if (tail.compare(at, 4, "PK\x05\x06") != 0) continue;
    const size_t comment = static_cast<uint8_t>(tail[at + 20]) | (static_cast<uint8_t>(tail[at + 21]) << 8);
    // The marker bytes may also occur by chance, so the comment must end exactly at the end of the
    // file: at 68 with a comment of 10, 68 + 22 + 10 = 100.
    if (at + kEndRecordSize + comment == tail.size()) return *size - span + at;
  }
  return Error(path + ": not a ZIP archive");
}

Status writeHashed(platform::File& out, platform::Sha256& hash, const std::string& bytes) {
  hash.update(bytes.data(), bytes.size());
  return out.write(bytes.data(), bytes.size());
}

}  // namespace

Status signPackage(platform::File& source, const std::string& in, platform::File& target,
                   const platform::P256PrivateKey& key, uint64_t release) {
  auto end = endRecordOffset(source, in);
  if (!end) return end.error();
  // The point is taken from the key as stored, not computed from the secret, hence the
  // verification after signing.
  const platform::P256PublicKey publicKey{key.xy};
  auto keyId = keyIdOf(publicKey);
  if (!keyId) return keyId.error();
  auto hash = platform::newSha256();
  if (!hash) return hash.error();

  // Everything up to the end record's comment length, as it is.
  const uint64_t kept = *end + kEndRecordSize - 2;
  const auto buf = std::make_unique_for_overwrite<char[]>(kCopyBlock);
  for (uint64_t at = 0; at < kept;) {
    auto n = source.readAt(buf.get(), static_cast<size_t>(std::min<uint64_t>(kCopyBlock, kept - at)), at);
    if (!n) return n.error();
    if (*n == 0) return Error(in + ": not a ZIP archive");
    (*hash)->update(buf.get(), *n);
    if (Status w = target.write(buf.get(), *n); !w) return w;
    at += *n;
  }
  // The length, low byte first, counts the whole block, including the signature that is written
  // later, since the digest covers these two bytes.
  std::string comment{static_cast<char>(kBlockSize & 0xff), static_cast<char>(kBlockSize >> 8)};
  comment += blockHead(*keyId, release);
  if (Status w = writeHashed(target, **hash, comment); !w) return w;
  auto digest = (*hash)->finish();
  if (!digest) return digest.error();
  auto signature = platform::signP256(key, *digest);
  if (!signature) return signature.error();
  // A private key whose public point is not its own would sign packages no one can verify.
  auto checked = platform::verifyP256(publicKey, *digest, *signature);
  if (!checked) return checked.error();
  if (!*checked) return Error("sign: the private key does not match its public key");
  // Not hashed, as a signature can't cover itself; verifiedRelease leaves the same last bytes out.
  return target.write(reinterpret_cast<const char*>(signature->data()), signature->size());
}

Status signPackageFile(platform::FileSystem& fs, const std::string& in, const std::string& out,
                       const platform::P256PrivateKey& key, uint64_t release) {
  auto source = fs.openRead(in);
  if (!source) return source.error();
  auto target = fs.openWrite(out, 0666);
  if (!target) return target.error();
  if (Status made = signPackage(**source, in, **target, key, release); !made) return made;
  // Synced before the close, so a write error that shows only at the flush is still returned.
  if (Status synced = (*target)->sync(); !synced) return synced;
  (*target)->close();
  return Status::ok();
}

}  // namespace ht::updater
