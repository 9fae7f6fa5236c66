/*
 * Builds a ZIP archive in one string: local headers with their data, the directory, the optional
 * ZIP64 end records, then the end record and comment. prepare() first settles each entry's bytes,
 * CRC and sizes, which the local header, descriptor and directory then share. Values that the
 * caller overrides are written as given, so an archive can contradict itself. The offsets noted on
 * the way go into the directory and back to the caller.
 */
#include "zip_writer.h"

#include <zlib.h>

#include <cstring>

#include "zip_format.h"

namespace ht::test {
namespace {

using updater::zipfmt::put16;
using updater::zipfmt::put32;
using updater::zipfmt::put64;

struct Prepared {
  std::string data;
  uint32_t crc = 0;
  uint64_t usize = 0;
  uint64_t csize = 0;
  uint16_t flags = 0;
  uint16_t versionNeeded = 20;
};

Prepared prepare(const EntryToWrite& e) {
  Prepared p;
  // Given data is stored as it is, whatever the method says; the CRC and the uncompressed size
  // still come from content unless they are overridden too.
  if (e.data) {
    p.data = *e.data;
  } else if (e.method == updater::zipmethod::kDeflate) {
    p.data = deflateRaw(e.content);
  } else {
    p.data = e.content;
  }
  uint32_t crc = crc32Of(e.content);
  if (e.flipCrc) crc ^= 1;
  // An explicit crc wins, and flipCrc then has no effect.
  p.crc = e.crc.value_or(crc);
  p.usize = e.uncompressedSize.value_or(e.content.size());
  p.csize = e.compressedSize.value_or(p.data.size());
  p.flags = e.flags;
  // Bit 3 tells a reader that the CRC and sizes follow the data in a descriptor.
  if (e.descriptor != Descriptor::None) p.flags |= 0x0008;
  if (e.zip64) p.versionNeeded = 45;
  return p;
}

std::string zip64Extra(std::initializer_list<uint64_t> values) {
  std::string extra;
  put16(extra, 0x0001);
  // The length counts the values only, not the four bytes of tag and length: two values give 16,
  // three give 24.
  put16(extra, static_cast<uint32_t>(values.size() * 8));
  for (uint64_t v : values) put64(extra, v);
  return extra;
}

}  // namespace

std::string deflateRaw(std::string_view content, int level) {
  z_stream s{};
  // Negative window bits give a raw deflate stream without zlib's header and checksum, the form
  // ZIP entries hold.
  deflateInit2(&s, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // deflateBound leaves room for the whole result, so the single deflate call with Z_FINISH can
  // end the stream.
  std::string out(deflateBound(&s, static_cast<uLong>(content.size())) + 16, '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
  s.avail_in = static_cast<uInt>(content.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  deflate(&s, Z_FINISH);
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

uint32_t crc32Of(std::string_view content) {
  return static_cast<uint32_t>(
      ::crc32(0, reinterpret_cast<const Bytef*>(content.data()), static_cast<uInt>(content.size())));
}

ZipArchive makeZip(const std::vector<EntryToWrite>& entries, const ZipOptions& options) {
  ZipArchive zip;
  std::string& out = zip.bytes;
  out = options.prefix;
  std::vector<Prepared> prepared;
  for (const EntryToWrite& e : entries) {
    Prepared p = prepare(e);
    bool descriptor = e.descriptor != Descriptor::None;
    // Nothing is written here: the entry gets a directory record of its own that points at the
    // earlier entry's local header. The index must be that of an earlier entry, or at() throws.
    // All three lists still grow by one, as the directory loop looks them up by entry index.
    if (e.sharesHeaderOf) {
      zip.localHeaders.push_back(zip.localHeaders.at(*e.sharesHeaderOf));
      zip.dataOffsets.push_back(zip.dataOffsets.at(*e.sharesHeaderOf));
      prepared.push_back(std::move(p));
      continue;
    }
    zip.localHeaders.push_back(out.size());
    put32(out, 0x04034b50);
    put16(out, p.versionNeeded);
    put16(out, p.flags);
    put16(out, e.method);
    put32(out, 0);  // time and date
    // With a descriptor, the local header's CRC and sizes are zero, as a streaming writer leaves them.
    put32(out, descriptor ? 0 : p.crc);
    if (e.zip64) {
      put32(out, 0xFFFFFFFFu);
      put32(out, 0xFFFFFFFFu);
    } else {
      put32(out, descriptor ? 0 : static_cast<uint32_t>(p.csize));
      put32(out, descriptor ? 0 : static_cast<uint32_t>(p.usize));
    }
    // The extra field has the uncompressed size first, the reverse of the 32-bit fields above.
    std::string extra = e.zip64 ? zip64Extra({descriptor ? 0 : p.usize, descriptor ? 0 : p.csize}) : "";
    put16(out, static_cast<uint32_t>(e.name.size()));
    put16(out, static_cast<uint32_t>(extra.size()));
    out += e.name;
    out += extra;
    zip.dataOffsets.push_back(out.size());
    out += p.data;
    if (descriptor) {
      if (e.descriptor == Descriptor::WithSignature) put32(out, 0x08074b50);
      // Only the descriptor's CRC is flipped; the directory keeps p.crc, so the two disagree.
      put32(out, e.flipDescriptorCrc ? p.crc ^ 1 : p.crc);
      if (e.zip64) {
        put64(out, p.csize);
        put64(out, p.usize);
      } else {
        put32(out, static_cast<uint32_t>(p.csize));
        put32(out, static_cast<uint32_t>(p.usize));
      }
    }
    prepared.push_back(std::move(p));
  }

  zip.centralDirectory = out.size();
  // The order may leave entries out or repeat them: {1, 1} writes two records for entry 1 and none
  // for entry 0, whose local header and data stay in the archive.
  std::vector<size_t> order = options.directoryOrder;
  if (order.empty()) {
    for (size_t i = 0; i < entries.size(); ++i) order.push_back(i);
  }
  for (size_t i : order) {
    const EntryToWrite& e = entries.at(i);
    const Prepared& p = prepared[i];
    put32(out, 0x02014b50);
    put16(out, e.versionMadeBy);
    put16(out, p.versionNeeded);
    put16(out, p.flags);
    put16(out, e.method);
    put32(out, 0);
    put32(out, p.crc);
    std::string extra;
    if (e.zip64) {
      put32(out, 0xFFFFFFFFu);
      put32(out, 0xFFFFFFFFu);
      extra = zip64Extra({p.usize, p.csize, zip.localHeaders[i]});
    } else {
      put32(out, static_cast<uint32_t>(p.csize));
      put32(out, static_cast<uint32_t>(p.usize));
    }
    put16(out, static_cast<uint32_t>(e.name.size()));
    put16(out, static_cast<uint32_t>(extra.size()));
    put16(out, 0);  // comment
    put16(out, 0);  // disk
    put16(out, 0);  // internal attributes
    put32(out, e.externalAttrs);
    put32(out, e.zip64 ? 0xFFFFFFFFu : static_cast<uint32_t>(zip.localHeaders[i]));
    out += e.name;
    out += extra;
  }

  uint64_t dirSize = out.size() - zip.centralDirectory;
  uint64_t records = options.records.value_or(order.size());
  if (options.zip64End) {
    uint64_t end64 = out.size();
    put32(out, 0x06064b50);
    // The record's size without its signature and this field itself: 2 + 2 + 4 + 4 + 4 * 8 = 44.
    put64(out, 44);
    put16(out, 0x032D);
    put16(out, 45);
    put32(out, 0);
    put32(out, 0);
    put64(out, records);
    put64(out, records);
    put64(out, dirSize);
    put64(out, zip.centralDirectory);
    put32(out, 0x07064b50);
    put32(out, 0);
    put64(out, end64);
    put32(out, 1);
  }
  zip.endRecord = out.size();
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  // All ones here and in the fields below send a reader to the ZIP64 record. Without that record
  // the count keeps its low 16 bits: 65537 is written as 1.
  uint32_t records16 = options.zip64End ? 0xFFFF : static_cast<uint32_t>(records & 0xFFFF);
  put16(out, records16);
  put16(out, records16);
  put32(out, options.zip64End ? 0xFFFFFFFFu : static_cast<uint32_t>(dirSize));
  put32(out, options.zip64End ? 0xFFFFFFFFu : static_cast<uint32_t>(zip.centralDirectory));
  put16(out, options.commentLength.value_or(static_cast<uint16_t>(options.comment.size())));
  out += options.comment;
  // The stub goes in front once all offsets are written, so those in the bytes don't count it,
  // while the returned ones are moved to the real positions. With a stub of 100 bytes and no
  // prefix, the first header is at 0 in the directory and at 100 in localHeaders. A prefix, there
  // from the start, is counted in both.
  if (!options.stub.empty()) {
    out.insert(0, options.stub);
    for (auto* offsets : {&zip.localHeaders, &zip.dataOffsets}) {
      for (uint64_t& o : *offsets) o += options.stub.size();
    }
    zip.centralDirectory += options.stub.size();
    zip.endRecord += options.stub.size();
  }
  return zip;
}

}  // namespace ht::test
