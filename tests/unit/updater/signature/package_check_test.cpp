// The check of a signed package: every byte but the signature is covered, only trusted keys count.
#include "package_check.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "faulty_fs.h"
#include "memory_fs.h"
#include "package_key.h"
#include "signature_block.h"
#include "signed_package.h"
#include "zip_writer.h"

namespace ht::updater {
namespace {

using test::MemoryFs;
using test::signedZip;
using test::testKeyText;

// A failure to read the keys is recorded by the EXPECT, and an empty trust is returned so that the
// caller's own expectations still run without touching a missing value.
PackageTrust testTrust(uint64_t minRelease = 0) {
  auto trust = trustFromPems({testKeyText("trusted-1.pub.pem"), testKeyText("trusted-2.pub.pem")}, minRelease);
  EXPECT_TRUE(trust.isOk()) << trust.error().text();
  return trust.isOk() ? *trust : PackageTrust{};
}

// One entry uses the writer's default method and the other method 0, which in a zip means stored.
// Only the content of a.txt varies, which lets tests build packages that differ in one entry.
std::string smallZip(const std::string& content = "new a") {
  return test::makeZip({{.name = "a.txt", .content = content}, {.name = "sub/b.txt", .content = "b", .method = 0}})
      .bytes;
}

// The release of `bytes` as the check sees it, or its refusal's text.
std::string check(const std::string& bytes, const PackageTrust& trust) {
  MemoryFs fs;
  fs.putFile("/p.zip", bytes);
  auto file = fs.openRead("/p.zip");
  if (!file) return file.error().text();
  // The handle is passed as opened, with no copy made: this helper covers the signature check
  // alone, and the copying tests below go through copyVerifiedPackage.
  auto release = verifiedRelease(**file, trust);
  return release ? "release " + std::to_string(*release) : release.error().text();
}

// The texts are compared whole, since they tell the stages apart: "not signed" means no block was
// found at the end, while this one means a block was read but does not fit the bytes before it.
constexpr const char* kBadSignature = "the signature does not match the package";
constexpr const char* kNotSigned = "the package is not signed";

TEST(PackageCheck, AcceptsPackagesSignedByEitherTrustedKey) {
  EXPECT_EQ(check(signedZip(smallZip(), "trusted-1", 7), testTrust()), "release 7");
  // The largest 64-bit number, 2^64 - 1: a release squeezed through a signed or narrower type
  // would come out changed.
  EXPECT_EQ(check(signedZip(smallZip(), "trusted-2", 18446744073709551615u), testTrust()),
            "release 18446744073709551615");
}

TEST(PackageCheck, RefusesUnsignedForeignAndMalformedPackages) {
  const std::string good = signedZip(smallZip(), "trusted-1", 7);
  std::string otherTag = good;
  // The block is the last kBlockSize bytes and opens with its tag, so this changes the tag's first
  // letter.
  otherTag[otherTag.size() - kBlockSize] = 'X';
  std::string shortComment = good;
  // The end record's last field is the two-byte, little-endian comment length, directly before the
  // block. Lowering its low byte by one makes the comment one byte shorter than the block, with
  // the tag still in place.
  shortComment[shortComment.size() - kBlockSize - 2] = static_cast<char>(kBlockSize - 1);
  std::string noEndRecord = good;
  // The signed tail is the end record followed by the block, so this overwrites the 'P' that the
  // end record starts with.
  noEndRecord[noEndRecord.size() - kSignedTailSize] = 'Q';
  auto foreignKey = publicKeyFromPem(testKeyText("foreign.pub.pem"));
  ASSERT_TRUE(foreignKey.isOk());
  auto foreignId = keyIdOf(*foreignKey);
  ASSERT_TRUE(foreignId.isOk());
  // The block is found by counting back from the end of the file. One byte cut or added there
  // shifts the tag out of place, which reads as unsigned. Changes at the front leave the tail
  // whole, and so does appending a second copy of the tail; those get as far as the signature and
  // fail there.
  const struct {
    const char* name;
    std::string bytes;
    std::string expected;
  } cases[] = {
      {"unsigned", smallZip(), kNotSigned},
      {"unsigned with a comment",
       test::makeZip({{.name = "a", .content = "x"}}, {.comment = std::string(88, 'c')}).bytes, kNotSigned},
      {"empty file", "", kNotSigned},
      {"only the block", good.substr(good.size() - kBlockSize), kNotSigned},
      {"another tag", otherTag, kNotSigned},
      {"comment length not the block's", shortComment, "the signature block is malformed"},
      {"no end record before the block", noEndRecord, "the signature block is malformed"},
      {"foreign key", signedZip(smallZip(), "foreign", 7),
       "the package is signed with an unknown key " + keyIdText(*foreignId)},
      {"cut by one byte", good.substr(0, good.size() - 1), kNotSigned},
      {"one byte appended", good + "x", kNotSigned},
      {"a block's length appended", good + good.substr(good.size() - kSignedTailSize), kBadSignature},
      {"a byte cut at the start", good.substr(1), kBadSignature},
      {"a byte put in front", "x" + good, kBadSignature},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check(c.bytes, testTrust()), c.expected);
  }
}

// Natively every byte of a small signed package is changed in turn (bits flipped); under Wine,
// where each check costs more, a sample that takes in every part of the file.
TEST(PackageCheck, EverySingleByteChangeIsRefused) {
  const std::string good = signedZip(smallZip(), "trusted-1", 7);
  // Without this, a package refused for some other reason would let every changed byte below pass
  // the test.
  ASSERT_EQ(check(good, testTrust()), "release 7");
#ifdef _WIN32
  const size_t step = 7;
#else
  const size_t step = 1;
#endif
  const PackageTrust trust = testTrust();
  // Steps through the file, then goes byte by byte once another full step would pass the end. With
  // 20 bytes and step 7 it visits 0, 7, 14, then 15 to 19, so the last byte is always among those
  // changed.
  for (size_t at = 0; at < good.size(); at += (at + step < good.size() ? step : 1)) {
    // The lowest bit, the highest bit and all bits. XOR with a nonzero value always changes the
    // byte, so the untouched package is never checked by mistake.
    for (uint8_t flip : {0x01, 0x80, 0xff}) {
      std::string changed = good;
      changed[at] = static_cast<char>(changed[at] ^ flip);
      const std::string outcome = check(changed, trust);
      // rfind with position 0 can match only at the start, so this asks whether the outcome begins
      // with "release", as an accepted one does.
      EXPECT_TRUE(outcome.rfind("release", 0) != 0) << "byte " << at << " ^ " << int(flip) << " accepted: " << outcome;
    }
    if (at + 1 >= good.size()) break;
  }
}

TEST(PackageCheck, OnePackagesBlockOnAnothersBodyIsRefused) {
  const std::string a = signedZip(smallZip("version a"), "trusted-1", 7);
  const std::string b = signedZip(smallZip("version b"), "trusted-1", 7);
  // Equal sizes make the offsets interchangeable. Key and release are the same too, so only the
  // body differs when the blocks are swapped.
  ASSERT_EQ(a.size(), b.size());
  const std::string mixed = b.substr(0, b.size() - kBlockSize) + a.substr(a.size() - kBlockSize);
  EXPECT_EQ(check(mixed, testTrust()), kBadSignature);
  // The release is covered: raising it in the block breaks the signature.
  std::string raised = a;
  // The release starts 16 bytes into the block, after the 8-byte tag and the 8-byte key id, and is
  // little-endian: its lowest byte goes from 7 to 8.
  raised[raised.size() - kBlockSize + 16] = 8;
  EXPECT_EQ(check(raised, testTrust()), kBadSignature);
}

TEST(PackageCheck, ReleasesOlderThanTheRecordOrBelowTheMinimumAreRefused) {
  // Both limits are inclusive: release 5 passes a minimum of 5, and 7 passes over an installed 7.
  // When both refuse, as with 6 against 7 and 9, the installed release is named. No record is
  // nullopt, which allows even release 0.
  const struct {
    uint64_t release;
    std::optional<uint64_t> installed;
    uint64_t minimum;
    std::string expected;  // empty: accepted
  } cases[] = {
      {7, std::nullopt, 0, ""},
      {0, std::nullopt, 0, ""},
      {5, std::nullopt, 5, ""},
      {4, std::nullopt, 5, "release 4 is below the minimum release 5"},
      {7, 7, 0, ""},
      {8, 7, 0, ""},
      {6, 7, 0, "release 6 is older than the installed release 7"},
      {6, 7, 9, "release 6 is older than the installed release 7"},
      {8, 7, 9, "release 8 is below the minimum release 9"},
      {0, 18446744073709551615u, 0, "release 0 is older than the installed release 18446744073709551615"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.release));
    const Status st = checkRelease(c.release, c.installed, c.minimum);
    EXPECT_EQ(st.isOk() ? "" : st.error().text(), c.expected);
  }
}

