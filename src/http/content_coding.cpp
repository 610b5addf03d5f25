#include "http/content_coding.h"

#include <algorithm>

#include "base/strings.h"

namespace stelvarin::http::internal {

namespace {

// Whether two bytes open a zlib stream: deflate with a window of at most 32 KiB and a header
// check that holds. Anything else under "deflate" is taken for raw deflate.
bool zlibHeader(unsigned char cmf, unsigned char flg) {
  return (cmf & 0x0f) == 8 && (cmf >> 4) <= 7 && ((cmf << 8) | flg) % 31 == 0;
}

}  // namespace

bodyDecoder::~bodyDecoder() {
  if (z_ready_) inflateEnd(&z_);
}

base::Error bodyDecoder::fault(const char* text) const {
  return base::MakeError(what_ + ": " + text);
}

base::Status bodyDecoder::init(int window_bits) {
  if (inflateInit2(&z_, window_bits) != Z_OK) return base::Fail(fault("cannot start inflating"));
  z_ready_ = true;
  return base::Ok();
}

base::Status bodyDecoder::start(const HeaderList& headers, const std::string& what) {
  what_ = what;
  std::string coding;  // the one coding other than identity, lower case
  std::string named;   // every value as it was sent, for the error
  int codings = 0;
  for (const Header& h : headers) {
    if (!base::EqualFold(h.first, "Content-Encoding")) continue;
    if (!named.empty()) named += ", ";
    named += h.second;
    for (const std::string& part : base::Split(h.second, ",")) {
      std::string c = base::ToLower(base::TrimSpace(part));
      if (c.empty() || c == "identity") continue;
      ++codings;
      coding = std::move(c);
    }
  }
  if (codings == 0) {
    mode_ = mode::kIdentity;
    return base::Ok();
  }
  if (codings == 1 && (coding == "gzip" || coding == "x-gzip")) {
    mode_ = mode::kGzip;
    return init(15 + 16);  // gzip framing only
  }
  if (codings == 1 && coding == "deflate") {
    mode_ = mode::kDeflate;  // zlib or raw: known from the first two bytes
    return base::Ok();
  }
  return base::Fail(fault(("unsupported Content-Encoding " + base::Quote(named)).c_str()));
}

void bodyDecoder::feed(std::string_view in) {
  in_.assign(in.data(), in.size());
  in_off_ = 0;
}

base::Result<size_t> bodyDecoder::inflate(char* out, size_t n) {
  if (mode_ == mode::kIdentity) {
    size_t take = std::min(n, in_.size() - in_off_);
    std::copy_n(in_.data() + in_off_, take, out);
    in_off_ += take;
    return take;
  }
  if (ended_) {
    // What follows the end of the compressed stream is no part of the body.
    in_off_ = in_.size();
    held_ = false;
    return size_t{0};
  }
  if (!z_ready_) {
    while (head_.size() < 2 && in_off_ < in_.size()) head_ += in_[in_off_++];
    if (head_.size() < 2) return size_t{0};
    const bool zlib =
        zlibHeader(static_cast<unsigned char>(head_[0]), static_cast<unsigned char>(head_[1]));
    if (auto st = init(zlib ? 15 : -15); !st) return base::Fail(st.error());
  }
  size_t produced = 0;
  while (produced < n) {
    // The bytes kept to tell the deflate wrapper go first.
    const bool from_head = head_off_ < head_.size();
    const std::string& src = from_head ? head_ : in_;
    size_t& off = from_head ? head_off_ : in_off_;
    const size_t avail = src.size() - off;
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(src.data() + off));
    z_.avail_in = static_cast<uInt>(std::min<size_t>(avail, UINT32_MAX));
    const size_t room = std::min<size_t>(n - produced, UINT32_MAX);
    z_.next_out = reinterpret_cast<Bytef*>(out + produced);
    z_.avail_out = static_cast<uInt>(room);
    const int rc = ::inflate(&z_, Z_NO_FLUSH);
    const size_t took = std::min<size_t>(avail, UINT32_MAX) - z_.avail_in;
    const size_t got = room - z_.avail_out;
    off += took;
    produced += got;
    if (rc == Z_STREAM_END) {
      ended_ = true;
      held_ = false;
      head_off_ = head_.size();
      in_off_ = in_.size();
      return produced;
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) return base::Fail(fault("invalid compressed body"));
    // A filled room may leave decoded bytes inside zlib; room to spare means it gave them all.
    held_ = z_.avail_out == 0;
    if (held_) return produced;
    if (took == 0 && got == 0) return produced;  // no progress: wait for more input
    if (off < src.size()) continue;
    if (from_head) continue;  // on with the piece itself
    return produced;          // the input is used up
  }
  return produced;
}

bool bodyDecoder::drained() const {
  const bool head_left = z_ready_ && head_off_ < head_.size();
  return in_off_ == in_.size() && !held_ && !head_left;
}

base::Status bodyDecoder::finish() const {
  if (mode_ == mode::kGzip || mode_ == mode::kDeflate) {
    if (!ended_) return base::Fail(fault("compressed body ended early"));
  }
  return base::Ok();
}

}  // namespace stelvarin::http::internal
