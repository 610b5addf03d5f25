/*
 * Splits the bytes of a file descriptor into lines. Next returns a line that lies whole in the
 * buffer as a view into it, and gathers a line that crosses the buffer's end in scratch_; fill
 * then loads the next block. Reset comes before the first Next, and may be called again to read
 * another descriptor with the same buffer.
 */
#include "spool/line_reader.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace stelvarin::spool {

namespace {
constexpr size_t kBufferBytes = 64 * 1024;
}  // namespace

LineReader::LineReader(size_t max_line) : max_line_(max_line) {}

void LineReader::Reset(int fd) {
  fd_ = fd;
  // Bytes still buffered from the descriptor before must not show up as lines of this one.
  pos_ = end_ = 0;
}

bool LineReader::fill(Line& l) {
  if (!buf_) buf_ = std::make_unique_for_overwrite<char[]>(kBufferBytes);
  while (true) {
    ssize_t n = ::read(fd_, buf_.get(), kBufferBytes);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      l.outcome = Outcome::kError;
      l.error = errno;
      return false;
    }
    if (n == 0) {
      l.outcome = Outcome::kEnd;
      return false;
    }
    pos_ = 0;
    end_ = static_cast<size_t>(n);
    return true;
  }
}

LineReader::Line LineReader::Next() {
  Line l;
  // Fast path: the whole line lies in the buffer.
  if (pos_ < end_) {
    const char* p = buf_.get() + pos_;
    const void* nl = std::memchr(p, '\n', end_ - pos_);
    if (nl != nullptr) {
      size_t len = static_cast<const char*>(nl) - p + 1;
      l.outcome = Outcome::kLine;
      l.taken = static_cast<int64_t>(len);
      if (len > max_line_) {
        l.too_long = true;
      } else {
        l.text = std::string_view(p, len);
      }
      pos_ += len;
      return l;
    }
  }
  scratch_.clear();
  while (true) {
    if (pos_ == end_ && !fill(l)) {
      if (!l.too_long) l.text = scratch_;
      return l;
    }
    const char* p = buf_.get() + pos_;
    const void* nl = std::memchr(p, '\n', end_ - pos_);
    size_t len = nl != nullptr ? static_cast<const char*>(nl) - p + 1 : end_ - pos_;
    l.taken += static_cast<int64_t>(len);
    if (!l.too_long) {
      // Once a line is too long its bytes are still counted in taken but no longer kept, so the
      // caller's offset lands just after its "\n".
      if (scratch_.size() + len > max_line_) {
        l.too_long = true;
        scratch_.clear();
      } else {
        scratch_.append(p, len);
      }
    }
    pos_ += len;
    if (nl != nullptr) {
      l.outcome = Outcome::kLine;
      if (!l.too_long) l.text = scratch_;
      return l;
    }
  }
}

}  // namespace stelvarin::spool
