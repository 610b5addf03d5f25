// Any bytes as the service's reply to the process-list request.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "collectors/process/process.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto list = stelvarin::collectors::process::parseProcessList(text);
  if (list) {
    for (const auto& p : *list) (void)stelvarin::collectors::process::metricSuffix(p.ProcessName);
  }
  return 0;
}
