// Any bytes as the body of the remote settings reply, read under its size cap as the agent reads
// it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "tests/fuzz/fuzz_support.h"
#include "transmit/reply.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace transmit = stelvarin::transmit;
  if (size > transmit::kMaxSettingsBytes) return 0;  // refused unread
  auto s = transmit::DecodeRemoteSettings(stelvarin::fuzz::Text(data, size));
  if (s && !s->Success && (s->ReportingInterval || s->AcceptsGzip || !s->PlanID.empty())) {
    std::abort();  // nothing of a refused reply may be applied
  }
  return 0;
}
