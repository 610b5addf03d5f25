#pragma once

// Following the authentication log file from cycle to cycle: each cycle reads forward from
// where the last one ended, a bounded number of bytes, and carries the rest to the next one,
// and a backlog that has lain unread for longer than the window is jumped over and counted.
//
// Every rotation is read to its end. A file moved away (logrotate's "create", newsyslog) is
// finished through the descriptor kept from the last read, then every generation rotated after
// it, then the new file from its start: the kept file is found by its inode among the rotated
// names beside the file ("auth.log.1", "auth.log-20261215"), and those written after it are
// the generations it was followed by, oldest first. A
// file copied away and truncated in place ("copytruncate") is noticed by its first bytes, which
// no longer are those read before, also when it has grown past the old offset again: the copy
// whose first bytes are those is read on from the old offset, then the file from its start.
// What cannot be found (a copy already compressed, a generation removed) is lost; the bytes the
// follower knows were not read are counted as skipped. A truncated file written again with
// exactly the bytes it began with cannot be told from one that only grew; log lines begin with
// their time, so their first line does not come twice.

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/file.h"
#include "base/line_reader.h"
#include "base/time.h"

namespace stelvarin::collectors::security {

// The most of the log read in one cycle.
inline constexpr int64_t kAuthReadBudget = int64_t{16} << 20;

// A file may not be read: passed over without a word like a missing one.
inline constexpr base::ErrorKind kAuthLogPermission{"permission denied"};

// One log file as far as it was read.
struct authFileCursor {
  // Kept open between cycles, so that a file renamed or removed by a rotation can be finished.
  std::shared_ptr<base::UniqueFd> fd;
  dev_t dev = 0;
  ino_t ino = 0;
  base::LineCursor line;
  // The file's size at earlier cycles, at least a minute apart, oldest first: the bytes below a
  // size seen an hour ago or longer have waited longer than the window.
  std::deque<std::pair<base::Time, int64_t>> sizes;
  // The file's first bytes (up to kAuthHeadBytes) as last seen, by which a copy is recognised
  // and a truncation is noticed.
  std::string head;
  // Its size at the last read.
  int64_t lastSize = 0;
};

// The first bytes of a followed file that are kept.
inline constexpr size_t kAuthHeadBytes = 1024;
// Rotated names of the followed file looked at in one rotation, newest first; older ones are
// not read.
inline constexpr size_t kMaxGenerations = 32;

// A rotated name of the file base: base followed by "." and a generation number ("auth.log.0",
// "auth.log.1") or by "." or "-" and a date made of digits and the separators "-", "_" and "."
// ("auth.log-20261215", "auth.log-2026-12-15", newsyslog's "auth.log.20261215T120000"). A
// compressed one ("auth.log.1.gz") is none: its lines cannot be read.
struct rotatedName {
  std::string name;
  bool numbered = false;  // a generation number, else a date
  uint64_t number = 0;
};
std::optional<rotatedName> parseRotatedName(std::string_view base, std::string_view name);
// Whether a is named as the newer of two generations: a later date, a smaller number, a date
// before a number. Generations are ordered by when they were last written; names order those
// written within the same instant.
bool newerGeneration(const rotatedName& a, const rotatedName& b);

// Where the follower stands: the file read under its path, and files moved away from the path
// that still hold unread lines, oldest first.
struct authFileState {
  std::string path;
  std::optional<authFileCursor> current;
  std::vector<authFileCursor> rotated;
};

// One cycle's read, to be kept once the cycle counts.
struct authFileRead {
  authFileState next;
  int64_t skipped = 0;
};

class authLogFollower {
 public:
  explicit authLogFollower(int64_t budget = kAuthReadBudget);

  // Whether path is followed already: its next read goes on from where the last one ended.
  // Otherwise the read starts at most one budget before the file's end, at a line's start.
  bool follows(const std::string& path) const;
  // Reads path for one cycle and hands each complete line (without its line end) to line. The
  // state is not changed: commit what is returned when the cycle counts, so that a cycle that
  // fails is read again. A missing file fails with base::kNotExist, one that may not be read
  // with kAuthLogPermission.
  base::Result<authFileRead> read(const base::Context& ctx, const std::string& path, base::Time now,
                                  const std::function<void(std::string_view)>& line) const;
  void commit(authFileState next);

 private:
  int64_t budget_;
  mutable std::mutex mu_;  // guards state_
  authFileState state_;
};

}  // namespace stelvarin::collectors::security
