#pragma once

// File records, reported changes and the comparison of a walk with its baseline.
//
// A baseline holds up to 50,000 records for as long as the agent runs, so a record is kept
// compact: the digest as its 32 bytes, the permission bits as a number, and no copy of its path
// (the path is the key of the map that holds it). The texts a reader sees ("sha256:<hex>",
// "0640") are made only when a record is written out or turned into a change.

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/digest.h"
#include "base/json.h"

namespace stelvarin::collectors::fim {

// The record of one file.
struct Entry {
  base::Sha256Digest Hash{};  // meaningful only when hasHash
  int64_t Size = 0;
  int64_t MTime = 0;  // whole seconds since 1970; recorded, never compared
  uint32_t UID = 0;   // meaningful only when hasUID
  uint32_t GID = 0;   // meaningful only when hasGID
  uint16_t Mode = 0;  // the nine permission bits; meaningful only when hasMode
  bool hasHash = false;
  bool HashTruncated = false;  // the hash covers only the first 128 MiB
  bool Unreadable = false;     // opening or reading the file failed
  bool hasMode = false;
  bool hasUID = false;
  bool hasGID = false;

  bool operator==(const Entry&) const = default;
};

// Records by absolute path, in byte order.
using EntryMap = std::map<std::string, Entry, std::less<>>;

inline constexpr std::string_view kHashPrefix = "sha256:";

// "sha256:" and 64 lower-case hex digits, or "" for a record without a hash.
std::string HashText(const Entry& e);
// The same text appended to out, without a text of its own.
void AppendHashText(std::string& out, const Entry& e);
// The permission bits as four octal digits ("0640"), or "" when the record has none.
std::string ModeText(const Entry& e);
std::string FormatMode(uint16_t mode);
// Reads a hash text as HashText writes it; false for any other text.
bool ParseHashText(std::string_view text, base::Sha256Digest& out);
// Reads a mode text as FormatMode writes it (four octal digits, at most 0777); false otherwise.
bool ParseModeText(std::string_view text, uint16_t& out);

// The mode, owner and group of a file status. This platform always gives an owner and a group.
struct FileMeta {
  uint16_t mode = 0;
  std::optional<uint32_t> uid;
  std::optional<uint32_t> gid;
};
FileMeta fileMeta(const struct stat& st);

enum class ChangeKind { kCreated, kModified, kAttr, kDeleted };
// "created", "modified", "attr", "deleted".
const char* ChangeKindText(ChangeKind k);
std::optional<ChangeKind> ParseChangeKind(std::string_view text);

inline constexpr std::string_view kDetectedWalk = "periodic_walk";
inline constexpr std::string_view kDetectedRealtime = "realtime";

// One reported change. Texts are kept as they are reported; empty texts and absent numbers are
// left out when the change is written.
struct Change {
  std::string Path{};
  ChangeKind Kind = ChangeKind::kCreated;  // written under the key "change"
  std::string Hash{};
  std::string WasHash{};
  bool HashTruncated = false;
  bool Unreadable = false;
  std::optional<int64_t> Size{};
  std::optional<int64_t> WasSize{};
  std::string Mode{};
  std::optional<uint32_t> UID{};
  std::optional<uint32_t> GID{};
  std::string Detected{};

  bool operator==(const Change&) const = default;
};

// The change as a JSON object, keys in field order.
base::Json ChangeToJson(const Change& c);

// compareEntry compares the new record of path with its baseline record (none when the path was
// not in the baseline) and returns the change, if any. An unreadable record of unchanged size
// takes over the baseline's hash, so that a file that cannot be read for a moment is neither
// reported nor loses its hash; cur is adjusted in place and is the record to store.
std::optional<Change> compareEntry(const std::string& path, Entry& cur, std::string_view detected,
                                   const Entry* was);

// The deletion of a baseline record.
Change deletedChange(const std::string& path, const Entry& was, std::string_view detected);

// diff compares a walk with the baseline: every record of current against its baseline record,
// then every baseline record missing from the walk, which is reported deleted when covers says
// the walk was authoritative for its path and otherwise copied into current unverified. Records
// adjusted by compareEntry are stored back. Changes come sorted by path; current, completed this
// way, is the new baseline.
std::vector<Change> diff(const EntryMap& baseline, EntryMap& current,
                         const std::function<bool(const std::string&)>& covers);

// The digest of an entry set: SHA-256 over, for every path in byte order,
// path NUL hash NUL size NUL mode NUL uid ":" gid LF, as "sha256:<hex>".
std::string rollupDigest(const EntryMap& entries);

}  // namespace stelvarin::collectors::fim