const std::string kCopy = "/app/update/package.copy";
const std::string kRecord = "/app/update/installed.release";

// A package's handle that tells more bytes than there are: the file was cut while it was read.
class CutWhileRead final : public platform::File {
 public:
  explicit CutWhileRead(std::unique_ptr<platform::File> inner) : inner_(std::move(inner)) {}
  Result<size_t> read(char* buf, size_t n) override { return inner_->read(buf, n); }
  Result<size_t> readAt(char* buf, size_t n, uint64_t offset) override { return inner_->readAt(buf, n, offset); }
  Status write(const char* buf, size_t n) override { return inner_->write(buf, n); }
  Status copyTo(platform::File& destination) override { return inner_->copyTo(destination); }
  // Only the size is wrong, by 100 bytes; reads go straight to the inner file and run out early. A
  // failure to get the size is passed on as it is.
  Result<uint64_t> size() override {
    auto size = inner_->size();
    if (!size) return size.error();
    return *size + 100;
  }
  void close() override { inner_->close(); }

 private:
  std::unique_ptr<platform::File> inner_;
};

TEST(PackageCopy, TheVerifiedCopyHoldsWhatWasReadAndStaysOpenUntilDiscarded) {
  MemoryFs fs;
  const std::string bytes = signedZip(smallZip(), "trusted-2", 9);
  fs.putFile("/p.zip", bytes);
  fs.makeDirs("/app/update");
  auto package = fs.openRead("/p.zip");
  ASSERT_TRUE(package) << package.error().text();
  auto copied = copyVerifiedPackage(fs, **package, kCopy, kRecord, testTrust(5));
  ASSERT_TRUE(copied.isOk()) << copied.error().text();
  EXPECT_EQ(copied->release, 9u);
  EXPECT_EQ(copied->path, kCopy);
  // The offset of the zip's end record within the copy: the file's size less the end record and
  // the block.
  EXPECT_EQ(copied->endRecord, bytes.size() - kSignedTailSize);
  EXPECT_EQ(fs.content(kCopy), bytes);
  // The package's own file is of no more use: the copy is read through its own handle.
  fs.putFile("/p.zip", smallZip("changed"));
  std::string head(bytes.size(), '\0');
  // Read through the handle that came back with the result, after the source was replaced, so
  // neither the source's name nor its new content can play a part.
  auto got = copied->file->readAt(head.data(), head.size(), 0);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(head, bytes);

  discardCopy(fs, *copied);
  EXPECT_FALSE(fs.exists(kCopy));
  // The emptied handle marks the copy as discarded. The second call below relies on it to leave
  // alone a new file that has taken the same name.
  EXPECT_EQ(copied->file, nullptr);
  fs.putFile(kCopy, "someone else's");
  discardCopy(fs, *copied);  // done once: the name is not removed again
  EXPECT_EQ(fs.content(kCopy), "someone else's");
}

