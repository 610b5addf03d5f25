// Any bytes as lines of the intrusion-detection event log, counted by the tally.
#include <cstdint>
#include <string_view>

#include "collectors/opnsense/logs.h"
#include "tests/fuzz/fuzz_support.h"

using namespace stelvarin::collectors::opnsense;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = stelvarin::fuzz::Text(data, size);
  idsTally tally;
  for (std::string_view line : stelvarin::fuzz::SplitAt(text, "\n")) tally.add(line);
  // The whole input as one line too.
  (void)parseEveEvent(text);
  for (const auto& r : topN(tally.signatures, 5)) {
    auto it = tally.signatureNames.find(r.Key);
    if (it != tally.signatureNames.end()) (void)truncate(it->second, 120);
  }
  return 0;
}
