#include "packsign_run.h"

#include <array>
#include <cstdint>
#include <optional>

#include "byte_source.h"
#include "common/options.h"
#include "package_key.h"
#include "package_signing.h"
#include "release_record.h"
#include "platform/console.h"
#include "zip_reader.h"

namespace ht::packsign {
namespace {

const std::array<OptionSpec, 4> kOptions = {{
    {"key", OptionKind::String, "the signing key: an ECDSA P-256 private key PEM file"},
    {"release", OptionKind::String, "the package's release number, 0 to 18446744073709551615"},
    {"in", OptionKind::String, "the package to sign (a ZIP archive)"},
    {"out", OptionKind::String, "where to write the signed package"},
}};


int fail(const std::string& text) {
  (void)platform::writeStderr("packsign: " + text + "\n");
  return 1;
}

int optionError(const std::string& program, const std::string& text) {
  (void)platform::writeStderr(text + "\n" + helpText(program, kOptions));
  return 2;
}

Result<std::string> readSmallFile(platform::FileSystem& fs, const std::string& path) {
  auto file = fs.openRead(path);
  if (!file) return file.error();
  std::string text;
  char buf[4096];
  for (;;) {
    auto n = (*file)->read(buf, sizeof buf);
    if (!n) return n.error();
    if (*n == 0) break;
    text.append(buf, *n);
    if (text.size() > (1 << 20)) return Error(path + ": not a key file (larger than 1 MiB)");
  }
  return text;
}

// The input must be an archive the updater can open, so that no one signs what it would refuse.
Status checkArchive(platform::FileSystem& fs, const std::string& path) {
  auto file = fs.openRead(path);
  if (!file) return file.error();
  auto source = updater::FileSource::open(**file);
  if (!source) return source.error();
  auto zip = updater::ZipReader::open(**source);
  if (!zip) return Error(path + ": not a ZIP archive (" + zip.error().text() + ")");
  return Status::ok();
}

}  // namespace

int runPacksign(const std::vector<std::string>& args, platform::FileSystem& fs) {
  const OptionReading reading = readOptions(kOptions, args);
  if (reading.outcome != OptionOutcome::Parsed) {
    (void)platform::writeStderr(reading.stderrText);
    return reading.exitStatus;
  }
  const ParsedOptions& options = reading.options;
  const std::string program = args.empty() ? "packsign" : args[0];
  for (const char* name : {"key", "release", "in", "out"}) {
    if (options.text(name).empty()) return optionError(program, std::string("missing option: -") + name);
  }
  const auto release = updater::parseReleaseDigits(options.text("release"));
  if (!release) {
    return optionError(program, "invalid value \"" + options.text("release") +
                                    "\" for flag -release: not a release number from 0 to 18446744073709551615");
  }
  const std::string& keyPath = options.text("key");
  const std::string& in = options.text("in");
  const std::string& out = options.text("out");

  auto pem = readSmallFile(fs, keyPath);
  if (!pem) return fail("key " + keyPath + ": " + pem.error().text());
  auto key = updater::privateKeyFromPem(*pem);
  if (!key) return fail("key " + keyPath + ": " + key.error().text());
  if (Status archive = checkArchive(fs, in); !archive) return fail(archive.error().text());
  if (auto same = fs.sameFile(in, out); same && *same) return fail("-out names the package itself: " + out);
  if (Status signedOk = updater::signPackageFile(fs, in, out, *key, *release); !signedOk) {
    (void)fs.removeFile(out);
    return fail(signedOk.error().text());
  }
  return 0;
}

int runPacksign(const std::vector<std::string>& args) {
  return runPacksign(args, platform::realFileSystem());
}

}  // namespace ht::packsign
