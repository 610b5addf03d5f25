// Any bytes as the edge tracker's state file: decoding, and encoding what was decoded.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "collectors/k8s/edge/edge.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace stelvarin::collectors::k8s;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto st = decodeEdgeState(text);
  if (st) {
    // What was read writes back, and that reads back to the same text.
    std::string once = encodeEdgeState(*st);
    auto again = decodeEdgeState(once);
    if (!again || encodeEdgeState(*again) != once) __builtin_trap();
  }
  return 0;
}