// Whatever the refusal, the copy is gone with it; a name that is taken is never written through.
TEST(PackageCopy, ARefusedOrFailedCopyLeavesNothing) {
  const std::string good = signedZip(smallZip(), "trusted-1", 9);
  std::string changed = good;
  changed[3] = static_cast<char>(changed[3] ^ 1);
  struct Case {
    const char* name;
    std::string bytes;
    std::string record;  // empty: none
    // An empty function means no fault; it is tested before the call, as calling an empty
    // std::function throws.
    std::function<void(test::FaultyFileSystem&)> fault;
    std::string expected;
    ErrorKind kind = ErrorKind::Other;
  };
  const std::vector<Case> cases = {
      {"unsigned", smallZip(), "", nullptr, kNotSigned},
      {"changed byte", changed, "", nullptr, kBadSignature},
      {"older than the record", good, "10\n", nullptr, "release 9 is older than the installed release 10"},
      {"unreadable record", good, "ten\n", nullptr,
       "the installed release record " + kRecord +
           " is unreadable: it holds \"ten\\n\", not a release number in decimal digits and a line break; every "
           "update is refused until the file is deleted (the built-in minimum release 0 then holds) or the maker's "
           "repair package writes it anew"},
      {"package read failure", good, "", [](test::FaultyFileSystem& f) { f.failPath(test::FsOp::Read, "/p.zip"); },
       "read /p.zip: injected failure"},
      {"full volume", good, "",
       [](test::FaultyFileSystem& f) { f.failPath(test::FsOp::Write, kCopy, ErrorKind::NoSpace); },
       "write " + kCopy + ": injected failure", ErrorKind::NoSpace},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryFs fs;
    fs.putFile("/p.zip", c.bytes);
    fs.makeDirs("/app/update");
    if (!c.record.empty()) fs.putFile(kRecord, c.record);
    // Faults are injected only through this wrapper. The expectations look at fs itself, so they
    // see what is really left and cannot trip a fault.
    test::FaultyFileSystem faulty(fs);
    if (c.fault) c.fault(faulty);
    auto package = faulty.openRead("/p.zip");
    ASSERT_TRUE(package) << package.error().text();
    auto copied = copyVerifiedPackage(faulty, **package, kCopy, kRecord, testTrust());
    ASSERT_FALSE(copied.isOk());
    EXPECT_EQ(copied.error().text(), c.expected);
    // The kind must survive along with the text: in the run's own tests, a NoSpace failure on this
    // write has to come out as the free-space refusal.
    EXPECT_EQ(copied.error().kind(), c.kind);
    EXPECT_FALSE(fs.exists(kCopy));
  }

  MemoryFs fs;
  fs.putFile("/p.zip", good);
  fs.putFile(kCopy, "a stale copy");
  auto package = fs.openRead("/p.zip");
  ASSERT_TRUE(package);
  auto taken = copyVerifiedPackage(fs, **package, kCopy, kRecord, testTrust());
  ASSERT_FALSE(taken.isOk());
  // The name must be free beforehand: a file already there ends the call with Exists, and cleaning
  // up after that refusal must not remove a file the call didn't make.
  EXPECT_EQ(taken.error().kind(), ErrorKind::Exists);
  EXPECT_EQ(fs.content(kCopy), "a stale copy");

  // With the stale file still there, the next copy would stop at Exists and never get to the short
  // read.
  ASSERT_TRUE(fs.removeFile(kCopy).isOk());
  auto opened = fs.openRead("/p.zip");
  ASSERT_TRUE(opened);
  // Takes over the open handle, so the package is from here on reachable only through the wrapper
  // with the wrong size.
  CutWhileRead cut(std::move(*opened));
  auto cutShort = copyVerifiedPackage(fs, cut, kCopy, kRecord, testTrust());
  ASSERT_FALSE(cutShort.isOk());
  EXPECT_EQ(cutShort.error().text(), kBadSignature);
  EXPECT_FALSE(fs.exists(kCopy));
}

}  // namespace
}  // namespace ht::updater
