// Any bytes as the firewall's product version file and as the firmware status that its update
// check leaves. Firmware status that is read names its connection and repository.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "collectors/opnsense/status.h"
#include "tests/fuzz/fuzz_support.h"

using namespace stelvarin::collectors::opnsense;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = stelvarin::fuzz::Text(data, size);
  (void)parseVersionFile(text);
  if (auto f = parseFirmware(text); f && (f->connection.empty() || f->repository.empty())) {
    std::abort();
  }
  return 0;
}
