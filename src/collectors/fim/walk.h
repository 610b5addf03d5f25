#pragma once

// What file integrity watches and one bounded walk over it: the built-in root lists, the
// normalising of roots, the walk that turns roots into file records, and hashing and recording
// one file or symbolic link.
//
// The walk never follows a symbolic link: it records the link itself, with the digest of its
// target text (read to at most PATH_MAX bytes). It never leaves the device of its root, never
// enters a directory twice, descends at most 12 levels, and stops at 50,000 recorded files and
// links or 500,000 directory entries looked at. It goes down without recursion, and a
// directory's listing keeps only the first names in byte order that the walk can reach before
// those bounds stop it, within 16 MiB of names for the whole walk; a directory whose listing was
// cut there is not examined and makes the walk truncated. The directories it entered and
// examined are kept within 16 MiB as well: a tree of more directories than that stops the walk
// as the file bound does, truncated, with the directories it did not finish unexamined. Files are
// read through a bounded buffer and at most to 128 MiB, and their security.capability attribute on
// the open descriptor (on platforms without file capabilities a record has none).

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/context.h"
#include "base/digest.h"
#include "base/error.h"
#include "base/file.h"
#include "collectors/fim/entry.h"

namespace stelvarin::collectors::fim {

// Selects the built-in root list: "full", or anything else for the credentials list.
using Scope = std::string;
inline const Scope kScopeCredentials = "credentials";
inline const Scope kScopeFull = "full";

// The credential, boot and scheduler files (13 roots).
const std::vector<std::string>& credentialRoots();
// The program directories, the credential roots and the firewall configuration (20 roots).
const std::vector<std::string>& fullRoots();
// The built-in list of a scope: the full list only for exactly "full".
const std::vector<std::string>& scopeRoots(const Scope& scope);

// Trims each text, drops empty and relative ones, cleans the rest lexically, drops duplicates
// and sorts the result in byte order.
std::vector<std::string> normalizeRoots(const std::vector<std::string>& roots);

// The bounds of one walk. The defaults are the agent's; tests lower them.
struct WalkLimits {
  size_t maxFiles = 50000;
  size_t maxDirEntries = 500000;
  int maxDepth = 12;
  size_t maxNameBytes = size_t{16} << 20;  // names of the listings being walked
  // The directories the walk entered and examined, by their paths: about 50,000 directories of
  // paths of 60 bytes.
  size_t maxDirBytes = size_t{16} << 20;
};

// Files are hashed up to this many bytes; the rest of a larger file is not read.
inline constexpr int64_t kMaxHashBytes = int64_t{128} << 20;

// The trees that are never entered.
bool isPseudoFS(std::string_view path);

struct walkResult {
  EntryMap entries;
  bool truncated = false;
  // The roots and directories the walk finished looking at, and the roots that do not exist.
  std::unordered_set<std::string> examined;
  // The device of each root whose status could be read.
  std::map<std::string, dev_t> rootDev;

  // Whether the walk is authoritative for path: it was examined itself, or walking up from its
  // parent meets only directories that no longer exist until an examined one is reached.
  bool covers(const std::string& path) const;
};

// Walks the roots in order. A done context ends the walk early; the caller then discards it.
walkResult buildEntries(const base::Context& ctx, const std::vector<std::string>& roots,
                        const WalkLimits& limits = {});

// The error of a path that is a symbolic link or not a regular file.
inline constexpr base::ErrorKind kNotRegularFile{"not a regular file"};
// The error of a file whose status before the open differs from the opened one.
inline constexpr base::ErrorKind kFileReplaced{"file replaced while being opened"};

// Opens path read-only without following a final symbolic link and without blocking on a FIFO
// or device. A link gives an error of kind kNotRegularFile, a missing path one of kNotExist.
base::Result<base::UniqueFd> openNoFollow(const std::string& path);

// The digest of the open file's extended attribute name, none when the file has no such
// attribute or its file system keeps none (and on platforms without them); path names the file
// in errors. The value is read into a small buffer first, which holds any file capability, and
// only a longer one again into a buffer larger than any extended attribute can be.
base::Result<OptionalDigest> attributeDigest(int fd, const char* name, const std::string& path);

struct HashResult {
  base::Sha256Digest digest{};
  OptionalDigest capability;  // of its security.capability attribute, when it has one
  struct stat st {};          // the status of the opened file
  bool truncated = false;
};

// Hashes the first 128 MiB of a regular file and its capability attribute. before, when given,
// is the status the caller read before; the opened file must be the same file. The context is
// checked between reads.
base::Result<HashResult> hashFile(const base::Context& ctx, const std::string& path,
                                  const struct stat* before);
// The same for name relative to the directory dirfd (AT_FDCWD for a path); path names the file
// in errors.
base::Result<HashResult> hashFileAt(const base::Context& ctx, int dirfd, const std::string& name,
                                    const std::string& path, const struct stat* before);

// Records one file or symbolic link whose status the caller read: none for a path that is
// missing or of another kind (anymore), else a record of the hashed file or link target (a link
// swapped in for the file since its status was read is recorded as the link), or an unreadable
// record made from the caller's status when reading failed.
std::optional<Entry> recordFile(const base::Context& ctx, const std::string& path,
                                const struct stat& st);
std::optional<Entry> recordFileAt(const base::Context& ctx, int dirfd, const std::string& name,
                                  const std::string& path, const struct stat& st);

}  // namespace stelvarin::collectors::fim
