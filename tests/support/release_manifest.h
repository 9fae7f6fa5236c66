// A manifest as the updater holds it after the extraction (ReleaseManifest: its files in a text on
// disk), made from and turned back into the whole Manifest the tests spell out. Header only: the
// including binary links updater_manifest.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "manifest.h"
#include "platform/fs.h"
#include "release_files.h"

namespace ht::test {

// `manifest`'s text written to `path` of `fs` and read back as the updater reads a manifest.
inline updater::ReleaseManifest releaseManifestOf(platform::FileSystem& fs, const std::string& path,
                                                  const updater::Manifest& manifest) {
  updater::ReleaseManifest out;
  const std::string text = updater::manifestText(manifest);
  auto file = fs.openWrite(path, 0666);
  EXPECT_TRUE(file.isOk());
  if (!file || !(*file)->write(text.data(), text.size())) return out;
  (*file)->close();
  auto readBack = fs.openRead(path);
  EXPECT_TRUE(readBack.isOk());
  if (!readBack) return out;
  auto files = updater::ReleaseFiles::read(std::move(*readBack), &out.removals);
  EXPECT_TRUE(files.isOk()) << (files ? "" : files.error().text());
  if (!files) return out;
  out.release = (*files)->release();
  out.files = std::move(*files);
  return out;
}

// Every file and removal of `manifest`, read back.
inline updater::Manifest manifestOf(const updater::ReleaseManifest& manifest) {
  updater::Manifest out;
  out.release = manifest.release;
  out.base = manifest.base;
  out.patches = manifest.patches;
  out.removals = manifest.removals;
  for (size_t i = 0; manifest.files && i < manifest.files->count(); ++i) {
    auto file = manifest.files->file(i);
    EXPECT_TRUE(file.isOk());
    if (file) out.files.push_back(*file);
  }
  return out;
}

}  // namespace ht::test
