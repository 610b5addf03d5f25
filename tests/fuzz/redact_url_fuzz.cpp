// Any bytes as a URL or a text holding URLs through the one redaction of logged and stored
// texts. Redacting twice changes nothing more, and the input's size bounds the output's. When
// the whole input is an HTTP(S) URL that libcurl, the agent's HTTP client, reads with a
// password, libcurl reads the redacted URL with the same user and host and "xxxxx" for the
// password: what the client would send as a password is never what is shown.
#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "base/redact.h"
#include "base/strings.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

struct Parsed {
  std::string scheme, user, password, host;
};

std::optional<std::string> part(CURLU* u, CURLUPart which) {
  char* v = nullptr;
  if (curl_url_get(u, which, &v, 0) != CURLUE_OK || v == nullptr) return std::nullopt;
  std::string out(v);
  curl_free(v);
  return out;
}

std::optional<Parsed> parse(const std::string& url) {
  CURLU* u = curl_url();
  if (u == nullptr) std::abort();
  std::optional<Parsed> out;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    Parsed p;
    p.scheme = part(u, CURLUPART_SCHEME).value_or("");
    p.user = part(u, CURLUPART_USER).value_or("");
    p.password = part(u, CURLUPART_PASSWORD).value_or("");
    p.host = part(u, CURLUPART_HOST).value_or("");
    out = std::move(p);
  }
  curl_url_cleanup(u);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace base = stelvarin::base;
  if (size > 4096) return 0;
  const std::string text(stelvarin::fuzz::Text(data, size));
  const std::string once = base::RedactURL(text);
  if (base::RedactURL(once) != once) std::abort();
  // Each hidden password gives way to five characters and starts after a ":" of the input.
  if (once.size() > text.size() + (text.size() + 1) / 2 * base::kRedactedPassword.size()) {
    std::abort();
  }
  if (text.find('\0') != std::string::npos) return 0;
  auto in = parse(text);
  if (!in || in->password.empty()) return 0;
  if (!base::EqualFold(in->scheme, "http") && !base::EqualFold(in->scheme, "https")) return 0;
  auto out = parse(once);
  if (!out || out->password != base::kRedactedPassword || out->user != in->user ||
      out->host != in->host) {
    std::abort();
  }
  return 0;
}
