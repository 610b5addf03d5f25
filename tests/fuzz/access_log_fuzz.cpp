// Any bytes as ingress access-log text: the whole input as one line, then each of its lines, is
// parsed, tested as a controller message and classified. A usable record must hold what the
// parser promises, or the target traps.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/strings.h"
#include "collectors/k8s/edge/access_log.h"
#include "collectors/k8s/edge/classify.h"

using namespace stelvarin::collectors::k8s;

namespace {

// Each input passes through check() whole and then line by line, always with the same record, so
// fields left from an earlier line would show up after a failed parse. For accepted records,
// cleanText wants valid UTF-8 without control bytes or DEL; an empty string passes.
bool cleanText(std::string_view s) {
  if (!stelvarin::base::ValidUTF8(s)) return false;
  // Where char is signed, bytes from 0x80 up would be negative and fail the test below 0x20, so
  // they are read unsigned.
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

void check(std::string_view line, accessRecord& rec) {
  static const std::vector<std::string> hosts = {"shop.example.com", "*.example.org", "api"};
  (void)IsControllerMessage(line);
  if (!ParseAccessLine(line, rec)) {
    if (!rec.Client.empty() || !rec.Path.empty() || rec.Status != 0) __builtin_trap();
    return;
  }
  if (rec.Status < 100 || rec.Status > 599 || rec.Bytes < 0) __builtin_trap();
  if (rec.Path.empty() || rec.Path[0] != '/' || rec.Client.empty()) __builtin_trap();
  if (rec.Method.empty() || rec.Method.size() > 16) __builtin_trap();
  for (const std::string* s :
       {&rec.Host, &rec.Path, &rec.Protocol, &rec.UserAgent, &rec.ContentType, &rec.ResponseType,
        &rec.NextAction, &rec.RSC, &rec.Namespace, &rec.Ingress, &rec.Upstream, &rec.RequestID}) {
    if (!cleanText(*s)) __builtin_trap();
  }
  std::string again;
  // The stored client must already be in the form clientAddress writes: converting it again
  // changes nothing.
  if (!clientAddress(rec.Client, again) || again != rec.Client) __builtin_trap();
  ClassSet classes = Classify(rec, hosts, false);
  bool claims = !CrawlerClaims(rec.UserAgent).empty();
  if (claims != classes.Has(Class::CrawlerClaim)) __builtin_trap();
  std::string norm = normalizePath(rec.Path);
  // Only the root may end in a slash: "/" passes, "/a/" traps.
  if (norm.empty() || norm[0] != '/' || (norm.size() > 1 && norm.back() == '/')) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  accessRecord rec;
  check(text, rec);
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    check(text.substr(start, end - start), rec);
    // Steps over the line feed, or past the end when none is left: "a\n\nb" gives "a", "" and "b".
    start = end + 1;
  }
  return 0;
}
