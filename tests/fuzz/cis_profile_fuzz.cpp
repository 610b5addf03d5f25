// Any bytes as the "data" object of a settings reply, through the benchmark profile decoder.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json.h"
#include "transmit/reply.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = stelvarin::base::ParseJson(text);
  if (!doc) return 0;
  auto profile = stelvarin::transmit::DecodeCISProfile(*doc);
  if (profile && *profile) {
    // Every decoded field is reachable.
    size_t n = (*profile)->Benchmark.size() + (*profile)->Levels.size() +
               (*profile)->EnabledChecks.size() + (*profile)->Overrides.size() +
               (*profile)->Waivers.size();
    (void)n;
  }
  return 0;
}
