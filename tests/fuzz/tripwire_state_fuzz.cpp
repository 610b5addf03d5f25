// Any bytes as the tripwire's state file: decoding, and encoding what was decoded.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "collectors/tripwire/state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace stelvarin::collectors::tripwire;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto st = decodeState(text);
  if (st) {
    // What was read writes back and reads back the same.
    auto again = decodeState(encodeState(*st));
    if (!again || !(*again == *st)) __builtin_trap();
  }
  return 0;
}
