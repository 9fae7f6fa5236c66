/*
 * Converts P-256 keys between PEM text, DER bytes and the raw arrays that the crypto calls take.
 * Reading finds the labelled block, decodes its base64 and compares the result with fixed DER
 * framing, so there is no general DER parser and a key framed in another way is refused. Writing
 * puts the same constants around the key's bytes, which is why its output reads back. The key id
 * hashes that DER form, so a change to the public framing would change the ids too. No state is
 * kept between calls.
 */
#include "package_key.h"

#include <algorithm>
#include <optional>

namespace ht::updater {
namespace {

// DER framing of P-256 keys as OpenSSL writes them; the variable parts (the point, the secret)
// follow or sit between these fixed byte runs.
constexpr std::string_view kPublicKeyPrefix(
    "\x30\x59\x30\x13\x06\x07\x2a\x86\x48\xce\x3d\x02\x01\x06\x08\x2a\x86\x48\xce\x3d\x03\x01\x07\x03\x42\x00\x04", 27);
constexpr std::string_view kSec1Prefix("\x30\x77\x02\x01\x01\x04\x20", 7);
// The length has to be given: the run holds a zero byte, where a string_view built from the
// pointer alone would end.
constexpr std::string_view kSec1Middle("\xa0\x0a\x06\x08\x2a\x86\x48\xce\x3d\x03\x01\x07\xa1\x44\x03\x42\x00\x04", 18);
constexpr std::string_view kPkcs8Prefix(
    "\x30\x81\x87\x02\x01\x00\x30\x13\x06\x07\x2a\x86\x48\xce\x3d\x02\x01\x06\x08\x2a\x86\x48\xce\x3d\x03\x01\x07"
    "\x04\x6d\x30\x6b\x02\x01\x01\x04\x20",
    36);
constexpr std::string_view kPkcs8Middle("\xa1\x44\x03\x42\x00\x04", 6);

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Strict base64 of a PEM body: line breaks and spaces between groups are passed over; '=' only
// as the padding of the last group.
std::optional<std::string> base64Decode(std::string_view text) {
  // `bits` gathers 6 bits a character, and every fourth character empties it as three bytes. An
  // empty body decodes to an empty string, which the callers' size checks then refuse.
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  int padding = 0;
  for (char c : text) {
    if (c == '\n' || c == '\r' || c == ' ' || c == '\t') continue;
    if (c == '=') {
      ++padding;
      continue;
    }
    const int v = base64Value(c);
    // A digit after '=' is refused, so padding can't stand between two groups: "QQ==QUJD" fails at
    // its second 'Q'.
    if (v < 0 || padding > 0) return std::nullopt;
    bits = (bits << 6) | static_cast<uint32_t>(v);
    if (++count == 4) {
      out.push_back(static_cast<char>(bits >> 16));
      out.push_back(static_cast<char>((bits >> 8) & 0xff));
      out.push_back(static_cast<char>(bits & 0xff));
      bits = 0;
      count = 0;
    }
  }
  // A single leftover character holds 6 bits, too few for a byte. Two need "==" and three need
  // "=", and padding after a full group is refused.
  if (count == 1 || padding > 2 || (count == 0 && padding != 0) || (count != 0 && count + padding != 4)) {
    return std::nullopt;
  }
  // The last group has no zero bits shifted in for its padding, so the shifts differ from those
  // above. "QQ==" leaves 16 * 64 + 16 = 1040, and 1040 >> 4 is 65, 'A'; "QUI=" leaves 18 bits,
  // which give 'A' and 'B'.
  if (count == 2) out.push_back(static_cast<char>(bits >> 4));
  if (count == 3) {
    out.push_back(static_cast<char>(bits >> 10));
    out.push_back(static_cast<char>((bits >> 2) & 0xff));
  }
  return out;
}

std::string base64Encode(std::string_view bytes) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t at = 0; at < bytes.size(); at += 3) {
    const size_t n = std::min<size_t>(3, bytes.size() - at);
    uint32_t bits = 0;
    for (size_t i = 0; i < 3; ++i) {
      bits = (bits << 8) | (i < n ? static_cast<uint8_t>(bytes[at + i]) : 0u);
    }
    // n bytes need n + 1 digits and the rest is '=': the one byte 'A' gives "QQ==".
    for (size_t i = 0; i < 4; ++i) out.push_back(i <= n ? kDigits[(bits >> (18 - 6 * i)) & 0x3f] : '=');
  }
  return out;
}

