// A package's entries as the updater's own ZIP reader reads them, for tests that look at what a
// tool wrote. Header only: the including binary links ht_zip.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "byte_source.h"
#include "zip_reader.h"

namespace ht::test {

struct ReadEntry {
  std::string name;
  std::string content;
  uint16_t method = 0;
  uint32_t externalAttrs = 0;
};

// Every entry of the archive `bytes`, in directory order, its content read to its end.
inline std::vector<ReadEntry> readEntries(const std::string& bytes) {
  std::vector<ReadEntry> out;
  updater::MemorySource source(bytes);
  auto zip = updater::ZipReader::open(source);
  EXPECT_TRUE(zip.isOk()) << (zip ? "" : zip.error().text());
  if (!zip) return out;
  auto cursor = zip->entries();
  for (;;) {
    auto entry = cursor.next();
    EXPECT_TRUE(entry.isOk());
    if (!entry || *entry == nullptr) break;
    ReadEntry read{(*entry)->name, "", (*entry)->method, (*entry)->externalAttrs};
    auto reader = zip->openEntry(**entry, false);
    EXPECT_TRUE(reader.isOk());
    if (!reader) break;
    char buf[4096];
    for (;;) {
      auto n = (*reader)->read(buf, sizeof buf);
      EXPECT_TRUE(n.isOk());
      if (!n || *n == 0) break;
      read.content.append(buf, *n);
    }
    out.push_back(std::move(read));
  }
  return out;
}

}  // namespace ht::test
