// The copy that hashes what it copies: the copy is the source's bytes, the hash is over exactly
// the bytes asked for, and a failure anywhere ends it with that failure, with or without the
// reads on a thread of their own.
#include "hashing_copy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "memory_fs.h"

namespace ht::updater {
namespace {

using test::MemoryFs;

// Cases below sit one byte either side of this size, and at several times it plus a few bytes, so
// a piece left short at the end is covered too.
constexpr size_t kMiB = 1 << 20;

// Xorshift generator with a fixed seed, so each run gets the same bytes. The state starts nonzero
// and these shifts never turn it to zero, so the output doesn't settle into a constant. Varied
// bytes matter here: a block copied twice or out of order would go unnoticed in a constant fill.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 2463534242u;
  for (char& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

// The reference digest: one update over the whole string, against which the digest made during the
// copy is compared.
platform::Sha256Digest sha256(const std::string& bytes) {
  auto hash = platform::newSha256();
  EXPECT_TRUE(hash.isOk());
  (*hash)->update(bytes.data(), bytes.size());
  auto digest = (*hash)->finish();
  EXPECT_TRUE(digest.isOk());
  return *digest;
}

TEST(HashingCopy, CopiesEveryByteAndHashesThoseAskedFor) {
  struct Case {
    size_t size;
    size_t hashed;
  };
  // In several cases the hash stops 64 bytes before the end (100 and 36, 9 MiB + 7 and 9 MiB -
  // 57). With 5 MiB + 3 and 17, nearly all the bytes are copied without being hashed.
  const std::vector<Case> cases = {{0, 0},       {1, 1},           {100, 36},          {kMiB - 1, kMiB - 65},
                                   {kMiB, kMiB}, {kMiB + 1, kMiB}, {5 * kMiB + 3, 17}, {9 * kMiB + 7, 9 * kMiB - 57}};
  for (bool readAhead : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << "size " << c.size << ", hashed " << c.hashed << ", read ahead "
                                        << readAhead);
      MemoryFs fs;
      const std::string bytes = pattern(c.size);
      // The file is longer than the size passed on, so a copy that ran to the end of the file
      // instead of stopping at c.size would fail the content comparison.
      fs.putFile("/p.zip", bytes + "bytes past the size given");
      auto source = fs.openRead("/p.zip");
      auto copy = fs.openWrite("/copy", 0666);
      ASSERT_TRUE(source.isOk() && copy.isOk());
      auto digest = copyHashing(**source, c.size, c.hashed, **copy, readAhead);
      ASSERT_TRUE(digest.isOk()) << digest.error().text();
      EXPECT_EQ(*digest, sha256(bytes.substr(0, c.hashed)));
      // Compared inside EXPECT_TRUE, so a mismatch prints this short message and not megabytes of
      // binary.
      EXPECT_TRUE(fs.content("/copy") == bytes) << "the copy differs from the source";
    }
  }
}

// A file whose nth read or write fails; safe to use from two threads, as the copy with its reads
// ahead does.
class FailingFile final : public platform::File {
 public:
  FailingFile(std::unique_ptr<platform::File> inner, std::string path, bool reads, int nth)
      : inner_(std::move(inner)), path_(std::move(path)), reads_(reads), nth_(nth) {}
  Result<size_t> read(char* buf, size_t n) override {
    // Only the chosen kind of call is counted, from 1. The count goes up before the comparison, so
    // nth 0 never fails. Just the nth call fails; later ones reach the inner file again.
    if (reads_ && ++calls_ == nth_) return Error("read " + path_ + ": injected failure");
    return inner_->read(buf, n);
  }
  Result<size_t> readAt(char* buf, size_t n, uint64_t offset) override { return inner_->readAt(buf, n, offset); }
  Status write(const char* buf, size_t n) override {
    if (!reads_ && ++calls_ == nth_) return Error("write " + path_ + ": injected failure");
    return inner_->write(buf, n);
  }
  Status copyTo(platform::File& destination) override { return inner_->copyTo(destination); }
  Result<uint64_t> size() override { return inner_->size(); }
  void close() override { inner_->close(); }

 private:
  std::unique_ptr<platform::File> inner_;
  std::string path_;
  bool reads_;
  int nth_;
  std::atomic<int> calls_{0};
};

TEST(HashingCopy, AFailureAnywhereEndsTheCopyWithIt) {
  struct Case {
    const char* name;
    bool reads;
    int nth;
    std::string expected;
  };
  // The seventh write is the last if the copy writes 1 MiB at a time: six full pieces, then the 11
  // bytes left over.
  const std::vector<Case> cases = {
      {"first read", true, 1, "read /p.zip: injected failure"},
      {"a later read", true, 4, "read /p.zip: injected failure"},
      {"first write", false, 1, "write /copy: injected failure"},
      {"the last write", false, 7, "write /copy: injected failure"},
  };
  for (bool readAhead : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.name << ", read ahead " << readAhead);
      MemoryFs fs;
      fs.putFile("/p.zip", pattern(6 * kMiB + 11));
      auto source = fs.openRead("/p.zip");
      auto copy = fs.openWrite("/copy", 0666);
      ASSERT_TRUE(source.isOk() && copy.isOk());
      // Both files are wrapped in each case, and the one that is to work gets nth 0.
      FailingFile failingSource(std::move(*source), "/p.zip", true, c.reads ? c.nth : 0);
      FailingFile failingCopy(std::move(*copy), "/copy", false, c.reads ? 0 : c.nth);
      auto digest = copyHashing(failingSource, 6 * kMiB + 11, 6 * kMiB, failingCopy, readAhead);
      ASSERT_FALSE(digest.isOk());
      EXPECT_EQ(digest.error().text(), c.expected);
    }
  }
}

TEST(HashingCopy, ASourceShorterThanItsSizeWasCutWhileRead) {
  for (bool readAhead : {false, true}) {
    SCOPED_TRACE(readAhead);
    MemoryFs fs;
    fs.putFile("/p.zip", pattern(3 * kMiB));
    auto source = fs.openRead("/p.zip");
    auto copy = fs.openWrite("/copy", 0666);
    ASSERT_TRUE(source.isOk() && copy.isOk());
    // One byte more is asked for than the file holds, while all 3 MiB to be hashed are there: the
    // missing byte alone must end the copy.
    auto digest = copyHashing(**source, 3 * kMiB + 1, 3 * kMiB, **copy, readAhead);
    ASSERT_FALSE(digest.isOk());
    EXPECT_EQ(digest.error().text(), "the signature does not match the package");
  }
}

}  // namespace
}  // namespace ht::updater
