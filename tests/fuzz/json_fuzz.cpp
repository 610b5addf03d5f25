// Any bytes through the JSON reader used for every document from outside.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = stelvarin::base::ParseJson(text);
  if (doc) (void)doc->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return 0;
}
