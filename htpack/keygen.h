// htpack keygen -out NAME: a new ECDSA P-256 key pair from the system's cryptography (CNG on
// Windows, libcrypto natively), in two files:
//   NAME.pem      the private key as `openssl genpkey` writes it ("PRIVATE KEY", PKCS #8), what
//                 sign -key reads; its owner's alone: 0600 natively, on Windows a DACL granting
//                 the current user alone, from the moment it is created
//   NAME.pub.pem  the public key ("PUBLIC KEY", SubjectPublicKeyInfo), what verify -keys and the
//                 build's HT_PACKAGE_KEYS read
// and on standard output "key id <16 hex digits>\nprivate key: NAME.pem\npublic key:
// NAME.pub.pem\n" (status 0). Nothing is ever overwritten: when either file is there (a link, a
// dangling one included) the run writes nothing and ends with "htpack: <that path> already
// exists" (1). Each file is written under a temporary name beside it, flushed, and given its
// name by a hard link, which never replaces anything (where the volume has no links, a rename
// after a last look that the name is free); a run that fails leaves neither file behind. 1 with
// "htpack: <reason>" when the key can't be made or a file can't be written; 2 for an option
// error (no -out).
#pragma once

#include <string>
#include <vector>

#include "platform/fs.h"

namespace ht::htpack {

int runKeygen(const std::vector<std::string>& args, platform::FileSystem& fs);

}  // namespace ht::htpack
