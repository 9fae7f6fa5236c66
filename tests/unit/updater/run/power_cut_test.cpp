// Power cuts during the install and during its undo, over the in-memory file system that forgets
// what was not flushed. The power goes after each call of a run, the disk keeps one of the images
// a cut can leave (every unflushed change lost, every one kept, or the folder changes kept and
// the unflushed contents lost), and the machine starts again. Every file of the installation is
// then its whole old or its whole new version, and the next run's recovery leaves the folder
// exactly as it was before the update or exactly as the update makes it.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "common/paths.h"
#include "faulty_fs.h"
#include "held_file.h"
#include "install_fixture.h"
#include "manifest_package.h"
#include "memory_fs.h"
#include "stepping_clock.h"
#include "temp_dir.h"
#include "update_run.h"

namespace ht::updater {
namespace {

using test::describe;
using test::FaultyFileSystem;
using test::FileState;
using test::FsOp;
using test::kInstall;
using test::kJournal;
using test::kLog;
using test::kZip;
using test::MemoryFs;
using test::Snapshot;

// The package also replaces a file of the working folder, which the folder's own flushes reach.
const std::string kNotes = kInstall + "/update/notes.txt";

// What a volume's flushes promise.
struct Volume {
  const char* name;
  bool links;
  bool wholeVolume;  // syncsWholeVolume()
  MemoryFs::Ids ids;
};

// One flush of the volume makes everything last: syncfs, Windows for an administrator.
const Volume kLinksWholeVolume{"LinksWholeVolume", true, true, MemoryFs::Ids::Lasting};
const Volume kFatWholeVolume{"FatWholeVolume", false, true, MemoryFs::Ids::ChangeLikeFat};
// Only each file's and each folder's own flush lasts: Windows for a user, FUSE.
const Volume kLinksEachFlush{"LinksEachFlush", true, false, MemoryFs::Ids::Lasting};
const Volume kFatEachFlush{"FatEachFlush", false, false, MemoryFs::Ids::ChangeLikeFat};

std::string volumeName(const ::testing::TestParamInfo<Volume>& info) {
  return info.param.name;
}
void PrintTo(const Volume& volume, std::ostream* out) {
  *out << volume.name;
}

struct Image {
  const char* name;
  MemoryFs::Cut cut;
};

const Image kImages[] = {
    {"every unflushed change lost", MemoryFs::Cut::DropUnflushed},
    {"every change kept", MemoryFs::Cut::KeepAll},
    {"folder changes kept, unflushed contents lost", MemoryFs::Cut::KeepFolderChanges},
};

class PowerCut : public ::testing::TestWithParam<Volume> {
 protected:
  void SetUp() override {
    // taskkill is looked up on PATH: an empty folder keeps every run from starting a program.
    path_.emplace("PATH", root_.join("nothing-on-path"));
    test::makeDir(root_.join("nothing-on-path"));
  }

  // The old installation and the package, all of it on the disk.
  void fresh(const Volume& volume) {
    fs_.emplace();
    fs_->setLinks(volume.links);
    fs_->setSyncsWholeVolume(volume.wholeVolume);
    fs_->setIds(volume.ids);
    test::makeOldInstallation(*fs_);
    fs_->makeDirs("/downloads");
    fs_->putFile(kZip, test::makeZip(package()).bytes);
    fs_->flushEverything();
  }
  int run(platform::FileSystem& fs) { return runUpdater({"updater", "-zip", kZip, "-dir", kInstall}, fs, clock_); }

  // The installation folder with the one file of the working folder that the package replaces.
  Snapshot tree() {
    Snapshot s = test::installed(*fs_);
    if (fs_->exists(kNotes)) s["update/notes.txt"] = {fs_->content(kNotes), false};
    return s;
  }
  Snapshot oldTree() {
    Snapshot s = test::installed(*fs_);
    s["update/notes.txt"] = {fs_->content(kNotes), false};
    return s;
  }
  Snapshot newTree(const Snapshot& old) const {
    Snapshot s = test::updated(old, test::firstPackage());
    s["update/notes.txt"] = {"new notes", false};
    if (removes_) s.erase("config/keep.dat");
    return s;
  }
  // The first package; with `removes_`, with a manifest that also drops the read-only
  // config/keep.dat.
  std::vector<test::EntryToWrite> package() const {
    if (!removes_) return test::firstPackage();
    updater::Manifest manifest = test::manifestListing(0, test::firstPackage());
    manifest.removals = {{"config/keep.dat", std::nullopt}};
    return test::withManifest(test::firstPackage(), updater::manifestText(manifest));
  }
  bool removes_ = false;

  // Runs with `failed` (a rename the install can't make, or none), cut after `calls` calls.
  // Returns whether the install was done (its journal removed) before the cut.
  bool runCutAfter(const Volume& volume, const Image& image, size_t calls, const std::optional<std::string>& failed) {
    fresh(volume);
    FaultyFileSystem fs(*fs_);
    if (failed) fs.failPath(FsOp::Rename, *failed);
    fs.stopAt(static_cast<int>(calls) + 1);
    (void)run(fs);
    bool committed = false;
    for (size_t i = 0; i < calls && i < fs.calls().size(); ++i)
      committed = committed || (fs.calls()[i].op == FsOp::RemoveFile && fs.calls()[i].path == kJournal);
    fs_->cut(image.cut);
    return committed;
  }

