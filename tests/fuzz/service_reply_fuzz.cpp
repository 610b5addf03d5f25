// Any bytes as the body of the service's reply to a report.
#include <cstddef>
#include <cstdint>

#include "agent/reply.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)stelvarin::agent::DecodeServiceReply(stelvarin::fuzz::Text(data, size));
  return 0;
}
