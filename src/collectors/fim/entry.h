#pragma once

// File records, reported changes and the comparison of a walk with its baseline.
//
// A baseline holds up to 50,000 records for as long as the agent runs, so a record is kept
// compact: the digest as its 32 bytes, the mode as a number, the digest of a file capability
// (which few files have) out of line, and no copy of its path (the path is the key of the map
// that holds it). The texts a reader sees ("sha256:<hex>", "4755") are made only when a record
// is written out or turned into a change.
//
// A symbolic link is a record of its own, never followed: its hash is the digest of its target
// text, and a change of its target is a modification like a change of a file's content.

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/digest.h"
#include "base/json.h"

namespace stelvarin::collectors::fim {

// A digest that most records do not have, held out of line and shared between copies of a
// record. Compared by value.
class OptionalDigest {
 public:
  OptionalDigest() = default;
  explicit OptionalDigest(const base::Sha256Digest& d)
      : d_(std::make_shared<const base::Sha256Digest>(d)) {}
  explicit operator bool() const { return d_ != nullptr; }
  const base::Sha256Digest& operator*() const { return *d_; }
  void reset() { d_.reset(); }
  friend bool operator==(const OptionalDigest& a, const OptionalDigest& b) {
    return a.d_ == b.d_ || (a.d_ && b.d_ && *a.d_ == *b.d_);
  }

 private:
  std::shared_ptr<const base::Sha256Digest> d_;
};

// The record of one file or symbolic link.
struct Entry {
  base::Sha256Digest Hash{};  // meaningful only when hasHash; for a link, of its target text
  OptionalDigest Capability;  // of the file's security.capability attribute, when it has one
  int64_t Size = 0;           // for a link, the length of its target text
  int64_t MTime = 0;          // whole seconds since 1970; recorded, never compared
  uint32_t UID = 0;           // meaningful only when hasUID
  uint32_t GID = 0;           // meaningful only when hasGID
  uint16_t Mode = 0;          // with the set-id and sticky bits; meaningful only when hasMode
  bool hasHash = false;
  bool HashTruncated = false;  // the hash covers only the first 128 MiB (of a link: PATH_MAX)
  bool Unreadable = false;     // opening or reading the file failed
  bool hasMode = false;
  bool hasUID = false;
  bool hasGID = false;
  bool Link = false;  // a symbolic link
  // Made by an earlier version, which recorded only the nine permission bits and no file
  // capability: the first comparison takes both from the new record without reporting them.
  bool legacy = false;

  bool operator==(const Entry&) const = default;
};

// Records by absolute path, in byte order.
using EntryMap = std::map<std::string, Entry, std::less<>>;

inline constexpr std::string_view kHashPrefix = "sha256:";

// "sha256:" and 64 lower-case hex digits, or "" for a record without a hash.
std::string HashText(const Entry& e);
// The same text appended to out, without a text of its own.
void AppendHashText(std::string& out, const Entry& e);
// The capability's digest as a hash text, or "" for a record without one.
std::string CapabilityText(const Entry& e);
// The digest as "sha256:" and 64 lower-case hex digits, appended to out.
void AppendDigestText(std::string& out, const base::Sha256Digest& d);
// The mode as four octal digits ("0640", "4755"), or "" when the record has none.
std::string ModeText(const Entry& e);
std::string FormatMode(uint16_t mode);
// Reads a hash text as HashText writes it; false for any other text.
bool ParseHashText(std::string_view text, base::Sha256Digest& out);
// Reads a mode text as FormatMode writes it (four octal digits, at most 7777); false otherwise.
bool ParseModeText(std::string_view text, uint16_t& out);

// The mode (st_mode & 07777), owner and group of a file status. This platform always gives an
// owner and a group.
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
  std::string Capability{};  // the capability's digest now
  bool Link = false;         // the path is a symbolic link now
  bool WasLink = false;      // it was one in the baseline
  std::string Detected{};

  bool operator==(const Change&) const = default;
};

// The change as a JSON object, keys in field order.
base::Json ChangeToJson(const Change& c);

// compareEntry compares the new record of path with its baseline record (none when the path was
// not in the baseline) and returns the change, if any. A change of content, size or type (file
// or link) is a modification; otherwise a change of mode, owner, group or file capability is an
// attribute change. An unreadable record of unchanged size and type takes over the baseline's
// hash and capability, so that a file that cannot be read for a moment is neither reported nor
// loses them; cur is adjusted in place and is the record to store. Against a legacy baseline
// record only the nine permission bits of the mode are compared, and not the capability.
std::optional<Change> compareEntry(const std::string& path, Entry& cur, std::string_view detected,
                                   const Entry* was);

// The deletion of a baseline record.
Change deletedChange(const std::string& path, const Entry& was, std::string_view detected);

// diff compares a walk with the baseline: every record of current against its baseline record,
// then every baseline record missing from the walk, which is reported deleted when covers says
// the walk was authoritative for its path and otherwise copied into current unverified. Records
// adjusted by compareEntry are stored back. Changes come sorted by path; current, completed this
// way, is the new baseline. A baseline without links (made by an earlier version, which recorded
// none) takes the links of the walk without reporting them created.
std::vector<Change> diff(const EntryMap& baseline, EntryMap& current,
                         const std::function<bool(const std::string&)>& covers,
                         bool baselineHasLinks = true);

// The digest of an entry set: SHA-256 over, for every path in byte order,
// path NUL hash NUL size NUL mode NUL uid ":" gid, then NUL capability for a record with one
// and NUL "link" for a link, then LF, as "sha256:<hex>".
std::string rollupDigest(const EntryMap& entries);

}  // namespace stelvarin::collectors::fim
