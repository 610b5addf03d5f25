#pragma once

// Release-signing material shared by the test files of this folder: made once per test program.
#include <gtest/gtest.h>

#include "tests/support/release_signing.h"
#include "tests/support/temp_dir.h"

namespace stelvarin::selfupdate::testmaterial {

inline const testing::ReleaseSigning& material() {
  static testing::TempDir* dir = new testing::TempDir();
  static const testing::ReleaseSigning* keys = [] {
    auto made = testing::MakeReleaseSigning(dir->path());
    if (!made) {
      ADD_FAILURE() << made.error().Text();
      return new testing::ReleaseSigning();
    }
    return new testing::ReleaseSigning(std::move(*made));
  }();
  return *keys;
}

inline std::string sign(const testing::SigningKey& key, const std::string& data,
                        const std::string& md = "sha256") {
  auto sig = testing::SignRelease(key, data, md);
  if (!sig) {
    ADD_FAILURE() << sig.error().Text();
    return {};
  }
  return *sig;
}

}  // namespace stelvarin::selfupdate::testmaterial
