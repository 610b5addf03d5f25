// Any bytes as a response body in a content coding. The first byte picks the Content-Encoding
// header, the next two the size of the pieces the body arrives in and of the room each inflate
// step gets; the rest is the body. Fed in those pieces, the body decodes to the same bytes and
// the same outcome as fed whole, and an unsupported coding fails before a byte is read. Only the
// first 1 MiB decoded is kept, as a body cap keeps a bomb's.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/content_coding.h"
#include "tests/fuzz/fuzz_support.h"

namespace http = stelvarin::http;

namespace {

constexpr size_t kCap = size_t{1} << 20;

struct decoded {
  std::string out;
  bool failed = false;  // a piece did not inflate
  bool capped = false;  // the cap was reached first
  bool finished = false;
};

decoded decodeIn(const std::string& coding, std::string_view body, size_t piece, size_t room) {
  decoded d;
  http::internal::bodyDecoder dec;
  if (!dec.start({{"Content-Encoding", coding}}, "GET \"/\"")) std::abort();
  std::string buf(room, '\0');
  while (!body.empty()) {
    dec.feed(body.substr(0, piece));
    body.remove_prefix(std::min(piece, body.size()));
    while (!dec.drained()) {
      auto got = dec.inflate(buf.data(), room);
      if (!got) {
        if (got.error().Text().rfind("GET \"/\": ", 0) != 0) std::abort();
        d.failed = true;
        return d;
      }
      if (*got > room) std::abort();
      if (*got == 0) break;
      d.out.append(buf.data(), std::min(*got, kCap - d.out.size()));
      if (d.out.size() == kCap) {
        d.capped = true;
        return d;
      }
    }
    // A piece is used up before the next comes: the client hands over no more than that.
    if (!dec.drained()) std::abort();
  }
  d.finished = static_cast<bool>(dec.finish());
  return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  static const char* const kCodings[] = {"identity", "gzip", "deflate",   "x-gzip",
                                         "br",       "zstd", "gzip, gzip"};
  const std::string coding = kCodings[data[0] % (sizeof kCodings / sizeof kCodings[0])];
  const size_t piece = 1 + data[1];
  const size_t room = 1 + data[2];
  const std::string_view body = stelvarin::fuzz::Text(data + 3, size - 3);

  http::internal::bodyDecoder probe;
  auto started = probe.start({{"Content-Encoding", coding}}, "GET \"/\"");
  const bool supported = coding != "br" && coding != "zstd" && coding != "gzip, gzip";
  if (static_cast<bool>(started) != supported) std::abort();
  if (!started) {
    if (started.error().Text() != "GET \"/\": unsupported Content-Encoding \"" + coding + "\"")
      std::abort();
    return 0;
  }

  const decoded whole = decodeIn(coding, body, body.size() + 1, size_t{64} << 10);
  const decoded pieces = decodeIn(coding, body, piece, room);
  if (whole.capped || pieces.capped) {
    // Both stop at the cap, after the same bytes, unless the input was bad before it.
    if (!whole.failed && !pieces.failed && whole.out != pieces.out) std::abort();
    return 0;
  }
  if (whole.failed != pieces.failed) std::abort();
  if (!whole.failed && (whole.out != pieces.out || whole.finished != pieces.finished)) {
    std::abort();
  }
  if (coding == "identity" && (whole.out != body || !whole.finished)) std::abort();
  return 0;
}
