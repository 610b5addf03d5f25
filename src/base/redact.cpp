#include "base/redact.h"

#include <algorithm>

namespace stelvarin::base {

namespace {

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool endsURLAuthority(char c) { return c == '/' || c == '?' || c == '#' || isBlank(c); }

bool isSlashChar(char c) { return c == '/' || c == '\\'; }

}  // namespace

std::string RedactURL(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t done = 0;  // text before this index is in out
  // The white space that ends the current token and the last "@" before it, found once per
  // token, so that many URL starts in one long token cost one pass over it, not one each.
  size_t token_end = 0;
  size_t token_last_at = std::string_view::npos;
  size_t i = 0;
  while (i < text.size()) {
    const size_t mark = text.find(':', i);
    if (mark == std::string_view::npos) break;
    // A URL reads scheme ":" and one or more slashes; a URL parser takes one to three slashes
    // (and a backslash after the first), so every run of them starts the authority.
    size_t start = mark + 1;
    while (start < text.size() && isSlashChar(text[start])) ++start;
    if (start == mark + 1) {
      i = mark + 1;
      continue;
    }
    size_t end = start;
    while (end < text.size() && !endsURLAuthority(text[end])) ++end;
    const std::string_view authority = text.substr(start, end - start);
    const size_t colon = authority.find(':');
    size_t at = authority.rfind('@');
    if (at == std::string_view::npos && colon != std::string_view::npos && end < text.size() &&
        !isBlank(text[end])) {
      // "user:pa/ss@host": a password holding an unencoded "/", "?" or "#" ends the authority
      // early, and a parser reads "user" as the host and the rest as a path. The "@" later in
      // the same token still marks it as user info, so everything up to that "@" is hidden: a
      // port and path with an "@" in them are hidden too, which costs only readability.
      if (end >= token_end) {
        token_end = end;
        while (token_end < text.size() && !isBlank(text[token_end])) ++token_end;
        token_last_at = text.substr(end, token_end - end).rfind('@');
        if (token_last_at != std::string_view::npos) token_last_at += end;
      }
      if (token_last_at != std::string_view::npos && token_last_at > end) {
        at = token_last_at - start;
      }
    }
    if (at == std::string_view::npos || colon == std::string_view::npos || colon > at) {
      i = end;
      continue;
    }
    out.append(text.substr(done, start + colon + 1 - done));
    out.append(kRedactedPassword);
    done = start + at;  // the "@" and the host follow unchanged
    // The scan goes on after the authority (or after the "@" that ended a password holding a
    // delimiter): a ":" in the host is no new URL, and taking it for one would hide a part of
    // the host in this pass that the next pass over the result reads as part of the password.
    i = std::max(done, end);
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
