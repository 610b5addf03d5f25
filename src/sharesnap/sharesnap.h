#pragma once

// Share snapshots as a network-attached storage system keeps them: volumes mounted at paths such
// as /volume1, each share at <volume>/<share>, and each read-only snapshot of a share as a
// directory <volume>/@sharesnap/<share>/<snapshot name> that mirrors the share's tree. Nothing
// is cached: every call reads the directories afresh. On a host without such volumes every
// operation finds nothing and costs one pattern expansion.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace stelvarin::sharesnap {

// The directory below a volume that holds the shares' snapshots.
inline constexpr std::string_view kSnapshotRoot = "@sharesnap";

// One snapshot directory of a share.
struct Snapshot {
  std::string Name;  // the directory name, such as GMT+01-2025.06.30-02.00.00
  base::Time Time;   // the instant the name stands for
  bool operator==(const Snapshot&) const = default;
};

// A share that has at least one snapshot.
struct Share {
  std::string Name;                 // the directory name under @sharesnap
  std::string Dir;                  // <volume>/@sharesnap/<share>
  std::string Volume;               // the volume path as the pattern matched it
  std::vector<Snapshot> Snapshots;  // newest first; never empty
};

// ParseName gives the instant a snapshot directory name stands for: "GMT", a sign, two hour
// digits, optionally "-" and two minute digits, "-", then the local date and time of the
// snapshot as YYYY.MM.DD-hh.mm.ss in a zone of that offset. Names of another form, invalid
// calendar dates and times (February 30, month 13, hour 24, second 60) and instants outside
// base::Time's range give nullopt.
std::optional<base::Time> ParseName(std::string_view name);

// Shares lists every share with snapshots on every volume matching the shell-style pattern,
// sorted by share name in byte order. Volumes and share directories that cannot be read, and
// entries that are symbolic links, are skipped. The only error is a malformed pattern.
base::Result<std::vector<Share>> Shares(const std::string& volume_pattern);

struct Location {
  Share share;
  std::string relative;  // the path below the share's live directory
};

// Locate finds the share whose live directory <volume>/<share> holds path (cleaned lexically
// first) and the path relative to it. The share's directory itself does not match. A malformed
// pattern finds nothing.
std::optional<Location> Locate(std::string_view path, const std::string& volume_pattern);

}  // namespace stelvarin::sharesnap
