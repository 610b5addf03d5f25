/*
 * Finds line feeds in one fixed buffer, moves the unconsumed bytes to its front when they do not
 * start there, and refills it with pread until end or an early end of file. The cursor advances
 * with each line handed on or piece dropped, so a later call with the same cursor goes on from
 * there.
 */
#include "base/line_reader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace stelvarin::base {

Result<int64_t> ReadLinesForward(int fd, std::string_view name, LineCursor& cursor, int64_t end,
                                 bool drop_first, std::span<char> buf,
                                 const std::function<void(std::string_view)>& handler) {
  int64_t skipped = 0;
  if (end <= cursor.offset || buf.empty()) return skipped;
  char* const data = buf.data();
  const size_t limit = buf.size();
  int64_t remaining = end - cursor.offset;
  int64_t read_pos = cursor.offset;
  size_t start = 0, stop = 0;  // the unconsumed bytes in buf
  while (true) {
    // On the first pass the range is empty, so nothing is found and the first read follows.
    const char* lf = static_cast<const char*>(std::memchr(data + start, '\n', stop - start));
    if (lf != nullptr) {
      const size_t len = static_cast<size_t>(lf - (data + start));
      cursor.offset += static_cast<int64_t>(len + 1);
      if (cursor.inLong) {
        cursor.inLong = false;
        skipped += static_cast<int64_t>(len + 1);
      } else if (drop_first) {
        drop_first = false;
        skipped += static_cast<int64_t>(len + 1);
      } else {
        handler(std::string_view(data + start, len));
      }
      start += len + 1;
      continue;
    }
    if (stop - start == limit) {
      // A full buffer without a line feed: part of a line above the limit.
      cursor.offset += static_cast<int64_t>(limit);
      skipped += static_cast<int64_t>(limit);
      // With a buffer of 4, abcdef and its line feed lose 4 bytes here and 3 at the line feed, 7
      // in all.
      cursor.inLong = true;
      // The line to drop is this long one; were the flag kept, the next whole line would be lost
      // too.
      drop_first = false;
      start = stop = 0;
    }
    if (remaining == 0) break;  // a partial line waits for its line feed
    if (start > 0) {
      std::memmove(data, data + start, stop - start);
      stop -= start;
      start = 0;
    }
    const size_t want =
        static_cast<size_t>(std::min<int64_t>(remaining, static_cast<int64_t>(limit - stop)));
    ssize_t got;
    do {
      got = ::pread(fd, data + stop, want, read_pos);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return Fail(ErrnoError("read", name, errno));
    if (got == 0) break;  // the file shrank meanwhile
    stop += static_cast<size_t>(got);
    read_pos += got;
    remaining -= got;
  }
  return skipped;
}

}  // namespace stelvarin::base
