#include "keygen.h"

#include <array>
#include <optional>

#include "common/paths.h"
#include "package_key.h"
#include "platform/console.h"
#include "platform/crypto.h"
#include "verb_options.h"

namespace ht::htpack {
namespace {

const std::array<OptionSpec, 1> kOptions = {{
    {"out", OptionKind::String, "the key files' name: writes NAME.pem (private) and NAME.pub.pem (public)"},
}};

struct KeyFile {
  std::string path;
  std::string text;
  platform::NewFile kind;
};

Error alreadyThere(const std::string& path) {
  return Error(path + " already exists", ErrorKind::Exists);
}

// Refused when anything is at `path`, a dangling link included.
Status nothingAt(platform::FileSystem& fs, const std::string& path) {
  auto info = fs.lstat(path);
  if (info) return alreadyThere(path);
  if (info.error().kind() == ErrorKind::NotFound) return Status::ok();
  return info.error();
}

Status writeAll(platform::File& file, const std::string& text) {
  if (Status written = file.write(text.data(), text.size()); !written) return written;
  return file.sync();
}

// `file`'s text in a new file beside it, flushed and closed: the new file's name.
Result<std::string> writeBeside(platform::FileSystem& fs, const KeyFile& file) {
  // A killed run leaves its file behind; the next run passes over it.
  constexpr int kTries = 100;
  for (int n = 0; n < kTries; ++n) {
    std::string temp = file.path + ".htpack-" + std::to_string(n) + ".tmp";
    auto created = fs.createNew(temp, file.kind);
    if (!created) {
      if (created.error().kind() == ErrorKind::Exists) continue;
      return created.error();
    }
    const Status written = writeAll(**created, file.text);
    (*created)->close();
    if (!written) {
      (void)fs.removeFile(temp);
      return written.error();
    }
    return temp;
  }
  return Error("open " + file.path + ".htpack-" + std::to_string(kTries - 1) + ".tmp: " + std::to_string(kTries) +
               " temporary files of earlier runs are in the way");
}

// Gives the written file at `temp` the name `path`, never in place of anything there.
Status putInPlace(platform::FileSystem& fs, const std::string& temp, const std::string& path) {
  const Status linked = fs.link(temp, path);
  if (linked) {
    (void)fs.removeFile(temp);
    return Status::ok();
  }
  if (linked.error().kind() == ErrorKind::Exists) return alreadyThere(path);
  if (linked.error().kind() != ErrorKind::NotSupported) return linked;
  if (Status vacant = nothingAt(fs, path); !vacant) return vacant;
  return fs.rename(temp, path);
}

// Both files written, then put in place, the private one first; on any failure neither is left.
Status writeKeyFiles(platform::FileSystem& fs, const std::array<KeyFile, 2>& files) {
  std::array<std::string, 2> temps;
  const auto removeTemps = [&] {
    for (const std::string& temp : temps) {
      if (!temp.empty()) (void)fs.removeFile(temp);
    }
  };
  for (size_t i = 0; i < files.size(); ++i) {
    auto temp = writeBeside(fs, files[i]);
    if (!temp) {
      removeTemps();
      return temp.error();
    }
    temps[i] = *temp;
  }
  for (size_t i = 0; i < files.size(); ++i) {
    if (Status placed = putInPlace(fs, temps[i], files[i].path); !placed) {
      removeTemps();
      if (i > 0) (void)fs.removeFile(files[0].path);
      return placed;
    }
    temps[i].clear();
  }
  // Best effort: the names last through a power cut where the system can promise it.
  (void)fs.syncFolder(systemDir(files[0].path));
  return Status::ok();
}

}  // namespace

int runKeygen(const std::vector<std::string>& args, platform::FileSystem& fs) {
  int status = 0;
  const auto options = readVerbOptions(kOptions, args, {"out"}, status);
  if (!options) return status;
  const std::string privatePath = options->text("out") + ".pem";
  const std::string publicPath = options->text("out") + ".pub.pem";
  for (const std::string& path : {privatePath, publicPath}) {
    if (Status vacant = nothingAt(fs, path); !vacant) return refused(vacant.error().text());
  }
  auto key = platform::generateP256();
  if (!key) return refused(key.error().text());
  const platform::P256PublicKey publicKey{key->xy};
  auto id = updater::keyIdOf(publicKey);
  if (!id) return refused(id.error().text());
  const std::array<KeyFile, 2> files = {{
      {privatePath, updater::pemText("PRIVATE KEY", updater::privateKeyInfo(*key)), platform::NewFile::OwnerOnly},
      {publicPath, updater::pemText("PUBLIC KEY", updater::subjectPublicKeyInfo(publicKey)), platform::NewFile::Shared},
  }};
  if (Status written = writeKeyFiles(fs, files); !written) return refused(written.error().text());
  (void)platform::writeStdout("key id " + updater::keyIdText(*id) + "\nprivate key: " + privatePath +
                              "\npublic key: " + publicPath + "\n");
  return 0;
}

}  // namespace ht::htpack
