// htpack verify -in P.zip [-keys "A.pub.pem;B.pub.pem"] [-old DIR]: the package checked as the updater would
// check it, nothing written anywhere. With -keys (PEM public keys as `openssl ec -pubout` writes
// them, in place of the keys built into an updater), first its signature block and signature
// (package_check.h), then, as for every package, each entry read with the updater's reader and
// extraction check: method, CRC-32, sizes, names under the Windows rules (extraction_check.h);
// a verified signed package is read from the end record right before its block, as the run reads
// it. No installation is read: the release is checked against none recorded and a minimum of 0,
// so a package that verifies may still be older than what an installation holds. Status 0 with
// one line on standard output:
//   "verified: <files> files, <unpacked bytes> bytes; signed by key <key id>, release <N>\n"
// or, without -keys, "...bytes; signature not checked\n". A delta (manifest.h) is, after the
// extraction check, held to its manifest (delta_check.h), with -old DIR to the release before too; the line then says
// "...bytes; delta of base <M>: <P> patches applied, <U> unchanged files found in DIR; ..." (without -old: "<P>
// patches' frames checked, <U> unchanged files not looked for (no -old)"). -old changes nothing for a full package. 1
// when the package would be refused, "htpack: <in>: <the updater's reason>" on standard error, or a key file or the
// package can't be read ("htpack: key <path>: <reason>", "htpack: <the read failure>"). 2 for an option error (no -in;
// a -keys that names no file), with the message and the help text.
#pragma once

#include <string>
#include <vector>

#include "platform/fs.h"

namespace ht::htpack {

int runVerify(const std::vector<std::string>& args, platform::FileSystem& fs);

}  // namespace ht::htpack
