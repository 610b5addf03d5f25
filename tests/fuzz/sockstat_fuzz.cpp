// Any bytes as sockstat output: the row parser, the classification and the snapshot records.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json.h"
#include "collectors/security/ports.h"

using namespace stelvarin::collectors::security;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto sockets = parseSockstat(text);
  auto counts = classifySockets(sockets);
  (void)counts;
  for (const auto& s : sockets) (void)stelvarin::base::Dump(socketJson(s));
  return 0;
}
