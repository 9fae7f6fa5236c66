// A mapped file cut short under the mapping: the guarded access comes back with an error, and the
// run goes on. Natively only; on Windows no one can cut a mapped file short.
#include "platform/mapped_access.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "platform/fs.h"
#include "temp_dir.h"

#ifndef _WIN32
#include <csignal>
#endif

namespace ht::platform {
namespace {

TEST(GuardMappedAccess, GivesBackWhatTheWorkReturns) {
  EXPECT_TRUE(guardMappedAccess([] { return Status::ok(); }));
  const Status failed = guardMappedAccess([] { return Status(Error("decode: corrupt patch")); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "decode: corrupt patch");
}

#ifndef _WIN32

constexpr size_t kSize = 64 * 1024;

// Sums the bytes one page apart, the last byte included, through a volatile read so that each
// page is touched.
Status touchEveryPage(const MappedRead& mapped, unsigned& sum) {
  const volatile char* bytes = mapped.data();
  for (size_t at = 0; at < mapped.size(); at += 4096) sum += static_cast<unsigned char>(bytes[at]);
  sum += static_cast<unsigned char>(bytes[mapped.size() - 1]);
  return Status::ok();
}

// A file of kSize bytes, mapped; then another descriptor empties it.
std::unique_ptr<MappedRead> mapThenCutShort(const std::string& file) {
  test::writeFile(file, std::string(kSize, 'x'));
  auto mapped = realFileSystem().mapForReading(file);
  EXPECT_TRUE(mapped) << mapped.error().text();
  if (!mapped) return nullptr;
  auto cutter = realFileSystem().openWrite(file, 0666);  // emptied at the open
  EXPECT_TRUE(cutter) << cutter.error().text();
  return std::move(*mapped);
}

TEST(GuardMappedAccess, AFileCutShortUnderTheMappingIsAnErrorAndTheRunGoesOn) {
  test::TempDir tmp;
  auto cut = mapThenCutShort(tmp.join("base.bin"));
  ASSERT_NE(cut, nullptr);
  unsigned sum = 0;
  const Status failed = guardMappedAccess([&] { return touchEveryPage(*cut, sum); });
  ASSERT_FALSE(failed) << "the pages of an emptied file were read";
  EXPECT_EQ(failed.error().text(), kMappedAccessFailed);

  // The next guarded access of a good mapping reads as usual, and so does a second fault.
  const std::string good = tmp.join("good.bin");
  test::writeFile(good, std::string(kSize, '\1'));
  auto mapped = realFileSystem().mapForReading(good);
  ASSERT_TRUE(mapped) << mapped.error().text();
  sum = 0;
  EXPECT_TRUE(guardMappedAccess([&] { return touchEveryPage(**mapped, sum); }));
  EXPECT_EQ(sum, kSize / 4096 + 1);
  EXPECT_FALSE(guardMappedAccess([&] { return touchEveryPage(*cut, sum); }));
}

TEST(GuardMappedAccess, AnInnerGuardCatchesItsOwnFaultAndTheOuterOneGoesOn) {
  test::TempDir tmp;
  auto cut = mapThenCutShort(tmp.join("base.bin"));
  ASSERT_NE(cut, nullptr);
  Status inner;
  bool after = false;
  const Status outer = guardMappedAccess([&] {
    unsigned sum = 0;
    inner = guardMappedAccess([&] { return touchEveryPage(*cut, sum); });
    after = true;
    return Status::ok();
  });
  EXPECT_TRUE(outer) << outer.error().text();
  EXPECT_TRUE(after);
  ASSERT_FALSE(inner);
  EXPECT_EQ(inner.error().text(), kMappedAccessFailed);
}

TEST(GuardMappedAccess, EachThreadGetsItsOwnFaultBack) {
  test::TempDir tmp;
  auto cut = mapThenCutShort(tmp.join("base.bin"));
  ASSERT_NE(cut, nullptr);
  Status results[4];
  std::thread threads[4];
  for (int i = 0; i < 4; ++i) {
    threads[i] = std::thread([&, i] {
      unsigned sum = 0;
      results[i] = guardMappedAccess([&] { return touchEveryPage(*cut, sum); });
    });
  }
  for (auto& t : threads) t.join();
  for (const Status& s : results) {
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), kMappedAccessFailed);
  }
}

TEST(GuardMappedAccessDeathTest, AFaultOutsideEveryGuardStillEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  test::TempDir tmp;
  auto cut = mapThenCutShort(tmp.join("base.bin"));
  ASSERT_NE(cut, nullptr);
  ASSERT_TRUE(guardMappedAccess([] { return Status::ok(); }));  // the handler is in place
  unsigned sum = 0;
  EXPECT_EXIT((void)touchEveryPage(*cut, sum), ::testing::KilledBySignal(SIGBUS), "");
}

#endif

}  // namespace
}  // namespace ht::platform
