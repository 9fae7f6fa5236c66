// bench_inflate_baseline <package>: zlib's raw inflate plus CRC-32 of every entry, reading the
// archive through 32 KiB buffers and writing nothing. This is the least CPU that one thread
// with zlib and 32 KiB streaming can spend on the package; the extraction is measured against it.
#include <zlib.h>

#include <cstdio>
#include <vector>

#include "zip_reader.h"

namespace {

constexpr size_t kBlock = 32 * 1024;

uint32_t le16(const unsigned char* p) { return p[0] | (p[1] << 8); }

// Returns false so that a check can print and return in one statement; main uses the comma
// operator to return 2 instead.
bool fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  return false;
}

bool checkEntry(ht::platform::File& file, const ht::updater::ZipEntry& e) {
  unsigned char h[30];
  auto got = file.readAt(reinterpret_cast<char*>(h), sizeof h, e.headerOffset);
  if (!got || *got != sizeof h) return fail("short local header");
  // Both lengths come from the local header because its extra field can differ in length from the
  // central directory's. With a header at 100, a 10-byte name and 4 extra bytes, the content
  // starts at 144.
  uint64_t at = e.headerOffset + sizeof h + le16(h + 26) + le16(h + 28);
  uint64_t left = e.compressedSize;
  std::vector<unsigned char> in(kBlock), out(kBlock);
  uLong crc = crc32(0, nullptr, 0);
  z_stream z{};
  // Negative window bits select raw Deflate, as ZIP entries carry no zlib header or trailer.
  if (e.method == 8 && inflateInit2(&z, -MAX_WBITS) != Z_OK) return fail("inflateInit2");
  int rc = Z_OK;
  while (left > 0 && rc != Z_STREAM_END) {
    const size_t want = left < kBlock ? static_cast<size_t>(left) : kBlock;
    auto n = file.readAt(reinterpret_cast<char*>(in.data()), want, at);
    if (!n || *n == 0) return fail("short entry");
    at += *n;
    left -= *n;
    if (e.method != 8) {
      crc = crc32(crc, in.data(), static_cast<uInt>(*n));
      continue;
    }
    z.next_in = in.data();
    z.avail_in = static_cast<uInt>(*n);
    // A full output buffer may mean more output is pending for the same input, so inflate runs
    // again before the next read.
    do {
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      rc = inflate(&z, Z_NO_FLUSH);
      // Z_BUF_ERROR is no fault here: when the output filled the buffer exactly and no input is
      // left, the extra pass adds zero bytes to the CRC.
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) return fail("inflate");
      crc = crc32(crc, out.data(), static_cast<uInt>(out.size() - z.avail_out));
    } while (z.avail_out == 0 && rc != Z_STREAM_END);
  }
  if (e.method == 8) inflateEnd(&z);
  if (crc != e.crc32) return fail("checksum");
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bench_inflate_baseline <package>\n");
    return 2;
  }
  auto file = ht::platform::realFileSystem().openRead(argv[1]);
  if (!file) return fail("open"), 2;
  auto source = ht::updater::FileSource::open(**file);
  if (!source) return fail("size"), 2;
  auto zip = ht::updater::ZipReader::open(**source);
  if (!zip) return fail("directory"), 2;
  auto entries = zip->entries();
  for (;;) {
    auto e = entries.next();
    if (!e) return fail("directory"), 2;
    // A null entry marks the end of the directory; a failure arrives as an error above.
    if (*e == nullptr) break;
    if (!checkEntry(**file, **e)) return 2;
  }
  return 0;
}
