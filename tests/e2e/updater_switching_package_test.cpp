// The updater built with trusted keys, given a package on a file system that serves one package
// to the first reads and another after them (tests/fuse/switching_file.c; a share whose server an
// attacker runs can do the same). Whatever is served when, the run installs exactly the package
// it verified, or refuses. Natively and under Wine, which reads the mount through Z:; skipped
// where FUSE can't be had (no libfuse3 on the build machine, no /dev/fuse, no right to mount).
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "install_trees.h"
#include "platform/process.h"
#include "signature_block.h"
#include "signed_package.h"
#include "updater_fixture.h"
#include "zip_writer.h"

namespace fs = std::filesystem;
using namespace ht::test;

namespace {

// A mount of switching_file below `dir`, taken away at the end of the scope.
class SwitchingMount {
 public:
  SwitchingMount(const fs::path& dir, const std::string& first, const std::string& second, uint64_t after)
      : mountPoint_(dir / "mnt") {
    fs::create_directories(mountPoint_);
    writeFile(dir / "first.bin", first);
    writeFile(dir / "second.bin", second);
    const auto firstPath = hostPath(dir / "first.bin");
    const auto secondPath = hostPath(dir / "second.bin");
    hostMountPoint_ = hostPath(mountPoint_);
    if (!firstPath || !secondPath || !hostMountPoint_) {
      skipReason_ = "no path for the build machine's programs";
      return;
    }
    ht::platform::ProcessSpec request;
    request.program = HT_SWITCHING_FILE_PROGRAM;
    request.args = {*firstPath, *secondPath, std::to_string(after), *hostMountPoint_};
    request.stderrMode = ht::platform::StreamMode::Capture;
    auto started = ht::platform::runProcess(request);
    if (!started) {
      ADD_FAILURE() << started.error().text();
      return;
    }
    if (started->exitCode == 77) {
      skipReason_ = started->err;
      return;
    }
    if (!started->succeeded()) {
      ADD_FAILURE() << "switching_file: " << started->failureText() << " " << started->err;
      return;
    }
    mounted_ = waitUntil([this] { return fs::exists(file()); }, 10000);
    EXPECT_TRUE(mounted_) << "the mount shows no package";
  }

  ~SwitchingMount() {
    if (!hostMountPoint_) return;
    ht::platform::ProcessSpec request;
    request.program = HT_FUSERMOUNT;
    request.args = {"-u", "-q", *hostMountPoint_};
    auto unmounted = ht::platform::runProcess(request);
    if (unmounted && !unmounted->succeeded()) {
      request.args = {"-u", "-z", "-q", *hostMountPoint_};
      (void)ht::platform::runProcess(request);
    }
  }

  SwitchingMount(const SwitchingMount&) = delete;
  SwitchingMount& operator=(const SwitchingMount&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& skipReason() const { return skipReason_; }
  fs::path file() const { return mountPoint_ / "package.zip"; }

 private:
  fs::path mountPoint_;
  std::optional<std::string> hostMountPoint_;
  std::string skipReason_;
  bool mounted_ = false;
};

ht::test::ZipArchive packageOf(const std::string& core) {
  return ht::test::makeZip(
      {{.name = "app.txt", .content = "app v8"}, {.name = "lib/core.dll", .content = core, .method = 0}});
}

TEST(SwitchingPackage, TheRunInstallsThePackageItVerifiedOrRefusesIt) {
  if (std::string(HT_SWITCHING_FILE_PROGRAM).empty()) {
    GTEST_SKIP() << "no switching_file: the build machine has no libfuse3 (libfuse3-dev), pkg-config or fusermount3";
  }
  const auto shipped = packageOf("core v8");
  const std::string good = signedZip(shipped.bytes, "trusted-1", 8);
  // Another archive of the same size whose last bytes (the end record and the signature block)
  // are the signed package's: every byte a check that reads the end first and hashes the rest
  // after it would take last is the signed one's.
  const std::string planted = packageOf("core ev").bytes;
  const size_t kept = good.size() - ht::updater::kSignedTailSize + 20;
  const std::string forged = planted.substr(0, kept) + good.substr(kept);
  ASSERT_EQ(forged.size(), good.size());
  const std::string refused = "package signature: the signature does not match the package\n";
  struct Case {
    const char* name;
    std::string first, second;
    uint64_t after;
    int64_t status;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"the signed package to the first reads", good, forged, good.size(), 0, ""},
      {"the signed package only after the first reads", forged, good, good.size(), 2, refused},
      {"the package changes while it is read", good, forged, shipped.dataOffsets[1], 2, refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdaterSandbox box;
    writeFile(box.install() / "app.txt", "app v1");
    fs::create_directories(box.install() / "lib");
    writeFile(box.install() / "lib" / "core.dll", "core v1");
    writeFile(box.install() / "update" / "update.log", "");
    const Snapshot before = snapshot(box.install());
    SwitchingMount mount(box.root() / "served", c.first, c.second, c.after);
    if (!mount.skipReason().empty()) GTEST_SKIP() << "FUSE can't be had here: " << mount.skipReason();
    ASSERT_TRUE(mount.mounted());

    const auto outcome = box.runProgram(HT_SIGNED_UPDATER_EXE, {"-zip", utf8(mount.file()), "-dir", box.installArg()},
                                        box.pathWithStandInTaskkill());
    EXPECT_EQ(outcome.exitCode, c.status) << outcome.err;
    // taskkill's own words go to the same standard error when it runs.
    if (c.status != 0) {
      EXPECT_EQ(outcome.err, c.err);
    }
    Snapshot after = snapshot(box.install());
    after.erase("update/update.log");
    Snapshot expected = before;
    expected.erase("update/update.log");
    if (c.status == 0) {
      expected["app.txt"] = {"app v8"};
      expected["lib/core.dll"] = {"core v8"};
      expected["update/installed.release"] = {"8\n"};
    }
    EXPECT_EQ(after, expected) << describe(after);
  }
}

}  // namespace
