#include "base/hash.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

// The hash's short-input paths are inlined rather than called through the library.
#define XXH_INLINE_ALL
#include <xxhash.h>

namespace stelvarin::base {

uint64_t TextHashSeed() {
  static const uint64_t seed = [] {
    uint64_t s = 0;
    // A seed of 0 would be the hash without a seed.
    while (s == 0) {
      const ssize_t got = ::getrandom(&s, sizeof s, 0);
      if (got != static_cast<ssize_t>(sizeof s) && !(got < 0 && errno == EINTR)) std::abort();
    }
    return s;
  }();
  return seed;
}

uint64_t TextHash(std::string_view s) {
  return XXH3_64bits_withSeed(s.data(), s.size(), TextHashSeed());
}

}  // namespace stelvarin::base
