/*
 * Signs a package and gives the result its final name only after checking it. runSign turns the
 * options into a call of signFile, which loads the key, rules out an output that is one of its own
 * inputs, test-extracts the package and has writeSigned sign it into a temporary file beside the
 * output. That file must verify and extract before a rename puts it in place; if a step after its
 * creation fails, it is removed and `out` is not replaced. Errors travel up as results, and only
 * the option handling and runSign print them and choose the exit status.
 */
#include "packsign_run.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "common/options.h"
#include "common/paths.h"
#include "extraction_check.h"
#include "package_check.h"
#include "package_key.h"
#include "package_signing.h"
#include "platform/console.h"
#include "platform/crypto.h"
#include "release_record.h"
#include "signature_block.h"

namespace ht::packsign {
namespace {

// The table marks none of the four as required; runSign checks that itself.
const std::array<OptionSpec, 4> kOptions = {{
    {"key", OptionKind::String, "the signing key: an ECDSA P-256 private key PEM file"},
    {"release", OptionKind::String, "the package's release number, 0 to 18446744073709551615"},
    {"in", OptionKind::String, "the package to sign (a ZIP archive)"},
    {"out", OptionKind::String, "where to write the signed package"},
}};

// Prints the fault and then the help text. Status 2 sets a faulty command line apart from a failed
// signing, which ends with 1.
int optionError(const std::string& program, const std::string& text) {
  (void)platform::writeStderr(text + "\n" + helpText(program, kOptions));
  return 2;
}

}  // namespace

Result<std::string> readKeyFile(platform::FileSystem& fs, const std::string& path) {
  auto file = fs.openRead(path);
  if (!file) return file.error();
  std::string text;
  char buf[4096];
  for (;;) {
    auto n = (*file)->read(buf, sizeof buf);
    if (!n) return n.error();
    if (*n == 0) break;
    text.append(buf, *n);
    // Tested after each block, so no more than one block beyond the limit is ever held; a file of
    // exactly 1 MiB still passes.
    if (text.size() > (1 << 20)) return Error(path + ": not a key file (larger than 1 MiB)");
  }
  return text;
}

namespace {

// Whether `out` names the file at `other` by identity (links followed, any spelling): an output
// that is not there yet names nothing.
Result<bool> namesFile(platform::FileSystem& fs, const std::string& out, const std::string& other) {
  auto same = fs.sameFile(out, other);
  if (same) return *same;
  // Only NotFound means "not the same file". Any other error leaves the question open, so it is
  // passed on and stops the signing before anything is written.
  if (same.error().kind() == ErrorKind::NotFound) return false;
  return same.error();
}

}  // namespace

// Creates the first free name from out.packsign-0.tmp to out.packsign-99.tmp. The name extends
// `out` itself, so the file lies in the same folder and the later rename needn't move it
// elsewhere.
Result<TempFile> createBeside(platform::FileSystem& fs, const std::string& out) {
  // A killed run leaves its file behind; the next run passes over it.
  constexpr int kTries = 100;
  for (int n = 0; n < kTries; ++n) {
    std::string path = out + ".packsign-" + std::to_string(n) + ".tmp";
    auto file = fs.createNew(path, platform::NewFile::Shared);
    if (file) return TempFile{std::move(path), std::move(*file)};
    // Only a name already taken is worth another number; any other failure ends the search at
    // once.
    if (file.error().kind() != ErrorKind::Exists) return file.error();
  }
  return Error("open " + out + ".packsign-" + std::to_string(kTries - 1) + ".tmp: " + std::to_string(kTries) +
               " temporary files of earlier runs are in the way");
}

// Hashes the file by offset, block by block, up to the size taken at the start, so memory use
// stays at one block however large the package is.
Result<std::string> sha256Hex(platform::File& file) {
  auto size = file.size();
  if (!size) return size.error();
  auto hash = platform::newSha256();
  if (!hash) return hash.error();
  constexpr size_t kBlock = 1 << 20;
  const auto buf = std::make_unique_for_overwrite<char[]>(kBlock);
  for (uint64_t at = 0; at < *size;) {
    // The last request is cut to what is left: a file of 2.5 MiB is asked for 1 MiB, 1 MiB and 0.5
    // MiB.
    auto n = file.readAt(buf.get(), static_cast<size_t>(std::min<uint64_t>(kBlock, *size - at)), at);
    if (!n) return n.error();
    // A read of zero bytes would leave `at` where it is, and without this exit the loop would
    // never end.
    if (*n == 0) break;
    (*hash)->update(buf.get(), *n);
    at += *n;
  }
  auto digest = (*hash)->finish();
  if (!digest) return digest.error();
  return updater::hexText(*digest);
}

namespace {

// Signs `input` into `temp`, flushes it and checks it as the updater would: the signature by the
// signing key alone, then the extraction. Returns the SHA-256 of what was written.
Result<std::string> writeSigned(platform::File& input, const std::string& in, platform::File& temp,
                                const platform::P256PrivateKey& key, const updater::KeyId& keyId, uint64_t release) {
  if (Status made = updater::signPackage(input, in, temp, key, release); !made) return made.error();
  // Flushed before the checks and the rename, so the final name is only given to contents that
  // have been synced.
  if (Status synced = temp.sync(); !synced) return synced.error();
  updater::PackageTrust trust;
  // The public half comes from the private key just used, so the check needs no key list from
  // elsewhere.
  trust.keys.push_back({keyId, platform::P256PublicKey{key.xy}});
  auto verified = updater::verifiedRelease(temp, trust);
  if (!verified) return Error("the signed package does not verify: " + verified.error().text());
  // A signature that verifies doesn't yet show which release it covers, so the number read back is
  // compared with the one asked for.
  if (*verified != release) return Error("the signed package does not verify: it holds another release");
  if (Status extracts = updater::checkExtraction(temp); !extracts) {
    return Error("the updater would refuse the signed package: " + extracts.error().text());
  }
  return sha256Hex(temp);
}

}  // namespace

// Everything before createBeside only reads, so a bad key, a clashing output or a refused package
// fails with nothing written. From there on, each failure has a temporary file to remove.
Result<SignedFile> signFile(platform::FileSystem& fs, const std::string& keyPath, const std::string& in,
                            const std::string& out, uint64_t release) {
  auto pem = readKeyFile(fs, keyPath);
  if (!pem) return Error("key " + keyPath + ": " + pem.error().text());
  auto key = updater::privateKeyFromPem(*pem);
  if (!key) return Error("key " + keyPath + ": " + key.error().text());
  auto keyId = updater::keyIdOf(platform::P256PublicKey{key->xy});
  if (!keyId) return Error(keyId.error().text());
  // The output takes its name by a rename, which would put the package in place of the file.
  for (const auto& [other, what] :
       {std::pair{keyPath, "the signing key's file"}, std::pair{in, "the package itself"}}) {
    auto same = namesFile(fs, out, other);
    if (!same) return Error(same.error().text());
    if (*same) return Error(std::string("-out names ") + what + ": " + out);
  }

  // What the updater would refuse is not signed: the package is extracted as it would be, with
  // nothing written.
  auto input = fs.openReadDenyWrite(in);
  // The same open file is checked here and signed below. Opening it again by name could yield a
  // different package from the one that passed.
  if (!input) return Error(input.error().text());
  if (Status extracts = updater::checkExtraction(**input); !extracts) {
    return Error(in + ": the updater would refuse this package: " + extracts.error().text());
  }

  auto temp = createBeside(fs, out);
  if (!temp) return Error(temp.error().text());
  auto sha256 = writeSigned(**input, in, *temp->file, *key, *keyId, release);
  // Closed on success and failure alike: the removal and the rename below both work on the path,
  // and Windows can refuse either while the file is open.
  temp->file->close();
  if (!sha256) {
    (void)fs.removeFile(temp->path);
    return Error(sha256.error().text());
  }
  // A rename replaces whatever `out` is, a link included, and never writes through it.
  if (Status moved = fs.rename(temp->path, out); !moved) {
    (void)fs.removeFile(temp->path);
    return Error("can't put the signed package in place of " + out + ": " + moved.error().text());
  }
  // Best effort: the output's new name lasts through a power cut where the system can promise it.
  (void)fs.syncFolder(systemDir(out));
  return SignedFile{updater::keyIdText(*keyId), *sha256};
}

// Gives 0 when signed, 1 when signing failed and 2 for a missing option or bad release number; a
// run that stops in readOptions ends with the status chosen there. `tool` prefixes failure
// messages and replaces the program name when `args` is empty.
int runSign(const std::vector<std::string>& args, platform::FileSystem& fs, std::string_view tool) {
  const auto fail = [tool](const std::string& text) {
    (void)platform::writeStderr(std::string(tool) + ": " + text + "\n");
    return 1;
  };
  const OptionReading reading = readOptions(kOptions, args);
  if (reading.outcome != OptionOutcome::Parsed) {
    (void)platform::writeStderr(reading.stderrText);
    return reading.exitStatus;
  }
  const ParsedOptions& options = reading.options;
  const std::string program = args.empty() ? std::string(tool) : args[0];
  // An option given with an empty value counts as missing too. The first gap in this order is the
  // one reported.
  for (const char* name : {"key", "release", "in", "out"}) {
    if (options.text(name).empty()) return optionError(program, std::string("missing option: -") + name);
  }
  // The release is read as text and parsed here, so a malformed number gets the same message, help
  // text and status as a missing option.
  const auto release = updater::parseReleaseDigits(options.text("release"));
  if (!release) {
    return optionError(program, "invalid value \"" + options.text("release") +
                                    "\" for flag -release: not a release number from 0 to 18446744073709551615");
  }
  auto made = signFile(fs, options.text("key"), options.text("in"), options.text("out"), *release);
  if (!made) return fail(made.error().text());
  (void)platform::writeStdout("signed: key " + made->keyId + ", release " + std::to_string(*release) + ", sha256 " +
                              made->sha256 + "\n");
  return 0;
}

int runPacksign(const std::vector<std::string>& args, platform::FileSystem& fs) {
  return runSign(args, fs, "packsign");
}

int runPacksign(const std::vector<std::string>& args) {
  return runPacksign(args, platform::realFileSystem());
}

}  // namespace ht::packsign
