#pragma once

// The tripwire's folder walk: one walk of a watched folder counts its regular files and those
// whose status changed since the folder's last complete walk, judges the first bytes of up to
// kMaxJudgedHeads changed files, and flags a spike when far more files changed than usual or
// many files vanished. The outcome updates the folder's baseline in the shared state.
//
// Whoever may write into a watched share shapes the tree, so the walk holds no more than one
// open directory per level, descends at most kMaxWalkDepth levels and looks at no more than
// kMaxWalkEntries entries. Files are counted while their directory is read and their names are
// not kept; the names the walk comes back to (subdirectories, and changed files whose heads it
// judges) wait within kMaxWalkNameBytes.

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "collectors/tripwire/state.h"
#include "log/logger.h"

namespace stelvarin::collectors::tripwire {

// A changed file that looks like the work of ransomware.
struct suspect {
  std::string file;  // relative to the folder
  std::string reason;
  bool operator==(const suspect&) const = default;
};

// The outcome of one folder walk.
struct walkResult {
  bool readable = false;      // the folder's directory could be listed
  bool complete = false;      // the walk finished within its deadline
  bool baselineOnly = false;  // no complete walk before: only the count was taken
  int64_t total = 0;          // regular files
  int64_t changed = 0;        // regular files changed since the last complete walk started
  int64_t changedBytes = 0;   // their sizes added up
  bool spike = false;
  std::vector<suspect> suspects;  // the first kMaxSuspects found
  int64_t suspicious = 0;         // all found
  int64_t errors = 0;
  // Entries not looked at because a bound was reached: entries listed beyond the entry bound,
  // and directories not entered, below the depth bound or past the bytes of names (each counted
  // once, their contents unlisted).
  int64_t leftOut = 0;
};

inline constexpr size_t kMaxJudgedHeads = 2000;  // per folder and walk
inline constexpr size_t kMaxSuspects = 5;
inline constexpr size_t kHeadBytes = 4096;
inline constexpr size_t kMaxHistory = 96;
inline constexpr int kMaxWalkDepth = 12;                       // levels below the folder
inline constexpr size_t kMaxWalkEntries = 1'000'000;           // directory entries per folder walk
inline constexpr size_t kMaxWalkNameBytes = size_t{16} << 20;  // names waiting, per folder walk

// The bounds of one folder walk; tests lower them.
struct walkBounds {
  int maxDepth = kMaxWalkDepth;
  size_t maxEntries = kMaxWalkEntries;
  size_t maxNameBytes = kMaxWalkNameBytes;
};

// What the collector and its walk task share. The task holds it by shared_ptr, so the collector
// may be destroyed while a walk runs; the walk then finishes into a state nobody reads.
struct walkShared {
  std::mutex mu;  // guards everything below
  std::optional<state> st;
  bool walking = false;                         // a walk task runs
  std::map<std::string, walkResult> results;    // each folder's latest finished walk
  std::map<std::string, base::Time> attempted;  // the collection that last scheduled it
  std::string saveWarned;  // the last state-save error logged, empty after a success
};

// A spike by the median: at least 8 recorded counts, and changed at least 200 and above ten
// times the upper median of the history.
bool isSpike(int64_t changed, const std::vector<int64_t>& history);

// A spike by vanished files: more than max(200, Total / 5) files fewer than the last complete
// walk counted, unless the walk met more errors than that one (failing directories hide files).
bool isDrop(const folderBaseline& last, int64_t total, int64_t errors);

// The status-change time of a file (seconds and nanoseconds).
base::Time changeTime(const struct stat& st);

// Reads up to kHeadBytes from the start of the regular file name in the directory dirfd
// (AT_FDCWD for a path). The open follows no symbolic link and does not block, and the
// descriptor must be a regular file, so a FIFO or device swapped in cannot hang the walk. A
// shorter file gives what it holds.
base::Result<std::string> readHead(int dirfd, const std::string& name);

// Walks folder once with the scheduling time t and a deadline of limit from now, updating its
// baseline in sh.st when the walk completes. A walk that reaches one of its bounds logs the
// warning "tripwire folder walk hit its size cap" once.
walkResult walkFolder(walkShared& sh, const std::string& folder, base::Time t, base::Duration limit,
                      const log::Logger& logger = log::Logger::Discard(),
                      const walkBounds& bounds = {});

// For tests: called during walks with "entry" before each directory entry below the folder is
// looked at and "head" between a changed file's status and its head read, with the entry's
// path. Set it before the walk starts and clear it after it ended.
void setWalkHookForTest(std::function<void(std::string_view point, const std::string& path)> hook);

// For tests: walk tasks started and not yet ended, in this process.
int runningWalksForTest();

namespace detail {
// Counts a walk task in and out of runningWalksForTest.
void walkTaskStarted();
void walkTaskEnded();
}  // namespace detail

}  // namespace stelvarin::collectors::tripwire
