#include "base/redact.h"

namespace stelvarin::base {

namespace {

bool endsAuthority(char c) {
  return c == '/' || c == '?' || c == '#' || c == ' ' || c == '\t' || c == '\n' || c == '\r' ||
         c == '\v' || c == '\f';
}

}  // namespace

std::string RedactURL(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t done = 0;  // text before this index is in out
  for (size_t mark = text.find("://"); mark != std::string_view::npos;
       mark = text.find("://", mark + 3)) {
    const size_t start = mark + 3;
    if (start < done) continue;
    size_t end = start;
    while (end < text.size() && !endsAuthority(text[end])) ++end;
    const std::string_view authority = text.substr(start, end - start);
    const size_t at = authority.rfind('@');
    if (at == std::string_view::npos) continue;
    const size_t colon = authority.find(':');
    if (colon == std::string_view::npos || colon > at) continue;
    out.append(text.substr(done, start + colon + 1 - done));
    out.append(kRedactedPassword);
    done = start + at;  // the "@" and the host follow unchanged
  }
  out.append(text.substr(done));
  return out;
}

Error RedactError(const Error& err) {
  std::string text = RedactURL(err.Text());
  if (text == err.Text()) return err;
  return Error(std::move(text), err);
}

}  // namespace stelvarin::base
