#pragma once

// Judging one changed file for signs of ransomware: a telltale extension added to the former
// one, a ransom note's name, content that does not start as its extension says, or a text file
// whose first bytes look random.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace stelvarin::collectors::tripwire {

// The expected start of a file type: any one of prefixes standing at offset at, or, when within
// is above 0, anywhere in the first within bytes.
struct magic {
  std::vector<std::string_view> prefixes;
  size_t at = 0;
  size_t within = 0;

  bool matches(std::string_view head) const;
};

// Directory names never descended (compared exactly as named), except the watched folder.
bool isSkippedDir(std::string_view name);

// Names that are never judged: resource forks, office lock files and the desktop's own files.
// lower is the lower-cased name.
bool notJudged(std::string_view lower);

// Shannon entropy in bits per byte, 0 for no bytes.
double entropy(std::string_view bytes);

// Content is judged by its magic bytes from this many bytes of head on, and by its entropy from
// kEntropyMinBytes on; text files above kEntropyLimit bits per byte look encrypted.
inline constexpr size_t kMagicMinBytes = 16;
inline constexpr size_t kEntropyMinBytes = 512;
inline constexpr double kEntropyLimit = 7.2;

// The reason name (a file's last path element) with head (its first bytes) looks like the work
// of ransomware; empty when it does not.
std::string suspicious(std::string_view name, std::string_view head);

}  // namespace stelvarin::collectors::tripwire
