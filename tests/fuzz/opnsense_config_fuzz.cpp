// The firewall configuration reader over arbitrary documents, fed in uneven chunks so that
// tokens split across reads are exercised too.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "collectors/opnsense/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace stelvarin::collectors::opnsense;
  std::string_view doc(reinterpret_cast<const char*>(data), size);
  configInfo whole;
  (void)parseConfig(doc, whole);

  std::string_view rest = doc;
  size_t step = 1 + (size % 97);
  configInfo chunked;
  (void)parseConfig(
      [&](char* buf, size_t cap) -> stelvarin::base::Result<size_t> {
        size_t n = std::min({cap, step, rest.size()});
        if (n > 0) std::memcpy(buf, rest.data(), n);
        rest.remove_prefix(n);
        return n;
      },
      chunked);
  return 0;
}
