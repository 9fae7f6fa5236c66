// The check of a signed package: every byte but the signature is covered, only trusted keys count.
#include "package_check.h"

#include <gtest/gtest.h>

#include <string>

#include "memory_fs.h"
#include "package_key.h"
#include "signature_block.h"
#include "signed_package.h"
#include "zip_writer.h"

namespace ht::updater {
namespace {

using testing::MemoryFs;
using testing::signedZip;
using testing::testKeyText;

PackageTrust testTrust(uint64_t minRelease = 0) {
  auto trust = trustFromPems({testKeyText("trusted-1.pub.pem"), testKeyText("trusted-2.pub.pem")}, minRelease);
  EXPECT_TRUE(trust.isOk()) << trust.error().text();
  return trust.isOk() ? *trust : PackageTrust{};
}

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
  auto release = verifiedRelease(**file, trust);
  return release ? "release " + std::to_string(*release) : release.error().text();
}

constexpr const char* kBadSignature = "the signature does not match the package";
constexpr const char* kNotSigned = "the package is not signed";

TEST(PackageCheck, AcceptsPackagesSignedByEitherTrustedKey) {
  EXPECT_EQ(check(signedZip(smallZip(), "trusted-1", 7), testTrust()), "release 7");
  EXPECT_EQ(check(signedZip(smallZip(), "trusted-2", 18446744073709551615u), testTrust()),
            "release 18446744073709551615");
}

TEST(PackageCheck, RefusesUnsignedForeignAndMalformedPackages) {
  const std::string good = signedZip(smallZip(), "trusted-1", 7);
  std::string otherTag = good;
  otherTag[otherTag.size() - kBlockSize] = 'X';
  std::string shortComment = good;
  shortComment[shortComment.size() - kBlockSize - 2] = static_cast<char>(kBlockSize - 1);
  std::string noEndRecord = good;
  noEndRecord[noEndRecord.size() - kSignedTailSize] = 'Q';
  auto foreignKey = publicKeyFromPem(testKeyText("foreign.pub.pem"));
  ASSERT_TRUE(foreignKey.isOk());
  auto foreignId = keyIdOf(*foreignKey);
  ASSERT_TRUE(foreignId.isOk());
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
  ASSERT_EQ(check(good, testTrust()), "release 7");
#ifdef _WIN32
  const size_t step = 7;
#else
  const size_t step = 1;
#endif
  const PackageTrust trust = testTrust();
  for (size_t at = 0; at < good.size(); at += (at + step < good.size() ? step : 1)) {
    for (uint8_t flip : {0x01, 0x80, 0xff}) {
      std::string changed = good;
      changed[at] = static_cast<char>(changed[at] ^ flip);
      const std::string outcome = check(changed, trust);
      EXPECT_TRUE(outcome.rfind("release", 0) != 0) << "byte " << at << " ^ " << int(flip) << " accepted: " << outcome;
    }
    if (at + 1 >= good.size()) break;
  }
}

TEST(PackageCheck, OnePackagesBlockOnAnothersBodyIsRefused) {
  const std::string a = signedZip(smallZip("version a"), "trusted-1", 7);
  const std::string b = signedZip(smallZip("version b"), "trusted-1", 7);
  ASSERT_EQ(a.size(), b.size());
  const std::string mixed = b.substr(0, b.size() - kBlockSize) + a.substr(a.size() - kBlockSize);
  EXPECT_EQ(check(mixed, testTrust()), kBadSignature);
  // The release is covered: raising it in the block breaks the signature.
  std::string raised = a;
  raised[raised.size() - kBlockSize + 16] = 8;
  EXPECT_EQ(check(raised, testTrust()), kBadSignature);
}

TEST(PackageCheck, ReleasesOlderThanTheRecordOrBelowTheMinimumAreRefused) {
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

TEST(PackageCheck, OpenVerifiedPackageReadsTheRecordAndKeepsTheHandle) {
  MemoryFs fs;
  fs.putFile("/p.zip", signedZip(smallZip(), "trusted-2", 9));
  const PackageTrust trust = testTrust(5);
  auto opened = openVerifiedPackage(fs, "/p.zip", "/app/update/installed.release", trust);
  ASSERT_TRUE(opened.isOk()) << opened.error().text();
  EXPECT_EQ(opened->release, 9u);
  ASSERT_NE(opened->file, nullptr);

  fs.putFile("/app/update/installed.release", "10\n");
  auto older = openVerifiedPackage(fs, "/p.zip", "/app/update/installed.release", trust);
  ASSERT_FALSE(older.isOk());
  EXPECT_EQ(older.error().text(), "release 9 is older than the installed release 10");

  fs.putFile("/app/update/installed.release", "ten\n");
  auto unreadable = openVerifiedPackage(fs, "/p.zip", "/app/update/installed.release", trust);
  ASSERT_FALSE(unreadable.isOk());
  EXPECT_EQ(unreadable.error().text(),
            "the installed release record /app/update/installed.release is unreadable: it holds \"ten\\n\", not a "
            "release number in decimal digits and a line break; every update is refused until the file is deleted "
            "(the built-in minimum release 5 then holds) or the maker's repair package writes it anew");

  auto missing = openVerifiedPackage(fs, "/missing.zip", "/app/update/installed.release", trust);
  ASSERT_FALSE(missing.isOk());
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
}

}  // namespace
}  // namespace ht::updater
