/*
 * Folds a transfer's header lines into the caller's status, header list and done flag. Nothing is
 * remembered here between calls, so the same three variables must come back with each line, in
 * arrival order.
 */
#include "http/header_line.h"

#include "base/strings.h"
#include "http/internal.h"

namespace stelvarin::http::internal {

namespace {

size_t keptBytes(const HeaderList& headers) {
  size_t n = 0;
  for (const auto& [name, value] : headers) n += name.size() + value.size();
  return n;
}

}  // namespace

bool takeHeaderLine(const Request& req, std::string_view line, int& status, HeaderList& headers,
                    bool& done) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new header block: an interim 1xx answer or a redirect came before.
    headers.clear();
    done = false;
    status = 0;
    const size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      // Reads at most three digits: "HTTP/1.1 200 OK" goes 2, 20, 200. Without digits status stays
      // 0, and the block never counts as final.
      for (size_t i = sp + 1; i < line.size() && i < sp + 4; ++i) {
        if (line[i] < '0' || line[i] > '9') break;
        status = status * 10 + (line[i] - '0');
      }
    }
    return false;
  }
  if (line.empty()) {
    // Once done is set, a further empty line in the same block reports nothing.
    if (status >= 200 && !done && !followedRedirect(req, status, headers)) {
      done = true;
      return true;
    }
    return false;
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos || headers.size() >= kMaxHeaderLines) return false;
  const std::string_view name = line.substr(0, colon);
  const std::string_view value = base::TrimSpace(line.substr(colon + 1));
  // Only this line is dropped; a shorter one after it may still fit.
  if (keptBytes(headers) + name.size() + value.size() > kMaxHeaderBytes) return false;
  headers.emplace_back(std::string(name), std::string(value));
  return false;
}

}  // namespace stelvarin::http::internal
