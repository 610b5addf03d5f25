/*
 * Checks the one-shot hash against known digests, then the stream against the one-shot hash.
 */
#include "base/digest.h"

#include <gtest/gtest.h>

#include <string>

namespace stelvarin::base {
namespace {

// Known answers (FIPS 180-2 examples and the empty input).
TEST(Sha256, KnownAnswers) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Sha256Hex(std::string(1000000, 'a')),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Sha256, StreamMatchesOneShotAndRestartsAfterFinal) {
  std::string data;
  for (int i = 0; i < 5000; ++i) data += std::to_string(i);
  Sha256Stream s;
  // Pieces of 37 bytes do not line up with SHA-256's 64-byte blocks, so the stream must carry
  // partial blocks between updates.
  for (size_t off = 0; off < data.size(); off += 37) s.Update(data.substr(off, 37));
  EXPECT_EQ(HexLower(s.Final()), Sha256Hex(data));
  // Reuses the same stream, which works because Final initialises the context again.
  s.Update("abc");
  EXPECT_EQ(HexLower(s.Final()), Sha256Hex("abc"));
}

}  // namespace
}  // namespace stelvarin::base
