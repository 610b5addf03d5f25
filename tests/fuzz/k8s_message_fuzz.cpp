// Any bytes as a container's termination or waiting message: the kept text is valid UTF-8 of at
// most 256 characters and the cut mark, and is the beginning of the text once its invalid bytes
// are dropped.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/strings.h"
#include "collectors/k8s/health.h"
#include "fuzz_support.h"

namespace k8s = stelvarin::collectors::k8s;
namespace base = stelvarin::base;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = stelvarin::fuzz::Text(data, size);
  const std::string kept = k8s::truncateMessage(text);
  if (base::ToValidUTF8(kept) != kept || base::RuneCount(kept) > 257) std::abort();
  std::string valid;  // the text without its invalid bytes
  for (size_t i = 0; i < text.size();) {
    char32_t cp;
    const size_t n = base::DecodeRune(text, i, cp);
    if (!(n == 1 && cp == 0xFFFD)) valid.append(text.substr(i, n));
    i += n;
  }
  std::string_view body = kept;
  if (body != valid) {
    if (!body.ends_with("\xE2\x80\xA6")) std::abort();
    body.remove_suffix(3);
    if (!std::string_view(valid).starts_with(body)) std::abort();
  }
  return 0;
}
