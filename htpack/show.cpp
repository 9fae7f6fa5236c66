/*
 * Collects what a package declares about itself into lines of text. The signature block is read
 * first, because the end record found there is passed to each later read: the manifest, the patch
 * sizes and the totals. A failure at any step replaces the lines gathered so far with an error, so
 * a partial description is never printed.
 */
#include "show.h"

#include <array>

#include "manifest_check.h"
#include "package_facts.h"
#include "verb_options.h"

namespace ht::htpack {
namespace {

const std::array<OptionSpec, 1> kOptions = {{
    {"in", OptionKind::String, "the package to show (a ZIP archive)"},
}};

// The patch entries' sizes in the package, added up.
Result<uint64_t> patchBytes(platform::File& package, std::optional<uint64_t> endRecord) {
  uint64_t bytes = 0;
  // Entries whose names patchedPathOf() doesn't take for a patch add nothing. The callback itself
  // never fails, so an error here comes from reading the entries.
  Status each = forEachEntry(package, endRecord, [&](updater::ZipReader&, const updater::ZipEntry& entry) {
    if (updater::patchedPathOf(entry.name)) bytes += entry.compressedSize;
    return Status::ok();
  });
  if (!each) return each.error();
  return bytes;
}

Result<std::string> facts(platform::File& package) {
  auto signature = signatureOf(package);
  if (!signature) return signature.error();
  std::optional<uint64_t> endRecord;
  // For an unsigned package this stays empty, and the readers below get no end record.
  if (*signature) endRecord = (*signature)->endRecord;
  auto manifest = manifestOf(package, endRecord);
  if (!manifest) return manifest.error();
  // A manifest is a delta's exactly when it names a base; this also guards the dereference of base
  // below.
  const bool delta = *manifest && (*manifest)->base;
  const std::string kind = delta ? "delta" : *manifest ? "manifest" : "";
  // With a manifest, a signature is appended to the kind ("delta, signed"); without one, the
  // signature alone decides between "signed" and "plain".
  std::string lines =
      "kind: " + (kind.empty() ? std::string(*signature ? "signed" : "plain") : kind + (*signature ? ", signed" : "")) +
      "\n";
  if (*signature) {
    const updater::SignatureBlock& block = (*signature)->block;
    lines += "key: " + updater::keyIdText(block.keyId) + "\nrelease: " + std::to_string(block.release) + "\n";
  }
  if (*manifest) {
    lines += "manifest release: " + std::to_string((*manifest)->release) + "\n";
    if (delta) lines += "base: " + std::to_string(*(*manifest)->base) + "\n";
    lines += "manifest files: " + std::to_string((*manifest)->files.size()) + "\n";
    if (delta) {
      auto bytes = patchBytes(package, endRecord);
      if (!bytes) return bytes.error();
      // The count comes from the manifest's list and the bytes from the archive's entries; nothing
      // here holds one against the other.
      lines += "manifest patches: " + std::to_string((*manifest)->patches.size()) +
               "\npatch bytes: " + std::to_string(*bytes) + "\n";
    }
    lines += "manifest removals: " + std::to_string((*manifest)->removals.size()) + "\n";
  }
  auto totals = archiveTotals(package, endRecord);
  if (!totals) return totals.error();
  return lines + "files: " + std::to_string(totals->files) + "\nfolders: " + std::to_string(totals->folders) +
         "\nstored: " + std::to_string(totals->stored) + " bytes\nunpacked: " + std::to_string(totals->unpacked) +
         " bytes\n";
}

}  // namespace

int runShow(const std::vector<std::string>& args, platform::FileSystem& fs) {
  int status = 0;
  const auto options = readVerbOptions(kOptions, args, {"in"}, status);
  if (!options) return status;
  return answer(fs, options->text("in"), facts);
}

}  // namespace ht::htpack
