/*
 * Takes a package through its checks in a fixed order and builds the one line that reports them.
 * The -keys option becomes a list of files and then a trust, read before the package is opened. A
 * verified signature supplies the end record and release that the later steps work with: the
 * extraction check, the delta's or the plain manifest's checks, and the totals. The first failure
 * is returned as the reason for refusal, and the line is put together only after the last step.
 */
#include "verify.h"

#include <array>

#include "delta_check.h"
#include "extraction_check.h"
#include "manifest_check.h"
#include "package_check.h"
#include "package_facts.h"
#include "package_key.h"
#include "packsign_run.h"
#include "verb_options.h"

namespace ht::htpack {
namespace {

const std::array<OptionSpec, 3> kOptions = {{
    {"in", OptionKind::String, "the package to check (a ZIP archive)"},
    {"keys", OptionKind::String, "public key PEM files to check its signature with, separated by ';'"},
    {"old", OptionKind::String, "a delta's release before: its patches applied to the files there, the others found"},
}};

// Splits at ';' and drops empty pieces: "a.pem;;b.pem;" gives two names, ";" gives none.
std::vector<std::string> keyFiles(const std::string& list) {
  std::vector<std::string> files;
  size_t at = 0;
  while (at <= list.size()) {
    size_t end = list.find(';', at);
    if (end == std::string::npos) end = list.size();
    if (end > at) files.push_back(list.substr(at, end - at));
    // After the last piece `end` is list.size(), so `at` moves past it and the loop ends.
    at = end + 1;
  }
  return files;
}

// The keys trusted as an updater trusts its built-in ones, read from their files.
Result<updater::PackageTrust> trustOfFiles(platform::FileSystem& fs, const std::vector<std::string>& files) {
  // Only the keys are filled in; minRelease keeps its default, which checkedPackage() hands to
  // checkRelease().
  updater::PackageTrust trust;
  for (const std::string& file : files) {
    auto pem = packsign::readKeyFile(fs, file);
    if (!pem) return Error("key " + file + ": " + pem.error().text());
    auto key = updater::publicKeyFromPem(*pem);
    if (!key) return Error("key " + file + ": " + key.error().text());
    auto id = updater::keyIdOf(*key);
    if (!id) return id.error();
    trust.keys.push_back({*id, *key});
  }
  return trust;
}

// The package's manifest, when it carries one, against its entries and the signature's release.
Status checkedManifest(platform::File& package, std::optional<uint64_t> endRecord,
                       std::optional<uint64_t> signedRelease) {
  auto manifest = manifestOf(package, endRecord);
  if (!manifest) return manifest.error();
  // A manifest is optional: a package without one passes here.
  if (!*manifest) return Status::ok();
  // Compared only when a signature was verified. A manifest of release 7 in a package signed as
  // release 8 is refused before its entries are looked at.
  if (signedRelease && (*manifest)->release != *signedRelease) {
    return Error("manifest: release " + std::to_string((*manifest)->release) + ", signed as release " +
                 std::to_string(*signedRelease));
  }
  return checkManifest(package, endRecord, **manifest);
}

// A delta's checks (delta_check.h); what the line says of them.
Result<std::string> checkedDelta(platform::FileSystem& fs, platform::File& package, std::optional<uint64_t> endRecord,
                                 std::optional<uint64_t> signedRelease, const updater::Manifest& manifest,
                                 const std::string& oldDir) {
  // The release is settled before checkDelta(), which with an old folder has patches to apply.
  if (signedRelease && manifest.release != *signedRelease) {
    return Error("manifest: release " + std::to_string(manifest.release) + ", signed as release " +
                 std::to_string(*signedRelease));
  }
  auto found = checkDelta(fs, package, endRecord, manifest, oldDir);
  if (!found) return found.error();
  // manifest.base must hold a value; checkedPackage() calls this only for a manifest that has one.
  // The leading "; " lets the text follow the byte count in the final line.
  const std::string said =
      "; delta of base " + std::to_string(*manifest.base) + ": " + std::to_string(found->patches) + " patches";
  // The apostrophe completes "patches" from above: "3 patches' frames checked, 12 unchanged files
  // not looked for (no -old)".
  if (oldDir.empty()) {
    return said + "' frames checked, " + std::to_string(found->unchanged) + " unchanged files not looked for (no -old)";
  }
  return said + " applied, " + std::to_string(found->unchanged) + " unchanged files found in " + oldDir;
}

// The checks in the updater's order; the line that says what was checked.
Result<std::string> checkedPackage(platform::FileSystem& fs, platform::File& package,
                                   const updater::PackageTrust& trust, const std::string& oldDir) {
  // Both stay empty unless a signature is verified below. Without keys, even a signed package is
  // therefore read with no end record given, and its manifest's release is compared with nothing.
  std::optional<uint64_t> endRecord;
  std::optional<uint64_t> signedRelease;
  std::string signedBy = "; signature not checked";
  if (trust.checksSignatures()) {
    auto release = updater::verifiedRelease(package, trust);
    if (!release) return release.error();
    // No installation: no release recorded, and no minimum but the lowest.
    if (Status fits = updater::checkRelease(*release, std::nullopt, trust.minRelease); !fits) return fits.error();
    // verifiedRelease() gives back only the release, so the block is read again for the end record
    // and the key id.
    auto signature = signatureOf(package);
    if (!signature) return signature.error();
    if (!*signature) return Error("the package is not signed");  // changed while it was read
    endRecord = (*signature)->endRecord;
    signedRelease = *release;
    signedBy =
        "; signed by key " + updater::keyIdText((*signature)->block.keyId) + ", release " + std::to_string(*release);
  }
  if (Status extracts = updater::checkExtraction(package, endRecord); !extracts) return extracts.error();
  std::string delta;
  // A delta is held to its manifest by the check of its own, and to the release before with -old.
  if (auto manifest = manifestOf(package, endRecord); manifest && *manifest && (*manifest)->base) {
    auto checked = checkedDelta(fs, package, endRecord, signedRelease, **manifest, oldDir);
    if (!checked) return checked.error();
    delta = *checked;
  } else if (Status listed = checkedManifest(package, endRecord, signedRelease); !listed) {
    return listed.error();
  }
  auto totals = archiveTotals(package, endRecord);
  if (!totals) return totals.error();
  return "verified: " + std::to_string(totals->files) + " files, " + std::to_string(totals->unpacked) + " bytes" +
         delta + signedBy + "\n";
}

}  // namespace

int runVerify(const std::vector<std::string>& args, platform::FileSystem& fs) {
  int status = 0;
  const auto options = readVerbOptions(kOptions, args, {"in"}, status);
  if (!options) return status;
  const std::vector<std::string> files = keyFiles(options->text("keys"));
  // A -keys of "" or ";" must not pass for no -keys: the run would go on without checking the
  // signature the caller asked about.
  if (options->has("keys") && files.empty()) {
    return optionError(kOptions, args,
                       "invalid value \"" + options->text("keys") + "\" for flag -keys: no key file named");
  }
  auto trust = trustOfFiles(fs, files);
  if (!trust) return refused(trust.error().text());
  // The lambda holds references to locals, which is enough because answer() calls it before
  // returning.
  return answer(fs, options->text("in"),
                [&](platform::File& package) { return checkedPackage(fs, package, *trust, options->text("old")); });
}

}  // namespace ht::htpack
