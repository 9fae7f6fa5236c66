// packsign, the maker's signing tool: packsign -key PRIVATE.pem -release N -in PACKAGE.zip
// -out SIGNED.zip writes the package with a signature block as its archive comment.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "platform/fs.h"

namespace ht::packsign {

// Signs one package and returns the exit status. 0 when SIGNED.zip is in place, with the line
// "signed: key <key id>, release <N>, sha256 <SHA-256 of SIGNED.zip>\n" on standard output (16 and
// 64 lower-case hex digits). 2 for an option error (a missing option, a release that is not a
// decimal number from 0 to 2^64 - 1), with the message and the help text on standard error. 1
// with "packsign: <reason>" on standard error when the key can't be read or used, -out names the
// key's file or the package (by identity), the package is one the updater would refuse (it is
// extracted first, writing nothing: "<in>: the updater would refuse this package: <the
// extraction's error>"), the signed package fails the updater's checks, or a file can't be read
// or written. The package is written to a new file beside SIGNED.zip, flushed, checked and only
// then renamed over SIGNED.zip, which stays as it was on any failure (the new file is removed); a
// link at SIGNED.zip is replaced, never written through. -h and -help print the help text
// (status 0).
int runPacksign(const std::vector<std::string>& args, platform::FileSystem& fs);
int runPacksign(const std::vector<std::string>& args);

// The same signing for a tool of another name (htpack's sign): its failures read "<tool>: <reason>"
// and its help text is that of args[0].
int runSign(const std::vector<std::string>& args, platform::FileSystem& fs, std::string_view tool);

// The text of a key file (at most 1 MiB: "<path>: not a key file (larger than 1 MiB)").
Result<std::string> readKeyFile(platform::FileSystem& fs, const std::string& path);

// What signFile made: the signing key's id (16 hex digits) and the SHA-256 of the signed package.
struct SignedFile {
  std::string keyId;
  std::string sha256;
};

// The signing of runSign, its options read: `in` signed by the key in the file `keyPath` for
// `release` into `out`, with runSign's checks, temporary file and rename. Its failures are
// runSign's texts, without the tool's name.
Result<SignedFile> signFile(platform::FileSystem& fs, const std::string& keyPath, const std::string& in,
                            const std::string& out, uint64_t release);

// A file made new beside `out`, in its folder, never through a link: where a package is written
// and checked before it takes the output's name ("<out>.packsign-<n>.tmp").
struct TempFile {
  std::string path;
  std::unique_ptr<platform::File> file;
};
Result<TempFile> createBeside(platform::FileSystem& fs, const std::string& out);

// The SHA-256 of the whole file, in 64 lower-case hex digits.
Result<std::string> sha256Hex(platform::File& file);

}  // namespace ht::packsign
