#pragma once

// The tripwire's state file: the hash of every canary and the baseline of every watched folder,
// so that a restart does not relearn them. One JSON object, two-space indentation, keys sorted:
//
//   {"canaries": {path: {"sha256", "size", "first_seen"}},
//    "folders":  {path: {"last_walk_start", "total", "errors", "history"}}}
//
// Times are RFC 3339 with up to nine fractional digits (trailing zeros dropped) in the local
// zone; the zero time, a folder never walked completely, is "0001-01-01T00:00:00Z".

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "log/logger.h"

namespace stelvarin::collectors::tripwire {

// The zero time. Times before the clock's range (about the year 1678) are read as this one, and
// times after it as base::Time::max().
inline constexpr base::Time kZeroTime = base::Time::min();

std::string formatStateTime(base::Time t);
base::Result<base::Time> parseStateTime(std::string_view text);

struct canaryBaseline {
  std::string SHA256;  // 64 lower-case hexadecimal digits
  // The bytes hashed when the hash was taken, or -1 for a pin the file did not match when it
  // was pinned; informational only.
  int64_t Size = 0;
  base::Time FirstSeen = kZeroTime;  // the collection that first learned or pinned it
  bool operator==(const canaryBaseline&) const = default;
};

struct folderBaseline {
  base::Time LastWalkStart = kZeroTime;  // zero: no complete walk yet
  int64_t Total = 0;
  int64_t Errors = 0;
  std::vector<int64_t> History;  // changed counts of the last complete walks, oldest first
  bool operator==(const folderBaseline&) const = default;
};

struct state {
  std::map<std::string, canaryBaseline> Canaries;
  std::map<std::string, folderBaseline> Folders;
  bool operator==(const state&) const = default;

  // Writes the state to path through a ".tripwire-*" temporary file in its directory (created
  // 0700 with its parents when missing), mode 0600, without a flush to disk. An empty path is
  // no state file: nothing is written. Errors are returned unchanged.
  base::Status save(const std::string& path) const;
};

// The largest state file read; a longer one is corrupt.
inline constexpr size_t kMaxStateBytes = 16 << 20;

// The JSON text save writes.
std::string encodeState(const state& st);
// Decodes a state file's text. JSON null is the empty state; a document that is not an object,
// a member of the wrong type, a time that does not parse, too deep a nesting or a text longer
// than kMaxStateBytes is an error. Unknown keys are ignored.
base::Result<state> decodeState(std::string_view text);

// Reads the state file, from where save writes it only: a missing file (or an empty path) gives
// the empty state silently; an unreadable or corrupt one gives the empty state with a warning,
// so everything is relearned. A file that save would not write (one behind a symbolic link, in
// a directory that another user may write or owns, or that another user may change) counts as
// unreadable: a baseline someone else chose would hide the tampering it is there to show.
state loadState(const std::string& path, const log::Logger& logger);

}  // namespace stelvarin::collectors::tripwire
