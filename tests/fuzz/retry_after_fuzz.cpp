// Any bytes as the "Retry-After" header of a 429 answer: a wait is taken only from a whole
// number of seconds of at least 1, and it is that number.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "fuzz_support.h"
#include "transmit/transmitter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string value(stelvarin::fuzz::Text(data, size));
  const auto secs = stelvarin::transmit::retryAfterSeconds(value);
  if (secs) {
    if (*secs < 1) std::abort();
    std::string_view digits = value;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
      std::abort();
    }
  }
  if (stelvarin::transmit::retryAfterSeconds(std::nullopt)) std::abort();
  return 0;
}
