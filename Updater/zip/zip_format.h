// The fixed parts of the ZIP format that every piece of the reader shares: the texts of its
// failures, the record signatures and lengths, and little-endian fields. The lowest piece of the
// reader: it knows nothing of the others.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace ht::updater {

// The failures of the format (see zip_reader.h for where each one comes from).
inline constexpr const char* kZipFormatError = "zip: not a valid zip file";
inline constexpr const char* kZipCommentError = "zip: invalid comment length";
inline constexpr const char* kZipAlgorithmError = "zip: unsupported compression algorithm";
inline constexpr const char* kZipChecksumError = "zip: checksum error";
inline constexpr const char* kUnexpectedEof = "unexpected EOF";

namespace zipfmt {

// Record signatures and fixed lengths.
inline constexpr uint32_t kLocalHeaderSig = 0x04034b50;
inline constexpr uint32_t kCentralHeaderSig = 0x02014b50;
inline constexpr uint32_t kEndSig = 0x06054b50;
inline constexpr uint32_t kEnd64Sig = 0x06064b50;
inline constexpr uint32_t kEnd64LocatorSig = 0x07064b50;
inline constexpr uint32_t kDataDescriptorSig = 0x08074b50;
inline constexpr size_t kLocalHeaderLen = 30;
inline constexpr size_t kCentralHeaderLen = 46;
inline constexpr size_t kEndLen = 22;
inline constexpr size_t kEnd64Len = 56;
inline constexpr size_t kEnd64LocatorLen = 20;
inline constexpr uint16_t kZip64ExtraId = 0x0001;
inline constexpr size_t kMaxCommentLen = 0xFFFF;

inline uint16_t le16(const char* p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return static_cast<uint16_t>(b[0] | (b[1] << 8));
}
inline uint32_t le32(const char* p) {
  return le16(p) | (static_cast<uint32_t>(le16(p + 2)) << 16);
}
inline uint64_t le64(const char* p) {
  return le32(p) | (static_cast<uint64_t>(le32(p + 4)) << 32);
}

// The same fields appended to `out`, for what writes archives (htpack, the tests' and the
// benchmark's archives).
inline void put16(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
inline void put32(std::string& out, uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}
inline void put64(std::string& out, uint64_t v) {
  put32(out, static_cast<uint32_t>(v));
  put32(out, static_cast<uint32_t>(v >> 32));
}

}  // namespace zipfmt
}  // namespace ht::updater
