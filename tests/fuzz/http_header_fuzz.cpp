// Any bytes as the header lines of a transfer, one per line feed, as libcurl hands them over: the
// first byte's bits choose whether the request follows redirects and carries an Authorization
// header (which stops it following them). Status lines start blocks, header lines are kept
// within their bounds, and the final answer's headers end once per block, never for a redirect
// that is followed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/strings.h"
#include "fuzz_support.h"
#include "http/header_line.h"

namespace http = stelvarin::http;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  http::Request req;
  req.FollowRedirects = (data[0] & 1) != 0;
  if ((data[0] & 2) != 0) req.Headers.emplace_back("Authorization", "Bearer x");
  int status = 0;
  http::HeaderList headers;
  bool done = false;
  size_t ends = 0, blank_lines = 0;
  for (std::string_view line :
       stelvarin::fuzz::SplitAt(stelvarin::fuzz::Text(data + 1, size - 1), "\n")) {
    std::string with_end(line);
    with_end += '\n';
    const bool was_done = done;
    const bool ended = http::internal::takeHeaderLine(req, with_end, status, headers, done);
    size_t kept = 0;
    for (const auto& [name, value] : headers) kept += name.size() + value.size();
    if (headers.size() > http::internal::kMaxHeaderLines ||
        kept > http::internal::kMaxHeaderBytes || status < 0 || status > 999) {
      std::abort();
    }
    if (ended) {
      ++ends;
      // Once per block, at its empty line, for a final answer.
      if (was_done || !done || status < 200) std::abort();
      if (req.FollowRedirects && req.Headers.empty() && status >= 300 && status <= 399) {
        for (const auto& [name, value] : headers) {
          if (!value.empty() && stelvarin::base::EqualFold(name, "Location")) std::abort();
        }
      }
    }
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) ++blank_lines;
  }
  if (ends > blank_lines) std::abort();
  return 0;
}
