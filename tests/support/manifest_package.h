// Manifests for tests: a file as a manifest lists it, and the manifest that lists every file of a
// package. Header only: the including binary links updater_manifest (and the platform's crypto).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "manifest.h"
#include "platform/crypto.h"
#include "zip_writer.h"

namespace ht::test {

inline updater::Sha256 sha256Of(const std::string& content) {
  auto hash = platform::newSha256();
  EXPECT_TRUE(hash.isOk());
  if (!hash) return {};
  (*hash)->update(content.data(), content.size());
  auto digest = (*hash)->finish();
  EXPECT_TRUE(digest.isOk());
  return digest ? *digest : updater::Sha256{};
}

inline updater::ManifestFile listedFile(const std::string& path, const std::string& content) {
  return {path, content.size(), sha256Of(content)};
}

// The manifest of `release` that lists each file entry of `entries` (folders, ending in '/', left out).
inline updater::Manifest manifestListing(uint64_t release, const std::vector<EntryToWrite>& entries) {
  updater::Manifest manifest;
  manifest.release = release;
  for (const EntryToWrite& entry : entries) {
    if (!entry.name.empty() && entry.name.back() != '/')
      manifest.files.push_back(listedFile(entry.name, entry.content));
  }
  return manifest;
}

// `entries` with the manifest entry holding `manifestText` after them.
inline std::vector<EntryToWrite> withManifest(std::vector<EntryToWrite> entries, const std::string& manifestText) {
  entries.push_back({.name = std::string(updater::kManifestEntry), .content = manifestText});
  return entries;
}

}  // namespace ht::test
