// Any bytes as one line of a spool events file. A valid event must encode to exactly the size
// the reader budgets for it and read back as the same event, as the batch writer relies on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "spool/event.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace spool = stelvarin::spool;
  auto ev = spool::ParseEvent(stelvarin::fuzz::Text(data, size));
  if (!ev) return 0;
  std::string line = spool::EncodeEvent(*ev);
  if (spool::EncodedSize(*ev) != line.size()) std::abort();
  auto again = spool::ParseEvent(line);
  if (!again || spool::EncodeEvent(*again) != line) std::abort();
  return 0;
}
