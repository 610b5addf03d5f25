// Any bytes as the output of the firewall's tools: the gateway status object, pfctl -si and -sm,
// ifconfig -a and sysctl, and each line as a gateway figure.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "collectors/opnsense/live.h"
#include "tests/fuzz/fuzz_support.h"

using namespace stelvarin::collectors::opnsense;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = stelvarin::fuzz::Text(data, size);
  if (auto gateways = parseGateways(text)) {
    for (size_t i = 1; i < gateways->size(); ++i) {
      if ((*gateways)[i].name < (*gateways)[i - 1].name) std::abort();
    }
  }
  if (auto info = parsePFInfo(text); info && !info->states.contains("current entries")) {
    std::abort();
  }
  (void)parsePFStateLimit(text);
  for (const auto& [state, n] : countCARP(text)) {
    if (state != "master" && state != "backup" && state != "init") std::abort();
    if (n <= 0) std::abort();
  }
  (void)decimalNumber(text);
  for (std::string_view line : stelvarin::fuzz::SplitAt(text, "\n")) (void)number(line);
  return 0;
}
