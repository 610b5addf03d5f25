#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace stelvarin::spool {

// LineReader reads lines of a file descriptor through a 64 KiB buffer, made at its first read, and
// never holds more than a maximum number of bytes of one line.
class LineReader {
 public:
  enum class Outcome {
    kLine,   // a line ended by "\n"
    kEnd,    // the input ended; line holds what came after the last "\n" (maybe nothing)
    kError,  // a read failed
  };
  struct Line {
    Outcome outcome = Outcome::kEnd;
    std::string_view text;  // valid until the next call; empty when too_long
    int64_t taken = 0;      // bytes of input the line took, its "\n" included
    bool too_long = false;  // the line, "\n" counted, was longer than the maximum
    int error = 0;          // errno of a failed read
  };

  explicit LineReader(size_t max_line);

  // Starts reading fd at its present position.
  void Reset(int fd);
  Line Next();

 private:
  bool fill(Line& l);

  size_t max_line_;
  int fd_ = -1;
  std::unique_ptr<char[]> buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
  std::string scratch_;
};

}  // namespace stelvarin::spool
