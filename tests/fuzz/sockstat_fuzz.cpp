// Any bytes as sockstat output, whole and in pieces within small bounds: the row parser, the
// classification, the bounds on what is read and kept, and the snapshot records.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"
#include "collectors/security/ports.h"

using namespace stelvarin::collectors::security;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto whole = parseSockstat(text);
  auto counts = classifySockets(whole.listed);
  if (counts.total != static_cast<int64_t>(whole.listed.size())) std::abort();
  for (const auto& s : whole.listed) (void)stelvarin::base::Dump(socketJson(s));

  // Pieces of 1 + (first byte % 13) bytes, within bounds the input can reach.
  const socketLimits limits{.maxLines = 8, .maxBytes = size / 2 + 1, .maxListed = 3};
  sockstatParser p(limits);
  const size_t step = text.empty() ? 1 : 1 + static_cast<unsigned char>(text[0]) % 13;
  for (size_t i = 0; i < text.size(); i += step) p.Feed(text.substr(i, step));
  p.Finish();
  const auto& t = p.table();
  if (t.listed.size() > limits.maxListed) std::abort();
  if (t.counts.total > static_cast<int64_t>(limits.maxLines)) std::abort();
  if (t.counts.total > whole.counts.total) std::abort();
  if (!t.cut && t.counts.total != whole.counts.total) std::abort();
  return 0;
}
