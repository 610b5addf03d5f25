// Any file name and head bytes judged by the tripwire: the input up to its first newline is the
// name, the rest (at most one head's worth) the head. The entropy must stay within 0 to 8 bits.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "collectors/tripwire/detect.h"
#include "collectors/tripwire/walk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace stelvarin::collectors::tripwire;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t nl = in.find('\n');
  const std::string_view name = in.substr(0, nl);
  std::string_view head = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  if (head.size() > kHeadBytes) head = head.substr(0, kHeadBytes);
  (void)suspicious(name, head);
  const double h = entropy(head);
  if (!(h >= 0 && h <= 8 + 1e-9)) __builtin_trap();
  return 0;
}
