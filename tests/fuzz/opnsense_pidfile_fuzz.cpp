// Any bytes as the intrusion-detection engine's pid file. A pid that is read addresses one
// process (never 0, a negative group or a wrapped value) and reads the same from its own text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "collectors/opnsense/logs.h"
#include "tests/fuzz/fuzz_support.h"

using namespace stelvarin::collectors::opnsense;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = stelvarin::fuzz::Text(data, size);
  auto pid = parsePidFile(text);
  if (!pid) return 0;
  if (*pid <= 0 || parsePidFile(std::to_string(*pid)) != pid) std::abort();
  if (text.size() > kPidFileMax) std::abort();
  return 0;
}
