// Any bytes as the CA file of the HTTP client. The certificates read from it are written again
// as PEM; that text reads back to itself and the same count, and nothing is written when no
// certificate was read. Building a client from the bytes as CA data fails exactly then.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "http/client.h"
#include "http/internal.h"
#include "tests/fuzz/fuzz_support.h"

namespace http = stelvarin::http;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(stelvarin::fuzz::Text(data, size));
  auto [pem, count] = http::internal::certificatesFromPEM(text);
  if (count < 0 || (count == 0) != pem.empty()) std::abort();
  if (count > 0) {
    auto [again, again_count] = http::internal::certificatesFromPEM(pem);
    if (again != pem || again_count != count) std::abort();
  }
  http::TLSOptions opts;
  opts.CAPEM = text;
  auto client = http::BuildClientWithTLS(opts);
  if (client.has_value() != (count > 0)) std::abort();
  if (!client && client.error().Text() != "CA data contains no usable certificates") std::abort();
  return 0;
}
