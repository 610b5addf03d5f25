#pragma once

// Reading a growing file's lines forward from a byte offset, as a log follower does from cycle
// to cycle: only complete lines are handed on, a partial last line waits for the next read,
// and a line longer than the buffer is dropped piece by piece and counted, never kept.

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "base/error.h"

namespace stelvarin::base {

// Where a forward read stands in its file.
struct LineCursor {
  // The bytes consumed: every line before it was handed on or dropped.
  int64_t offset = 0;
  // Inside a line longer than the buffer, whose rest is being dropped.
  bool inLong = false;
};

// Reads fd from cursor.offset up to end (the file's size as seen before the read; what is
// appended later waits for the next read) and hands each complete line, without its line feed,
// to handler; the view is valid only during the call. A line that does not fit buf with its line
// feed is dropped, and so is the first line read when drop_first is set (the rest of a line cut
// by a jump into the file). A partial line at end is left unconsumed. Returns the bytes dropped;
// name is the file named in a read error.
Result<int64_t> ReadLinesForward(int fd, std::string_view name, LineCursor& cursor, int64_t end,
                                 bool drop_first, std::span<char> buf,
                                 const std::function<void(std::string_view)>& handler);

}  // namespace stelvarin::base
