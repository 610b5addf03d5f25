// Any bytes appended to a followed log in pieces, with a cycle after each piece: the tailer's
// delivered lines and skipped bytes account for at least every byte up to the last line feed
// (more only for the part of an over-long line already dropped) and at most every byte written;
// once a final line feed ends the input, for exactly every byte. No delivered line holds a line
// feed or reaches the line limit.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "collectors/opnsense/tailer.h"
#include "tests/fuzz/fuzz_support.h"

using namespace stelvarin::collectors::opnsense;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = stelvarin::fuzz::Text(data, size);
  std::string path = stelvarin::fuzz::ScratchDir() + "/log";
  stelvarin::fuzz::RewriteFileOrDie(path, "");
  tailer t([&path](stelvarin::base::Time) { return path; });
  const auto now = stelvarin::base::FromUnixSeconds(1760000000);
  if (!t.each(now, [](std::string_view) { std::abort(); })) std::abort();

  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) std::abort();
  int64_t accounted = 0;
  const auto handler = [&](std::string_view line) {
    if (line.find('\n') != std::string_view::npos || line.size() >= kLineLimit) std::abort();
    accounted += static_cast<int64_t>(line.size()) + 1;
  };
  // Pieces of 1 + (first byte % 251) bytes, so lines fall across cycles, but at most 64 cycles:
  // a cycle reads the unfinished line again, so a long line in small pieces costs quadratic time.
  const size_t small = text.empty() ? 1 : 1 + static_cast<unsigned char>(text[0]) % 251;
  const size_t step = std::max(small, (text.size() + 63) / 64);
  int64_t complete = 0;  // the bytes written up to the last line feed
  for (size_t pos = 0; pos < text.size(); pos += step) {
    std::string_view piece = text.substr(pos, step);
    if (::write(fd, piece.data(), piece.size()) != static_cast<ssize_t>(piece.size())) std::abort();
    auto r = t.each(now, handler);
    if (!r || !r->ready) std::abort();
    accounted += r->skipped;
    const size_t written = pos + piece.size();
    if (size_t lf = piece.rfind('\n'); lf != std::string_view::npos) {
      complete = static_cast<int64_t>(pos + lf) + 1;
    }
    if (accounted < complete || accounted > static_cast<int64_t>(written)) std::abort();
  }
  if (::write(fd, "\n", 1) != 1) std::abort();
  ::close(fd);
  auto r = t.each(now, handler);
  if (!r) std::abort();
  accounted += r->skipped;
  if (accounted != static_cast<int64_t>(text.size()) + 1) std::abort();
  return 0;
}