  // Every file there is holds the whole of one of its versions.
  static void expectWholeFiles(const Snapshot& now, const Snapshot& old, const Snapshot& updated) {
    for (const auto& [name, state] : now) {
      const auto before = old.find(name);
      const auto after = updated.find(name);
      const bool isOld = before != old.end() && before->second.content == state.content;
      const bool isNew = after != updated.end() && after->second.content == state.content;
      EXPECT_TRUE(isOld || isNew) << name << " holds neither its old nor its new content: \""
                                  << state.content.substr(0, 30) << "\" (" << state.content.size() << " bytes)";
    }
  }

  // The next run finds its package gone: it recovers what the cut left and ends there, as an
  // extraction that fails leaves the installation.
  // `committed`: the journal was removed before the cut; `undone`: by the run's own undo.
  void recoverAndCheck(const Snapshot& old, bool committed, bool undone, bool keptAll) {
    const Snapshot updated = newTree(old);
    expectWholeFiles(tree(), old, updated);
    ASSERT_TRUE(fs_->removeFile(kZip));
    EXPECT_EQ(run(*fs_), 2) << fs_->content(kLog);
    const Snapshot now = tree();
    if (!committed || undone) {
      EXPECT_EQ(now, old) << "an install not done or undone is the old tree\n" << describe(now) << fs_->content(kLog);
    } else if (keptAll) {
      EXPECT_EQ(now, updated) << "a done install stays whole\n" << describe(now) << fs_->content(kLog);
    } else {
      EXPECT_TRUE(now == old || now == updated) << "neither the old tree nor the new one\n"
                                                << describe(now) << fs_->content(kLog);
    }
  }

  void cutAtEachCall(const std::optional<std::string>& failed);

  test::TempDir root_;
  std::optional<test::ScopedEnvironmentVariable> path_;
  std::optional<MemoryFs> fs_;
  test::SteppingClock clock_;
};

// Cuts after each call of one full run on the volume of the test, for each image; with `failed`
// (a rename that fails, so that the install is undone), after each call from that one on.
void PowerCut::cutAtEachCall(const std::optional<std::string>& failed) {
  const Volume& volume = GetParam();
  fresh(volume);
  const Snapshot old = oldTree();
  FaultyFileSystem probe(*fs_);
  if (failed) probe.failPath(FsOp::Rename, *failed);
  ASSERT_EQ(run(probe), failed ? 1 : 0) << fs_->content(kLog);
  const std::vector<test::FsCall> calls = probe.calls();
  ASSERT_GT(calls.size(), 50u);
  size_t first = 1;
  if (failed) {
    while (first <= calls.size() && !(calls[first - 1].op == FsOp::Rename && calls[first - 1].path == *failed)) ++first;
    ASSERT_LT(first, calls.size()) << "the install never reached " << *failed;
  }
  for (const Image& image : kImages) {
    for (size_t n = first; n <= calls.size(); ++n) {
      SCOPED_TRACE(std::string(image.name) + ", cut after call " + std::to_string(n) + ": " +
                   test::opWord(calls[n - 1].op) + " " + calls[n - 1].path);
      const bool committed = runCutAfter(volume, image, n, failed);
      recoverAndCheck(old, committed, failed.has_value(), image.cut == MemoryFs::Cut::KeepAll);
      if (::testing::Test::HasFailure()) return;
    }
  }
}

// The install cut at each of its calls.
class PowerCutInInstall : public PowerCut {};

// The same with a package whose release drops a read-only file of the installation.
class PowerCutInInstallRemovingAFile : public PowerCut {
 protected:
  void SetUp() override {
    PowerCut::SetUp();
    removes_ = true;
  }
};

TEST_P(PowerCutInInstallRemovingAFile, LeavesWholeFilesAndTheRecoveryTheOldOrTheNewTree) {
  cutAtEachCall(std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(OneFlushCoversTheVolume, PowerCutInInstallRemovingAFile,
                         ::testing::Values(kLinksWholeVolume, kFatWholeVolume), volumeName);
INSTANTIATE_TEST_SUITE_P(EachFlushOnItsOwn, PowerCutInInstallRemovingAFile,
                         ::testing::Values(kLinksEachFlush, kFatEachFlush), volumeName);

TEST_P(PowerCutInInstall, LeavesWholeFilesAndTheRecoveryTheOldOrTheNewTree) {
  cutAtEachCall(std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(OneFlushCoversTheVolume, PowerCutInInstall,
                         ::testing::Values(kLinksWholeVolume, kFatWholeVolume), volumeName);
// Here the flush of the volume before the journal goes makes nothing last: the renames of the
// install last only through the flushes of their own folders.
INSTANTIATE_TEST_SUITE_P(EachFlushOnItsOwn, PowerCutInInstall, ::testing::Values(kLinksEachFlush, kFatEachFlush),
                         volumeName);

// The install fails at its last file and is undone: cut at each call of the undo.
class PowerCutInUndo : public PowerCut {};

TEST_P(PowerCutInUndo, LeavesWholeFilesAndTheRecoveryTheOldTree) {
  cutAtEachCall(systemJoin(kInstall + "/update/unzip", "plugins/net/lib.dll"));
}

INSTANTIATE_TEST_SUITE_P(OneFlushCoversTheVolume, PowerCutInUndo, ::testing::Values(kLinksWholeVolume, kFatWholeVolume),
                         volumeName);
INSTANTIATE_TEST_SUITE_P(EachFlushOnItsOwn, PowerCutInUndo, ::testing::Values(kLinksEachFlush, kFatEachFlush),
                         volumeName);

}  // namespace
}  // namespace ht::updater
