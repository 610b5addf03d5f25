// Any bytes as the body of a watch answer: the first byte sets the size of the pieces the body
// arrives in (1 to 64 bytes), the rest is the body. Every event read is decoded as a pod and as
// the resource-version probe, as the watch cache does.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "collectors/k8s/api/decode.h"
#include "collectors/k8s/api/objects.h"

namespace k8s = stelvarin::collectors::k8s;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t piece = 1 + data[0] % 64;
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  size_t pos = 0;
  // A small bound, so that the bound itself is reached.
  k8s::decode::ValueReader reader(
      [&](char* buf, size_t n) -> stelvarin::base::Result<size_t> {
        size_t take = std::min({piece, n, body.size() - pos});
        std::memcpy(buf, body.data() + pos, take);
        pos += take;
        return take;
      },
      4096);
  for (int i = 0; i < 10000; ++i) {
    k8s::WatchEvent ev;
    if (!reader.Next(ev)) break;
    k8s::Pod pod;
    if (k8s::decode::Decode(ev.Object, pod)) (void)pod.key();
    k8s::ResourceVersionProbe probe;
    (void)k8s::decode::Decode(ev.Object, probe);
  }
  return 0;
}
