#include "base/hash.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xxhash.h>

#include <cstdint>
#include <set>
#include <string_view>

namespace stelvarin::base {
namespace {

constexpr std::string_view kText = "2001:db8:0:1::1";

// The seed a new process draws, and whether its TextHash is XXH3 with that seed. The seed is
// drawn at its first use, which in this test program comes only in the children, so every
// child draws its own. 0 when the child failed.
uint64_t seedOfAChild(bool& hashes_with_it) {
  hashes_with_it = false;
  int fds[2];
  if (::pipe(fds) != 0) return 0;
  const pid_t pid = ::fork();
  if (pid < 0) return 0;
  if (pid == 0) {
    ::close(fds[0]);
    const uint64_t s = TextHashSeed();
    const uint64_t got[2] = {
        s, TextHash(kText) == XXH3_64bits_withSeed(kText.data(), kText.size(), s) &&
               TextHashSeed() == s};
    const bool ok = ::write(fds[1], got, sizeof got) == static_cast<ssize_t>(sizeof got);
    ::_exit(ok ? 0 : 1);
  }
  ::close(fds[1]);
  uint64_t got[2] = {0, 0};
  const ssize_t n = ::read(fds[0], got, sizeof got);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (n != static_cast<ssize_t>(sizeof got) || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return 0;
  }
  hashes_with_it = got[1] != 0;
  return got[0];
}

// Colliding texts can be searched for offline only when the seed is known: each process draws
// its own, never 0 (which is the hash without a seed), and hashes every text with it.
TEST(TextHash, EachProcessDrawsItsOwnSeed) {
  std::set<uint64_t> seeds;
  for (int i = 0; i < 4; ++i) {
    bool hashes_with_it = false;
    const uint64_t s = seedOfAChild(hashes_with_it);
    EXPECT_NE(s, 0u);
    EXPECT_TRUE(hashes_with_it);
    seeds.insert(s);
  }
  EXPECT_EQ(seeds.size(), 4u);
  EXPECT_NE(TextHash(kText), XXH3_64bits(kText.data(), kText.size()));
}

}  // namespace
}  // namespace stelvarin::base
