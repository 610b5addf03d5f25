#pragma once

// The bound on free-text label values (messages of workloads, pods and failed runs).

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

namespace stelvarin::collectors::k8s {

// Free-text labels are cut to this many bytes.
inline constexpr size_t kMaxLabelBytes = 200;

// The first n bytes of text (a cut may split a character; the report's encoding replaces it).
inline std::string cutBytes(std::string_view text, size_t n) {
  return std::string(text.substr(0, std::min(text.size(), n)));
}

}  // namespace stelvarin::collectors::k8s
