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

Result<std::string> facts(platform::File& package) {
  auto signature = signatureOf(package);
  if (!signature) return signature.error();
  std::optional<uint64_t> endRecord;
  if (*signature) endRecord = (*signature)->endRecord;
  auto manifest = manifestOf(package, endRecord);
  if (!manifest) return manifest.error();
  std::string lines =
      "kind: " +
      std::string(*manifest ? (*signature ? "manifest, signed" : "manifest") : (*signature ? "signed" : "plain")) +
      "\n";
  if (*signature) {
    const updater::SignatureBlock& block = (*signature)->block;
    lines += "key: " + updater::keyIdText(block.keyId) + "\nrelease: " + std::to_string(block.release) + "\n";
  }
  if (*manifest) {
    lines += "manifest release: " + std::to_string((*manifest)->release) +
             "\nmanifest files: " + std::to_string((*manifest)->files.size()) +
             "\nmanifest removals: " + std::to_string((*manifest)->removals.size()) + "\n";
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
