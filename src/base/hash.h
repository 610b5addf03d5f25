#pragma once

#include <cstdint>
#include <string_view>

namespace stelvarin::base {

// The seed of every hash of texts that someone outside may choose (label values, client
// addresses, paths, user agents): drawn once per process from the system's random source and
// never 0, so that nobody can work out offline which texts collide.
uint64_t TextHashSeed();

// The seeded 64-bit hash of a text (XXH3), for hash tables of such texts.
uint64_t TextHash(std::string_view s);

}  // namespace stelvarin::base
