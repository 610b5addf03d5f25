// Any bytes as the output of `podman ps --all --format json` or `podman stats --format json`,
// and as the size and CPU time texts inside them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "collectors/container/client.h"
#include "collectors/container/container.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace c = stelvarin::collectors::container;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto list = c::parsePodmanPS(text)) {
    for (const auto& ct : *list) (void)c::stateCode(ct.Status);
  }
  (void)c::parsePodmanStats("id", text);
  (void)c::parsePair(text);
  (void)c::parseCPUTime(text);
  return 0;
}
