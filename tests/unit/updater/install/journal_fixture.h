// What the tests of the install journal's records and file share: journals written out byte by
// byte, records to write, and the records read back with the reader's failure.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "journal.h"
#include "memory_fs.h"
#include "zip_writer.h"

namespace ht::updater::journal_test {

inline const std::string kJournal = "/apps/manager/update/install.journal";
inline const platform::VolumeInfo kVolume{0x1a, "0123abcd", true};
inline const std::string kToken = "0123456789abcdef";

// A journal's bytes around `records` (the volume line included, where the version has one):
// the header, then the trailer with their count and CRC-32.
inline std::string journalOf(const std::string& header, const std::string& records, int count) {
  char crc[16];
  std::snprintf(crc, sizeof crc, "%08x", test::crc32Of(records));
  return header + records + "E" + std::to_string(count) + " " + crc + "\n";
}

inline std::string withNul(const std::string& text) {
  return text + '\0';
}

// The records of the journal at kJournal, or the reader's failure.
struct ReadBack {
  std::vector<JournalRecord> records;
  std::string failure;
};

inline ReadBack readBack(platform::FileSystem& fs, JournalVolume* volume = nullptr) {
  ReadBack out;
  Status st = readJournal(
      fs, kJournal,
      [&](const JournalRecord& rec) -> Status {
        out.records.push_back(rec);
        return Status::ok();
      },
      volume);
  if (!st) out.failure = st.error().text();
  return out;
}

inline JournalRecord replaced(const std::string& path, bool readOnly, bool beside) {
  JournalRecord rec;
  rec.kind = JournalRecord::Kind::ReplaceFile;
  rec.path = path;
  rec.diskPath = path;
  rec.oldId = {0x1a, 0x2b};
  rec.oldSize = 12;
  rec.oldCrc = 0x0badf00d;
  rec.oldCrcKnown = true;
  rec.newId = {0x1a, 0x3c};
  rec.newFile = {.size = 34, .crc = 0xdeadbeef, .crcKnown = true};
  rec.readOnly = readOnly;
  rec.beside = beside;
  return rec;
}

inline JournalRecord created(const std::string& path, bool beside) {
  JournalRecord rec;
  rec.kind = JournalRecord::Kind::CreateFile;
  rec.path = path;
  rec.newId = {0x2, 0x4d};
  rec.newFile = {.size = 7};
  rec.beside = beside;
  return rec;
}

inline JournalRecord removed(const std::string& path, const std::string& diskPath, bool readOnly) {
  JournalRecord rec;
  rec.kind = JournalRecord::Kind::RemoveFile;
  rec.path = path;
  rec.diskPath = diskPath;
  rec.oldId = {0x1a, 0x5e};
  rec.oldSize = 9;
  rec.oldCrc = 0x12345678;
  rec.oldCrcKnown = true;
  rec.readOnly = readOnly;
  return rec;
}

inline JournalRecord removedFolder(const std::string& path) {
  JournalRecord rec;
  rec.kind = JournalRecord::Kind::RemoveFolder;
  rec.path = path;
  return rec;
}

inline JournalRecord createdFolder(const std::string& path) {
  JournalRecord rec;
  rec.kind = JournalRecord::Kind::CreateFolder;
  rec.path = path;
  return rec;
}

// Every field of a record, to compare two in one assertion with a readable difference.
inline std::string fieldsOf(const JournalRecord& r) {
  char ids[160];
  std::snprintf(ids, sizeof ids, "old %llx.%llx:%llx new %llx.%llx:%llx",
                static_cast<unsigned long long>(r.oldId.volume), static_cast<unsigned long long>(r.oldId.indexHigh),
                static_cast<unsigned long long>(r.oldId.index), static_cast<unsigned long long>(r.newId.volume),
                static_cast<unsigned long long>(r.newId.indexHigh), static_cast<unsigned long long>(r.newId.index));
  return std::string(1, static_cast<char>(r.kind)) + " " + r.path + " | " + r.diskPath + " | " + ids + " | sizes " +
         std::to_string(r.oldSize) + " " + std::to_string(r.newFile.size) + " | crcs " +
         (r.oldCrcKnown ? std::to_string(r.oldCrc) : "-") + " " +
         (r.newFile.crcKnown ? std::to_string(r.newFile.crc) : "-") + (r.readOnly ? " | read-only" : "") +
         (r.beside ? " | beside" : "") + (r.copied ? " | copied" : "");
}

}  // namespace ht::updater::journal_test
