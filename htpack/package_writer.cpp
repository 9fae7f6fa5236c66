/*
 * Writes a ZIP archive front to back, never seeking and never using ZIP64. For each file, add
 * makes a first pass that measures and hashes, so that the local header can carry final figures,
 * and a second that writes the data. Output goes through put, which counts it in written_, and
 * each Record takes its offset from there. finish comes last and turns the records into the
 * central directory. Dates are fixed rather than taken from the files.
 */
#include "package_writer.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "compression_methods.h"
#include "zip_format.h"

namespace ht::htpack {
namespace {

constexpr size_t kBlock = 1 << 16;
constexpr uint64_t kMost32 = 0xFFFFFFFEu;  // all ones would call for ZIP64
// One below 0xFFFF, the count that would likewise call for ZIP64.
constexpr size_t kMostRecords = 0xFFFE;
constexpr uint16_t kMadeByUnix = 0x0314;  // Unix, format 2.0
constexpr uint16_t kNeeded = 20;          // 2.0: Deflate and folders
constexpr uint16_t kUtf8Names = 0x0800;
// The day starts at bit 0, the month at bit 5 and the years since 1980 at bit 9, so 33 is year 0,
// month 1, day 1.
constexpr uint16_t kDosDate1980 = (1 << 5) | 1;  // 1980-01-01; the time 00:00 is 0
constexpr uint16_t kStored = updater::zipmethod::kStored;
constexpr uint16_t kDeflate = updater::zipmethod::kDeflate;

using updater::zipfmt::put16;
using updater::zipfmt::put32;

using Sink = std::function<Status(const char*, size_t)>;

struct Pass {
  uint32_t crc = 0;
  uint64_t size = 0;
  uint64_t compressed = 0;
};

// Reads the whole content through, block by block, handing each block to `each`.
Status readThrough(const ContentReader& read, const std::function<Status(const char*, size_t)>& each) {
  const auto buf = std::make_unique_for_overwrite<char[]>(kBlock);
  for (uint64_t at = 0;;) {
    auto n = read(buf.get(), kBlock, at);
    if (!n) return n.error();
    if (*n == 0) return Status::ok();
    if (Status st = each(buf.get(), *n); !st) return st;
    at += *n;
  }
}

struct Deflater {
  z_stream z{};
  bool ready = false;
  // Negative window bits give raw Deflate data, without zlib's header and trailer, as ZIP entries
  // hold it.
  Deflater() { ready = deflateInit2(&z, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK; }
  ~Deflater() {
    if (ready) deflateEnd(&z);
  }
  // zlib's internal state points back to its z_stream, so a copy would be unusable, and the state
  // would be released twice.
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;
};

// Deflates `data` (the end when `finish`), the output to `sink` (counted in `pass` only when
// there is none).
Status deflateSome(Deflater& d, const char* data, size_t n, bool finish, const Sink& sink, Pass& pass) {
  char out[kBlock];
  d.z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
  d.z.avail_in = static_cast<uInt>(n);
  // One block of input can fill the output buffer several times. Without `finish` the loop ends
  // once the input is used up and the buffer has room left, since a full buffer may mean that more
  // is waiting. If nothing was, the extra call returns Z_BUF_ERROR, which is no failure here.
  for (;;) {
    d.z.next_out = reinterpret_cast<Bytef*>(out);
    d.z.avail_out = sizeof out;
    const int rc = deflate(&d.z, finish ? Z_FINISH : Z_NO_FLUSH);
    if (rc == Z_STREAM_ERROR) return Error("deflate: the compressor failed");
    const size_t made = sizeof out - d.z.avail_out;
    pass.compressed += made;
    if (sink && made > 0) {
      if (Status st = sink(out, made); !st) return st;
    }
    if (finish ? rc == Z_STREAM_END : (d.z.avail_in == 0 && d.z.avail_out != 0)) return Status::ok();
  }
}

Result<Pass> deflatePass(const ContentReader& read, const Sink& sink, platform::Sha256* hash) {
  Deflater d;
  if (!d.ready) return Error("deflate: the compressor can't start");
  Pass pass;
  Status st = readThrough(read, [&](const char* data, size_t n) {
    pass.crc = static_cast<uint32_t>(crc32(pass.crc, reinterpret_cast<const Bytef*>(data), static_cast<uInt>(n)));
    pass.size += n;
    if (hash) hash->update(data, n);
    return deflateSome(d, data, n, false, sink, pass);
  });
  if (!st) return st.error();
  // The compressor holds output back until it is told of the end, so the compressed size is final
  // only after this call.
  if (Status end = deflateSome(d, nullptr, 0, true, sink, pass); !end) return end.error();
  return pass;
}

Result<Pass> storedPass(const ContentReader& read, const Sink& sink) {
  Pass pass;
  Status st = readThrough(read, [&](const char* data, size_t n) {
    pass.crc = static_cast<uint32_t>(crc32(pass.crc, reinterpret_cast<const Bytef*>(data), static_cast<uInt>(n)));
    pass.size += n;
    pass.compressed += n;
    return sink(data, n);
  });
  if (!st) return st.error();
  return pass;
}

// The Unix mode fills the upper 16 bits and the DOS attributes the lower ones: 0100644 gives
// 0x81A40000, and a read-only file gives 0x81240001.
uint32_t fileAttrs(bool readOnly) {
  return ((readOnly ? 0100444u : 0100644u) << 16) | (readOnly ? 0x01u : 0u);
}

}  // namespace

// The bytes are viewed, not copied, and must outlive the reader. An offset at or past their end
// yields 0, which readThrough takes as the end of the content.
ContentReader readerOf(std::string_view bytes) {
  return [bytes](char* buf, size_t n, uint64_t offset) -> Result<size_t> {
    if (offset >= bytes.size()) return size_t{0};
    const size_t take = std::min<uint64_t>(n, bytes.size() - offset);
    std::memcpy(buf, bytes.data() + offset, take);
    return take;
  };
}

Status PackageWriter::put(std::string_view bytes) {
  if (Status st = out_.write(bytes.data(), bytes.size()); !st) return st;
  // Counted only after a successful write, as the next entry's offset is taken from here.
  written_ += bytes.size();
  return Status::ok();
}

// From the version needed to the name's length: the fields the local and central headers share.
void PackageWriter::putCommonFields(std::string& h, const Record& r) {
  put16(h, kNeeded);
  // Bit 3 stays clear, so readers look for the CRC and sizes in this header and not behind the
  // data; they must be known before it is written.
  put16(h, kUtf8Names);
  put16(h, r.method);
  put16(h, 0);  // time 00:00
  put16(h, kDosDate1980);
  put32(h, r.crc);
  put32(h, static_cast<uint32_t>(r.compressed));
  put32(h, static_cast<uint32_t>(r.size));
  put16(h, static_cast<uint32_t>(r.name.size()));
}

Status PackageWriter::putLocalHeader(const Record& r) {
  std::string h;
  put32(h, updater::zipfmt::kLocalHeaderSig);
  putCommonFields(h, r);
  put16(h, 0);  // extra
  h += r.name;
  return put(h);
}

// Tells how many data bytes the content would take, deflated or stored, whichever is less, but
// stops counting at `enough`. For 100 bytes that deflate to 40, an `enough` of 1000 gives 40 and
// one of 30 gives 30.
Result<uint64_t> entryDataSize(std::string_view content, uint64_t enough) {
  Deflater d;
  if (!d.ready) return Error("deflate: the compressor can't start");
  Pass pass;
  const uint64_t most = std::min<uint64_t>(enough, content.size());
  for (size_t at = 0; at < content.size() && pass.compressed < most; at += kBlock) {
    const size_t n = std::min(kBlock, content.size() - at);
    if (Status st = deflateSome(d, content.data() + at, n, false, nullptr, pass); !st) return st.error();
  }
  // Below the limit the count still lacks what the compressor holds back; at the limit the answer
  // is settled and finishing is skipped.
  if (pass.compressed < most) {
    if (Status end = deflateSome(d, nullptr, 0, true, nullptr, pass); !end) return end.error();
  }
  return std::min(pass.compressed, most);
}

Result<ContentFacts> PackageWriter::addFile(const std::string& name, const std::string& what, const ContentReader& read,
                                            bool readOnly) {
  return add(name, what, read, readOnly, true);
}

// The first pass still deflates, for the CRC, size and digest it yields; only the choice of method
// differs from addFile.
Result<ContentFacts> PackageWriter::addStored(const std::string& name, const std::string& what,
                                              const ContentReader& read, bool readOnly) {
  return add(name, what, read, readOnly, false);
}

Result<ContentFacts> PackageWriter::add(const std::string& name, const std::string& what, const ContentReader& read,
                                        bool readOnly, bool mayDeflate) {
  if (records_.size() >= kMostRecords) return Error(what + ": more entries than a package without ZIP64 holds");
  auto hash = platform::newSha256();
  if (!hash) return hash.error();
  auto first = deflatePass(read, nullptr, hash->get());
  if (!first) return Error(what + ": " + first.error().text());
  // Checking the plain size is enough: the compressed size recorded below is never larger.
  if (first->size > kMost32) return Error(what + ": larger than a package without ZIP64 holds (4 GiB)");
  // Deflate has to be strictly smaller to be chosen. An empty file deflates to 2 bytes, which
  // isn't less than 0, so it is stored.
  Record r{name,
           mayDeflate && first->compressed < first->size ? kDeflate : kStored,
           first->crc,
           0,
           first->size,
           written_,
           fileAttrs(readOnly)};
  r.compressed = r.method == kDeflate ? first->compressed : first->size;
  if (r.offset > kMost32) return Error(what + ": the package grows beyond 4 GiB (no ZIP64)");
  if (Status st = putLocalHeader(r); !st) return st.error();
  const Sink sink = [this](const char* data, size_t n) { return put(std::string_view(data, n)); };
  auto second = r.method == kDeflate ? deflatePass(read, sink, nullptr) : storedPass(read, sink);
  if (!second) return Error(what + ": " + second.error().text());
  // The header already holds the first pass's figures, so a second reading that differs would
  // leave an entry contradicting its own header.
  if (second->crc != r.crc || second->size != r.size || second->compressed != r.compressed)
    return Error(what + ": changed while it was read");
  auto digest = (*hash)->finish();
  if (!digest) return digest.error();
  // Recorded only once the data is written, so a failed entry stays out of the directory. Its
  // bytes remain in the output, though, and the caller should discard the file, as madeBeside
  // does.
  records_.push_back(std::move(r));
  return ContentFacts{first->size, *digest};
}

Status PackageWriter::addFolder(const std::string& name) {
  if (records_.size() >= kMostRecords) return Error(name + ": more entries than a package without ZIP64 holds");
  if (written_ > kMost32) return Error(name + ": the package grows beyond 4 GiB (no ZIP64)");
  // The name is written as given, so the caller supplies the trailing slash by which folders are
  // told. There is no data, and the attributes pair mode 040755 with the DOS folder bit 0x10.
  Record r{name, kStored, 0, 0, 0, written_, (040755u << 16) | 0x10u};
  if (Status st = putLocalHeader(r); !st) return st;
  records_.push_back(std::move(r));
  return Status::ok();
}

Status PackageWriter::finish() {
  const uint64_t start = written_;
  std::string dir;
  for (const Record& r : records_) {
    put32(dir, updater::zipfmt::kCentralHeaderSig);
    put16(dir, kMadeByUnix);
    putCommonFields(dir, r);
    put16(dir, 0);  // extra
    put16(dir, 0);  // comment
    put16(dir, 0);  // disk
    put16(dir, 0);  // internal attributes
    put32(dir, r.externalAttrs);
    put32(dir, static_cast<uint32_t>(r.offset));
    dir += r.name;
  }
  // Bounds the directory's offset and its size in one test, as both go into 32-bit fields of the
  // end record.
  if (start + dir.size() > kMost32) return Error("the package grows beyond 4 GiB (no ZIP64)");
  put32(dir, updater::zipfmt::kEndSig);
  put16(dir, 0);
  put16(dir, 0);
  put16(dir, static_cast<uint32_t>(records_.size()));
  put16(dir, static_cast<uint32_t>(records_.size()));
  // By now `dir` also holds the end record's first 12 bytes, the signature (4) and four 16-bit
  // fields (8), which don't belong to the directory: for one of 150 bytes, 162 - 12 = 150.
  put32(dir, static_cast<uint32_t>(dir.size() - 12));
  put32(dir, static_cast<uint32_t>(start));
  put16(dir, 0);
  return put(dir);
}

}  // namespace ht::htpack
