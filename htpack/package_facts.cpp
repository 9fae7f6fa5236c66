/*
 * Gathers facts about a package without unpacking it: archiveTotals walks the central directory,
 * while signatureOf looks only at the end of the file.
 */
#include "package_facts.h"

#include "byte_source.h"
#include "package_check.h"
#include "zip_reader.h"

namespace ht::htpack {

Result<ArchiveTotals> archiveTotals(platform::File& package, std::optional<uint64_t> endRecordAt) {
  auto source = updater::FileSource::open(package);
  if (!source) return source.error();
  auto zip = updater::ZipReader::open(**source, endRecordAt);
  if (!zip) return zip.error();
  ArchiveTotals totals;
  totals.unpacked = zip->uncompressedTotal();
  auto cursor = zip->entries();
  for (;;) {
    auto entry = cursor.next();
    if (!entry) return entry.error();
    if (*entry == nullptr) break;
    const updater::ZipEntry& e = **entry;
    // Only a trailing slash makes a folder, so the manifest's own entry counts among the files.
    ++(!e.name.empty() && e.name.back() == '/' ? totals.folders : totals.files);
    // The directory's check keeps every entry's data inside the package: the sum can't overflow.
    totals.stored += e.compressedSize;
  }
  return totals;
}

Result<std::optional<PackageSignature>> signatureOf(platform::File& package) {
  auto size = package.size();
  if (!size) return size.error();
  auto tail = updater::signedTail(package, *size);
  if (!tail) return tail.error();
  // A missing tag means a plain package; once the tag is there, a block that doesn't parse is an
  // error.
  if (!updater::carriesSignatureTag(*tail)) return std::optional<PackageSignature>();
  auto block = updater::parseSignatureBlock(*tail);
  if (!block) return block.error();
  // The tail begins with the end record, so the file's size less the tail's length is that
  // record's offset.
  return std::optional<PackageSignature>(PackageSignature{*block, *size - updater::kSignedTailSize});
}

}  // namespace ht::htpack
