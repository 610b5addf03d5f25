// Any bytes as the body of the service's reply to a report.
#include <cstddef>
#include <cstdint>

#include "tests/fuzz/fuzz_support.h"
#include "transmit/reply.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)stelvarin::transmit::DecodeServiceReply(stelvarin::fuzz::Text(data, size));
  return 0;
}
