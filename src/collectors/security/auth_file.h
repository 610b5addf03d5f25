#pragma once

// Following the authentication log file from cycle to cycle: each cycle reads forward from
// where the last one ended, a bounded number of bytes, and carries the rest to the next one.
// A file moved away by a rotation is finished through the descriptor kept from the last read
// before the new file is read from its start, and a backlog that has lain unread for longer
// than the window is jumped over and counted.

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
};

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