// The decoded body of the first PEM block labelled `label`.
std::optional<std::string> pemBody(std::string_view pem, std::string_view label) {
  // The dashes are part of the search, so "PRIVATE KEY" does not match inside an "EC PRIVATE KEY"
  // or "ENCRYPTED PRIVATE KEY" line.
  const std::string begin = "-----BEGIN " + std::string(label) + "-----";
  const std::string end = "-----END " + std::string(label) + "-----";
  const size_t start = pem.find(begin);
  if (start == std::string_view::npos) return std::nullopt;
  const size_t bodyStart = start + begin.size();
  const size_t stop = pem.find(end, bodyStart);
  if (stop == std::string_view::npos) return std::nullopt;
  return base64Decode(pem.substr(bodyStart, stop - bodyStart));
}

// Does no bounds check: the caller must have made sure that `from` holds at least `at` + N bytes.
template <size_t N>
void take(std::string_view from, size_t at, std::array<uint8_t, N>& into) {
  std::transform(from.begin() + static_cast<ptrdiff_t>(at), from.begin() + static_cast<ptrdiff_t>(at + N), into.begin(),
                 [](char c) { return static_cast<uint8_t>(c); });
}

// A private key's DER: SEC 1 `d` then the point, or the same wrapped in PKCS #8.
std::optional<platform::P256PrivateKey> privateKeyFromDer(std::string_view der, std::string_view prefix,
                                                          std::string_view middle) {
  // The exact size is compared first, which keeps the later substr and take calls in range: 7 + 32
  // + 18 + 64 = 121 bytes for SEC 1, 36 + 32 + 6 + 64 = 138 for PKCS #8. A key stored without its
  // public point fails here.
  if (der.size() != prefix.size() + 32 + middle.size() + 64 || der.substr(0, prefix.size()) != prefix ||
      der.substr(prefix.size() + 32, middle.size()) != middle) {
    return std::nullopt;
  }
  platform::P256PrivateKey key;
  take(der, prefix.size(), key.d);
  take(der, prefix.size() + 32 + middle.size(), key.xy);
  return key;
}

}  // namespace

Result<platform::P256PublicKey> publicKeyFromPem(std::string_view pem) {
  const auto der = pemBody(pem, "PUBLIC KEY");
  if (!der || der->size() != kPublicKeyPrefix.size() + 64 ||
      der->substr(0, kPublicKeyPrefix.size()) != kPublicKeyPrefix) {
    return Error("not an ECDSA P-256 public key");
  }
  platform::P256PublicKey key;
  take(*der, kPublicKeyPrefix.size(), key.xy);
  return key;
}

Result<platform::P256PrivateKey> privateKeyFromPem(std::string_view pem) {
  std::optional<platform::P256PrivateKey> key;
  // Once an "EC PRIVATE KEY" block decodes, its framing decides alone; the other label is tried
  // only when that block is absent or its base64 is bad.
  if (auto der = pemBody(pem, "EC PRIVATE KEY")) {
    key = privateKeyFromDer(*der, kSec1Prefix, kSec1Middle);
  } else if (auto der8 = pemBody(pem, "PRIVATE KEY")) {
    key = privateKeyFromDer(*der8, kPkcs8Prefix, kPkcs8Middle);
  }
  if (!key) return Error("not an ECDSA P-256 private key");
  return *key;
}

std::string subjectPublicKeyInfo(const platform::P256PublicKey& key) {
  std::string der(kPublicKeyPrefix);
  der.append(key.xy.begin(), key.xy.end());
  return der;
}

// The order must stay the one privateKeyFromDer expects: prefix, secret, middle, point.
std::string privateKeyInfo(const platform::P256PrivateKey& key) {
  std::string der(kPkcs8Prefix);
  der.append(key.d.begin(), key.d.end());
  der.append(kPkcs8Middle);
  der.append(key.xy.begin(), key.xy.end());
  return der;
}

std::string pemText(std::string_view label, std::string_view der) {
  const std::string body = base64Encode(der);
  std::string pem = "-----BEGIN " + std::string(label) + "-----\n";
  // The 91 bytes of a public key make 124 digits, so one line of 64 and one of 60.
  for (size_t at = 0; at < body.size(); at += 64) pem += body.substr(at, 64) + "\n";
  return pem + "-----END " + std::string(label) + "-----\n";
}

Result<KeyId> keyIdOf(const platform::P256PublicKey& key) {
  auto hash = platform::newSha256();
  if (!hash) return hash.error();
  // The whole DER form is hashed, not the bare point.
  const std::string der = subjectPublicKeyInfo(key);
  (*hash)->update(der.data(), der.size());
  auto digest = (*hash)->finish();
  if (!digest) return digest.error();
  KeyId id;
  std::copy_n(digest->begin(), id.size(), id.begin());
  return id;
}

}  // namespace ht::updater
