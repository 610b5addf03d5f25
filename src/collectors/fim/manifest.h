#pragma once

// The manifest: the file that keeps the file-integrity baseline between walks and across
// restarts, with the root list it was made for and the changes the service has not acknowledged.
//
// Because the baseline decides what counts as a change, the manifest is used only when the file
// and its directory pass a trust check (owner root or the agent's user, not group- or
// world-writable, a regular file reached without a symbolic link); otherwise the baseline is
// rebuilt and the rebuild is reported with its reason. It is written through a temporary file
// that is flushed and renamed into place, so a reader sees the old or the new file whole.
//
// Format: one compact JSON object and a line feed. File names need not be UTF-8; a byte that is
// not part of valid UTF-8 is written as the code point U+10FF00 plus the byte (and so is every
// byte of a name's own U+10FF80..U+10FFFF), so names come back byte for byte.
//
// Format versions: a manifest without "version" was written by an earlier version of the agent,
// whose records hold only the nine permission bits, no file capability and no links. Its records
// are read as legacy records; the walk that compares with them takes the new fields without
// reporting them, and a legacy record it does not reach (carried over unverified) is written
// back marked "legacy". Version 2 is what is written now, with "ruleset_rev" 2 so that an older
// agent rebuilds from it (kManifestRulesetRev); a later version is not read.

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/trusted_open.h"
#include "collectors/fim/entry.h"
#include "log/logger.h"

namespace stelvarin::collectors::fim {

// The ruleset revision the snapshots carry.
inline constexpr int64_t kRulesetRev = 1;
// The format written; a manifest without a version is of version 1.
inline constexpr int64_t kManifestVersion = 2;
// The ruleset revision written into the manifest, raised with its format: an older agent uses a
// manifest only when its "ruleset_rev" is 1 and knows nothing of "version", so it rebuilds its
// baseline from a manifest of this format instead of reading records it does not know (set-id
// bits, capabilities and links, which it would report as changed or deleted). Both revisions
// are read; a manifest of version 2 and revision 1 was written by the first agent of this format.
inline constexpr int64_t kManifestRulesetRev = 2;
inline constexpr std::string_view kDefaultManifestPath = "/var/db/stelvarin/fim-manifest";
// A manifest larger than this is not read (50,000 records of long paths stay far below it).
inline constexpr size_t kMaxManifestBytes = size_t{256} << 20;

// Why a baseline was rebuilt.
inline constexpr std::string_view kReasonUntrusted = "manifest_untrusted";
inline constexpr std::string_view kReasonUnreadable = "manifest_unreadable";
inline constexpr std::string_view kReasonRulesetChanged = "ruleset_changed";
inline constexpr std::string_view kReasonRootsChanged = "roots_changed";

// What the service has not acknowledged yet.
struct Unacked {
  std::vector<Change> changes;  // oldest first
  int64_t dropped = 0;
  bool rebuilt = false;
  std::string rebuildReason;

  bool operator==(const Unacked&) const = default;
};

struct Manifest {
  std::string id;
  int64_t version = kManifestVersion;  // as read; always kManifestVersion when written
  int64_t rulesetRev = 0;
  std::vector<std::string> roots;
  std::shared_ptr<const EntryMap> entries;  // never null in a decoded manifest
  Unacked unacked;
};

// 16 lower-case hex digits from 8 bytes of a cryptographic random source.
std::string newManifestID();

// Every trust failure is of this kind; its text begins "manifest is not trustworthy".
inline constexpr base::ErrorKind kManifestUntrusted{"manifest is not trustworthy"};

// Fails when the status is group- or world-writable, or has an owner other than root and the
// agent's effective user.
base::Status trustedOwnerAndMode(const std::string& name, const struct stat& st);

// Checks the open manifest and its directory, as base::OpenTrustedFile opened them (their
// statuses taken from the descriptors, no link followed); on success says whether group or
// others have any permission bit on the file.
base::Result<bool> checkTrust(const std::string& path, const base::TrustedFile& f);

// Decodes the first JSON value of a manifest; data after it is ignored, as are unknown keys.
// Members of the wrong type, malformed hashes and modes, and a version other than 1 and 2 are
// errors. The records of a version 1 manifest come back legacy.
base::Result<Manifest> decodeManifest(std::string_view text);
// The same, reading a descriptor to its end through a buffer of 64 KiB. A manifest whose first
// value does not end within cap bytes is an error.
base::Result<Manifest> decodeManifestFd(int fd, size_t cap = kMaxManifestBytes);

// Writes the manifest as compact JSON followed by a line feed, in pieces of at most 64 KiB;
// write returns false to stop. "entries" keys come in byte order.
bool encodeManifest(const Manifest& m, const std::function<bool(std::string_view)>& write);
std::string encodeManifestString(const Manifest& m);

struct LoadResult {
  std::optional<Manifest> manifest;  // none when there is no file or loading failed
  bool otherAccess = false;
  std::optional<base::Error> err;
};

// Loads and checks the manifest at path. A missing file is no error.
LoadResult loadManifest(const std::string& path);

// The system calls a save makes, replaceable so tests can make each step fail.
struct SaveOps {
  std::function<int(int, mode_t)> fchmod;
  std::function<ssize_t(int, const void*, size_t)> write;
  std::function<int(int)> fsync;
  std::function<int(int)> close;
  // Renames the first name to the second, both relative to the directory handle.
  std::function<int(int, const char*, const char*)> rename;
};
SaveOps defaultSaveOps();

// Writes the manifest to a temporary file ".fim-manifest-*" (mode 0600) in its directory,
// flushes it to stable storage and renames it over path. The directory is reached as
// base::OpenTrustedDirPath walks to it (missing directories made with mode 0700): a path
// through a symbolic link or a directory that another user may write is refused before
// anything is written. On failure path is left untouched and the temporary file removed.
base::Status saveManifest(const std::string& path, const Manifest& m);
base::Status saveManifestWith(const std::string& path, const Manifest& m, const SaveOps& ops);

// The baseline a walk starts from.
struct Baseline {
  std::shared_ptr<const EntryMap> entries;  // empty when rebuilt
  std::string manifestID;                   // new when rebuilt
  bool rebuilt = false;
  std::string reason;  // empty on a first start
  // The entries come from a manifest of an earlier version, which recorded no links.
  bool withoutLinks = false;
  // The manifest's unacknowledged state whenever a manifest was read without error, also when
  // its ruleset or roots no longer fit.
  std::optional<Unacked> unacked;
};

// Decides the baseline from the manifest at path for the given roots and logs why a manifest
// was not used. The warning about a manifest readable by other accounts is logged once, tracked
// by permWarned.
Baseline loadBaseline(const std::string& path, const std::vector<std::string>& roots,
                      const log::Logger& logger, std::atomic<bool>& permWarned);

}  // namespace stelvarin::collectors::fim
