#pragma once

// Copying of the short texts that readings are made of (names, label keys and values).

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace stelvarin::metrics {

// Copies n bytes from s to d (which do not overlap) and returns the end of the copy. Up to 32
// bytes the copy is two overlapping moves of one width, without a call into memcpy, which
// costs more than the copy at these sizes.
inline char* CopyText(char* d, const char* s, size_t n) {
  if (n >= 8) {
    if (n > 32) {
      std::memcpy(d, s, n);
    } else if (n >= 16) {
      std::memcpy(d, s, 16);
      std::memcpy(d + n - 16, s + n - 16, 16);
    } else {
      std::memcpy(d, s, 8);
      std::memcpy(d + n - 8, s + n - 8, 8);
    }
  } else if (n >= 4) {
    std::memcpy(d, s, 4);
    std::memcpy(d + n - 4, s + n - 4, 4);
  } else if (n > 0) {
    d[0] = s[0];
    d[n / 2] = s[n / 2];
    d[n - 1] = s[n - 1];
  }
  return d + n;
}

inline char* CopyText(char* d, std::string_view s) { return CopyText(d, s.data(), s.size()); }

// Replaces the content of out with text. The count handed to the operation is not used: where
// the string grows, this library hands over the new capacity rather than the size asked for.
inline void AssignText(std::string& out, std::string_view text) {
  out.resize_and_overwrite(text.size(), [text](char* d, size_t) {
    CopyText(d, text.data(), text.size());
    return text.size();
  });
}

}  // namespace stelvarin::metrics
