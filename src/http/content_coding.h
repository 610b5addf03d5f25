#pragma once

// The content codings a response body may arrive in, and the reader that undoes them. The
// transfer library's own decoding is off: it would inflate a whole network read at once and
// keep all of it while a streamed transfer waits for its reader, and it knows codings (brotli,
// zstd) whose one read may unfold into hundreds of megabytes. This reader inflates into the
// room its caller gives, no more, so every bound on a body holds on its decoded bytes.

#include <zlib.h>

#include <string>
#include <string_view>

#include "base/error.h"
#include "http/client.h"

namespace stelvarin::http::internal {

// What every request offers in Accept-Encoding: the codings bodyDecoder undoes.
inline constexpr const char* kAcceptEncoding = "gzip, deflate";

class bodyDecoder {
 public:
  bodyDecoder() = default;
  ~bodyDecoder();
  bodyDecoder(const bodyDecoder&) = delete;
  bodyDecoder& operator=(const bodyDecoder&) = delete;

  // Sets the decoder up for an answer with these headers. No Content-Encoding (or identity)
  // passes the body through; gzip (x-gzip) and deflate (zlib, or raw deflate as some servers
  // send it) are inflated; any other coding, or more than one, fails with
  // "<what>: unsupported Content-Encoding \"<value>\"" before a byte of the body is read.
  base::Status start(const HeaderList& headers, const std::string& what);
  bool started() const { return mode_ != mode::kUnset; }
  bool identity() const { return mode_ == mode::kIdentity; }

  // Hands over the next piece of the encoded body. The decoder copies it; the piece before
  // must have been used up (drained()).
  void feed(std::string_view in);
  // Whether what was fed is used up and nothing decoded waits inside the decoder.
  bool drained() const;
  // Decodes into out at most n bytes and returns how many; 0 when it needs more input or the
  // compressed stream has ended. Corrupt input fails ("<what>: invalid compressed body").
  base::Result<size_t> inflate(char* out, size_t n);
  // At the end of the body: fails when the compressed stream stopped before its end.
  base::Status finish() const;

 private:
  enum class mode { kUnset, kIdentity, kGzip, kDeflate };

  base::Status init(int window_bits);
  base::Error fault(const char* text) const;

  mode mode_ = mode::kUnset;
  std::string what_;
  z_stream z_{};
  bool z_ready_ = false;
  bool ended_ = false;   // the compressed stream reached its end
  bool held_ = false;    // the last inflate filled its room: more output may wait inside zlib
  std::string head_;     // deflate: the first bytes, kept until the wrapper is known
  size_t head_off_ = 0;  // how much of head_ zlib has taken
  std::string in_;       // the piece fed last
  size_t in_off_ = 0;    // how much of in_ zlib has taken
};

}  // namespace stelvarin::http::internal
