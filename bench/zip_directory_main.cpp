// bench_zip_directory: what opening a package and going through its central directory costs,
// for directories of many records.
//
//   bench_zip_directory make <package> <records> <layout>
//       writes a package of <records> empty stored entries, each with its own local header:
//         ordered    the directory in the order of the local headers, as every tool writes it
//         reversed   the directory in the opposite order
//         one-header every directory record names the same local header, as a zip bomb does
//   bench_zip_directory read <package>
//       opens the package with the updater's ZIP reader, goes through every entry of the
//       directory (nothing is extracted) and prints one line: the records gone through, the
//       outcome, the wall time and the peak resident memory of the process (getrusage).
//
// The two steps are separate runs so that the peak memory is the reader's alone.
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/fs.h"
#include "zip_format.h"
#include "zip_reader.h"

namespace {

using ht::updater::zipfmt::put16;
using ht::updater::zipfmt::put32;
using ht::updater::zipfmt::put64;

// Names of the same length for every record, longer than a short string held in place, as
// the paths of a real package are (unique below 10^8 records).
std::string nameOf(uint64_t i) {
  char name[32];
  std::snprintf(name, sizeof name, "app/data/file-%08llu.bin", static_cast<unsigned long long>(i % 100000000));
  return name;
}

constexpr uint32_t kEmptyCrc = 0;

void localHeader(std::string& out, const std::string& name) {
  put32(out, 0x04034b50);
  put16(out, 20);
  put16(out, 0);
  put16(out, 0);  // stored
  put32(out, 0);  // time and date
  put32(out, kEmptyCrc);
  put32(out, 0);
  put32(out, 0);
  put16(out, static_cast<uint32_t>(name.size()));
  put16(out, 0);
  out += name;
}

void centralHeader(std::string& out, const std::string& name, uint64_t localOffset) {
  put32(out, 0x02014b50);
  put16(out, 0x0314);  // Unix
  put16(out, 20);
  put16(out, 0);
  put16(out, 0);
  put32(out, 0);
  put32(out, kEmptyCrc);
  put32(out, 0);
  put32(out, 0);
  put16(out, static_cast<uint32_t>(name.size()));
  put16(out, 0);
  put16(out, 0);
  put16(out, 0);
  put16(out, 0);
  put32(out, 0100644u << 16);
  put32(out, static_cast<uint32_t>(localOffset));
  out += name;
}

// Written in pieces so that making the package does not take the memory of a whole one.
class Writer {
 public:
  explicit Writer(const char* path) : file_(std::fopen(path, "wb")) {
    if (file_ == nullptr) die("can't create the package");
  }
  ~Writer() {
    flush();
    if (std::fclose(file_) != 0) die("can't write the package");
  }
  std::string& buffer() { return buf_; }
  uint64_t offset() const { return written_ + buf_.size(); }
  void maybeFlush() {
    if (buf_.size() > (1 << 20)) flush();
  }

 private:
  static void die(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::exit(2);
  }
  void flush() {
    if (std::fwrite(buf_.data(), 1, buf_.size(), file_) != buf_.size()) die("can't write the package");
    written_ += buf_.size();
    buf_.clear();
  }
  std::FILE* file_;
  std::string buf_;
  uint64_t written_ = 0;
};

int make(const char* path, uint64_t records, const std::string& layout) {
  if (layout != "ordered" && layout != "reversed" && layout != "one-header") return 2;
  Writer w(path);
  const uint64_t locals = layout == "one-header" ? 1 : records;
  // Every local header has the same length, so the offset of the i-th is known.
  const uint64_t localLen = 30 + nameOf(0).size();
  for (uint64_t i = 0; i < locals; ++i) {
    localHeader(w.buffer(), nameOf(i));
    w.maybeFlush();
  }
  const uint64_t directory = w.offset();
  for (uint64_t i = 0; i < records; ++i) {
    const uint64_t local = layout == "one-header" ? 0 : layout == "reversed" ? records - 1 - i : i;
    centralHeader(w.buffer(), nameOf(local), local * localLen);
    w.maybeFlush();
  }
  const uint64_t end64 = w.offset();
  std::string& out = w.buffer();
  // The ZIP64 end record holds the count; the 32-bit one says so with all ones.
  put32(out, 0x06064b50);
  put64(out, 44);
  put16(out, 0x032D);
  put16(out, 45);
  put32(out, 0);
  put32(out, 0);
  put64(out, records);
  put64(out, records);
  put64(out, end64 - directory);
  put64(out, directory);
  put32(out, 0x07064b50);
  put32(out, 0);
  put64(out, end64);
  put32(out, 1);
  put32(out, 0x06054b50);
  put32(out, 0);
  put32(out, 0xFFFFFFFFu);
  put32(out, 0xFFFFFFFFu);
  put32(out, 0xFFFFFFFFu);
  put16(out, 0);
  return 0;
}

// Goes through the directory in its order; the records seen, or the failure's text.
struct Walk {
  uint64_t records = 0;
  uint64_t declared = 0;  // sum of the uncompressed sizes, so the walk is not optimized away
  std::string error;
};

Walk walk(ht::updater::ZipReader& zip) {
  Walk w;
  auto entries = zip.entries();
  for (;;) {
    auto e = entries.next();
    if (!e) {
      w.error = e.error().text();
      break;
    }
    if (*e == nullptr) break;
    ++w.records;
    w.declared += (*e)->uncompressedSize;
  }
  return w;
}

int read(const char* path) {
  const auto start = std::chrono::steady_clock::now();
  auto file = ht::platform::realFileSystem().openRead(path);
  if (!file) {
    std::fprintf(stderr, "%s\n", file.error().text().c_str());
    return 2;
  }
  auto source = ht::updater::FileSource::open(**file);
  if (!source) return 2;
  Walk w;
  auto zip = ht::updater::ZipReader::open(**source);
  if (zip) {
    w = walk(*zip);
  } else {
    w.error = zip.error().text();
  }
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("records %llu  outcome %s  time %.0f ms  peak RSS %.1f MiB\n", static_cast<unsigned long long>(w.records),
              w.error.empty() ? "opened" : ("\"" + w.error + "\"").c_str(), ms, usage.ru_maxrss / 1024.0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "make") == 0) {
    if (make(argv[2], std::strtoull(argv[3], nullptr, 10), argv[4]) == 0) return 0;
  } else if (argc == 3 && std::strcmp(argv[1], "read") == 0) {
    return read(argv[2]);
  }
  std::fprintf(stderr,
               "usage: bench_zip_directory make <package> <records> ordered|reversed|one-header\n"
               "       bench_zip_directory read <package>\n");
  return 2;
}
