#pragma once

// Following a log from cycle to cycle, and splitting its syslog lines into tag and message.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace stelvarin::collectors::opnsense {

// How long the previous day's file is still read after the date changed.
inline constexpr std::chrono::minutes kPrevDrainWindow{10};
// The most of a file read in one cycle; older backlog is jumped over.
inline constexpr int64_t kBacklogLimit = 16 << 20;
// The longest line delivered, its line feed included.
inline constexpr size_t kLineLimit = 64 << 10;

// Receives one complete line without its line feed. The view is valid only during the call.
using lineHandler = std::function<void(std::string_view)>;

// What identifies the file last read: a replaced file has another device or inode.
struct fileStatus {
  dev_t dev = 0;
  ino_t ino = 0;
  int64_t size = 0;
};

struct tailFile {
  std::string path;
  std::optional<fileStatus> info;
  int64_t offset = 0;
  bool inLong = false;
};

struct tailResult {
  int64_t skipped = 0;
  // A followed file has existed at least once; lines are counted only from then on.
  bool ready = false;
};

// Follows one log: it starts at the end of what exists at first use, reads a replaced or
// truncated file from its start, jumps over a backlog above kBacklogLimit and drops lines longer
// than kLineLimit, counting every byte it does not deliver. When the path changes (a new day)
// the previous file is still drained for kPrevDrainWindow.
class tailer {
 public:
  explicit tailer(std::function<std::string(base::Time)> pathFor);

  // One cycle: hands every complete line appended since the last cycle to handler. The cycle in
  // which the tailer primes delivers nothing and is not ready. A missing file is no error.
  base::Result<tailResult> each(base::Time now, const lineHandler& handler);

  bool primed() const { return primed_; }
  const tailFile& cur() const { return cur_; }
  const tailFile* prev() const { return prev_ ? &*prev_ : nullptr; }

 private:
  base::Result<int64_t> drain(tailFile& f, const lineHandler& handler);

  std::function<std::string(base::Time)> pathFor_;
  tailFile cur_;
  std::optional<tailFile> prev_;
  base::Time prevEnd_{};
  bool primed_ = false;
  bool seen_ = false;
  // The one read buffer, made at the first read.
  std::unique_ptr<char[]> buf_;
};

// dir/<prefix>_YYYYMMDD.log with the date of t in the local zone.
std::string dailyLog(const std::string& dir, std::string_view prefix, base::Time t);

struct syslogParts {
  std::string_view tag;
  std::string_view message;
};

// The program tag and the message of a syslog line in RFC 3164 or RFC 5424 form; nullopt when
// the line is in neither. The views point into line.
std::optional<syslogParts> splitSyslog(std::string_view line);

// The length of the RFC 5424 structured data at the start of b ("-" or one or more bracketed
// elements); nullopt when b does not begin with complete structured data.
std::optional<size_t> structuredDataEnd(std::string_view b);

}  // namespace stelvarin::collectors::opnsense
