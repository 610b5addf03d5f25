// Any bytes as a snapshot directory name.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sharesnap/sharesnap.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view name(reinterpret_cast<const char*>(data), size);
  (void)stelvarin::sharesnap::ParseName(name);
  return 0;
}
