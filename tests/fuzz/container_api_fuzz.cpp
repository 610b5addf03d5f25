// Any bytes as an answer of the container engine API: the container list, a statistics answer
// and the version answer.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "collectors/container/client.h"
#include "collectors/container/container.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace c = stelvarin::collectors::container;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto list = c::parseAPIContainers(text)) (void)c::buildImageInventory(*list);
  if (auto stats = c::parseAPIStats(text)) (void)c::convertAPIStats("id", *stats);
  (void)c::detectRuntimeFromVersion(text);
  (void)c::parseStatus(text);
  return 0;
}
