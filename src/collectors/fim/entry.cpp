/*
 * Turns file records into text and back, compares a walk's records with a baseline, and digests a
 * whole set of records. diff steps through both sorted maps, hands the records it compares to
 * compareEntry, builds deletions with deletedChange, and leaves current as the next baseline.
 * compareEntry may rewrite the record it is given, so current is ready to be stored or digested
 * only after diff has run. Reported changes and the rollup both spell their digests through
 * AppendDigestText.
 */
#include "collectors/fim/entry.h"

#include <algorithm>
#include <array>
#include <charconv>

namespace stelvarin::collectors::fim {

std::string HashText(const Entry& e) {
  std::string out;
  AppendHashText(out, e);
  return out;
}

void AppendHashText(std::string& out, const Entry& e) {
  if (e.hasHash) AppendDigestText(out, e.Hash);
}

void AppendDigestText(std::string& out, const base::Sha256Digest& d) {
  static constexpr char kDigits[] = "0123456789abcdef";
  char hex[2 * std::tuple_size_v<base::Sha256Digest>];
  for (size_t i = 0; i < d.size(); ++i) {
    hex[2 * i] = kDigits[d[i] >> 4];
    hex[2 * i + 1] = kDigits[d[i] & 0xf];
  }
  out.append(kHashPrefix);
  out.append(hex, sizeof hex);
}

std::string CapabilityText(const Entry& e) {
  std::string out;
  if (e.Capability) AppendDigestText(out, *e.Capability);
  return out;
}

std::string FormatMode(uint16_t mode) {
  std::string out(4, '0');
  // The lowest three bits fill the last place, so the loop runs from right to left: 04755 gives 5,
  // 5, 7 and then 4. Bits above the lowest twelve are dropped.
  for (int i = 3; i >= 0; --i) {
    out[static_cast<size_t>(i)] = static_cast<char>('0' + (mode & 7));
    mode >>= 3;
  }
  return out;
}

std::string ModeText(const Entry& e) { return e.hasMode ? FormatMode(e.Mode) : std::string(); }

// out is overwritten even when the digits turn out to be bad, so a caller may use it only after a
// true result. A text of the wrong length or prefix leaves it as it was.
bool ParseHashText(std::string_view text, base::Sha256Digest& out) {
  if (text.size() != kHashPrefix.size() + 64 || !text.starts_with(kHashPrefix)) return false;
  text.remove_prefix(kHashPrefix.size());
  // Every record of a manifest has a hash, so its digits are looked up, not tested in turn.
  static constexpr auto kNibble = [] {
    std::array<int16_t, 256> t{};
    t.fill(-1);
    for (int c = '0'; c <= '9'; ++c) t[static_cast<size_t>(c)] = static_cast<int16_t>(c - '0');
    for (int c = 'a'; c <= 'f'; ++c) t[static_cast<size_t>(c)] = static_cast<int16_t>(c - 'a' + 10);
    return t;
  }();
  int bad = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    const int hi = kNibble[static_cast<unsigned char>(text[2 * i])];
    const int lo = kNibble[static_cast<unsigned char>(text[2 * i + 1])];
    // A -1 from the table sets the sign bit of bad, and no later OR can clear it, so one test
    // after the loop covers all 64 digits.
    bad |= hi | lo;
    out[i] = static_cast<uint8_t>((hi & 0xF) << 4 | (lo & 0xF));
  }
  return bad >= 0;
}

bool ParseModeText(std::string_view text, uint16_t& out) {
  if (text.size() != 4) return false;
  unsigned v = 0;
  for (char c : text) {
    if (c < '0' || c > '7') return false;
    v = v * 8 + static_cast<unsigned>(c - '0');
  }
  if (v > 07777) return false;
  out = static_cast<uint16_t>(v);
  return true;
}

FileMeta fileMeta(const struct stat& st) {
  // The mask drops the file type bits: S_IFREG | 02644 becomes 02644.
  return FileMeta{static_cast<uint16_t>(st.st_mode & 07777), static_cast<uint32_t>(st.st_uid),
                  static_cast<uint32_t>(st.st_gid)};
}

const char* ChangeKindText(ChangeKind k) {
  switch (k) {
    case ChangeKind::kCreated:
      return "created";
    case ChangeKind::kModified:
      return "modified";
    case ChangeKind::kAttr:
      return "attr";
    case ChangeKind::kDeleted:
      return "deleted";
  }
  return "";
}

std::optional<ChangeKind> ParseChangeKind(std::string_view text) {
  for (ChangeKind k :
       {ChangeKind::kCreated, ChangeKind::kModified, ChangeKind::kAttr, ChangeKind::kDeleted}) {
    if (text == ChangeKindText(k)) return k;
  }
  return std::nullopt;
}

base::Json ChangeToJson(const Change& c) {
  base::Json j = base::Json::object();
  j["path"] = c.Path;
  j["change"] = ChangeKindText(c.Kind);
  if (!c.Hash.empty()) j["hash"] = c.Hash;
  if (!c.WasHash.empty()) j["was_hash"] = c.WasHash;
  if (c.HashTruncated) j["hash_truncated"] = true;
  if (c.Unreadable) j["unreadable"] = true;
  // Size, uid and gid are tested for presence, not for zero, so an empty file still gets a size of
  // 0 and root a uid of 0.
  if (c.Size) j["size"] = *c.Size;
  if (c.WasSize) j["was_size"] = *c.WasSize;
  if (!c.Mode.empty()) j["mode"] = c.Mode;
  if (c.UID) j["uid"] = *c.UID;
  if (c.GID) j["gid"] = *c.GID;
  if (!c.Capability.empty()) j["capability"] = c.Capability;
  if (c.Link) j["link"] = true;
  if (c.WasLink) j["was_link"] = true;
  j["detected"] = c.Detected;
  return j;
}

namespace {

// An absent owner becomes nullopt, which differs from uid 0, and a leftover UID value is ignored.
std::optional<uint32_t> uidOf(const Entry& e) {
  return e.hasUID ? std::optional<uint32_t>(e.UID) : std::nullopt;
}
std::optional<uint32_t> gidOf(const Entry& e) {
  return e.hasGID ? std::optional<uint32_t>(e.GID) : std::nullopt;
}

}  // namespace

std::optional<Change> compareEntry(const std::string& path, Entry& cur, std::string_view detected,
                                   const Entry* was) {
  Change c;
  c.Path = path;
  c.Detected = std::string(detected);
  // What every kind but a deletion tells of the path now.
  auto now = [&] {
    c.Hash = HashText(cur);
    c.HashTruncated = cur.HashTruncated;
    c.Mode = ModeText(cur);
    c.UID = uidOf(cur);
    c.GID = gidOf(cur);
    c.Capability = CapabilityText(cur);
    c.Link = cur.Link;
  };
  if (was == nullptr) {
    c.Kind = ChangeKind::kCreated;
    now();
    c.Unreadable = cur.Unreadable;
    c.Size = cur.Size;
    return c;
  }
  const bool type_changed = cur.Link != was->Link;
  // This has to come before the hashes and capabilities are compared. With size 5 in both records
  // the old hash is copied, so the tests below find no difference in content. A changed size or
  // type means that the old hash no longer describes the path, so it is not copied.
  if (cur.Unreadable && cur.Size == was->Size && !type_changed) {
    cur.hasHash = was->hasHash;
    cur.Hash = was->Hash;
    cur.HashTruncated = was->HashTruncated;
    cur.Capability = was->Capability;
  }
  // A hash missing on either side proves nothing, so it counts as no difference.
  const bool hashes_differ = cur.hasHash && was->hasHash && cur.Hash != was->Hash;
  if (cur.Size != was->Size || hashes_differ || type_changed) {
    c.Kind = ChangeKind::kModified;
    now();
    c.WasHash = HashText(*was);
    c.Unreadable = cur.Unreadable;
    c.Size = cur.Size;
    c.WasSize = was->Size;
    c.WasLink = was->Link;
    return c;
  }
  // A legacy record knows only the nine permission bits and no capability.
  const uint16_t mode_mask = was->legacy ? 0777 : 07777;
  // Under the legacy mask 04644 equals 0644, while 04600 still differs from it.
  const bool mode_differs = cur.hasMode != was->hasMode ||
                            (cur.hasMode && (cur.Mode & mode_mask) != (was->Mode & mode_mask));
  const bool capability_differs = !was->legacy && cur.Capability != was->Capability;
  if (mode_differs || capability_differs || uidOf(cur) != uidOf(*was) ||
      gidOf(cur) != gidOf(*was)) {
    // Size and WasSize stay empty in an attribute change, since the two are equal at this point.
    c.Kind = ChangeKind::kAttr;
    now();
    c.WasHash = HashText(*was);
    c.WasLink = was->Link;
    return c;
  }
  return std::nullopt;
}

Change deletedChange(const std::string& path, const Entry& was, std::string_view detected) {
  Change c;
  c.Path = path;
  c.Kind = ChangeKind::kDeleted;
  c.WasHash = HashText(was);
  c.WasSize = was.Size;
  c.WasLink = was.Link;
  c.Detected = std::string(detected);
  return c;
}

std::vector<Change> diff(const EntryMap& baseline, EntryMap& current,
                         const std::function<bool(const std::string&)>& covers,
                         bool baselineHasLinks) {
  std::vector<Change> changes;
  // Both maps are sorted by path, so one pass over each pairs the records up. Baseline records
  // missing from the walk are collected first and inserted afterwards, so the pass never walks
  // over records it has just added.
  std::vector<EntryMap::const_iterator> carried;
  auto b = baseline.begin();
  for (auto& [path, entry] : current) {
    while (b != baseline.end() && b->first < path) {
      if (covers(b->first)) {
        changes.push_back(deletedChange(b->first, b->second, kDetectedWalk));
      } else {
        carried.push_back(b);
      }
      ++b;
    }
    const Entry* was = nullptr;
    if (b != baseline.end() && b->first == path) {
      was = &b->second;
      ++b;
    }
    // The link stays in current, so the next comparison finds it in the baseline. A path that was
    // a plain file in the baseline has was set and is still compared.
    if (!was && entry.Link && !baselineHasLinks) continue;
    if (auto c = compareEntry(path, entry, kDetectedWalk, was)) changes.push_back(std::move(*c));
  }
  // What is left sorts after the last path of the walk; for an empty walk that is the whole
  // baseline.
  for (; b != baseline.end(); ++b) {
    if (covers(b->first)) {
      changes.push_back(deletedChange(b->first, b->second, kDetectedWalk));
    } else {
      carried.push_back(b);
    }
  }
  for (const auto& it : carried) current.emplace(it->first, it->second);
  // The pass above already yields the changes in path order; a path has at most one change.
  return changes;
}

// MTime, HashTruncated, Unreadable and legacy don't enter the digest, so sets that differ only in
// these give the same result. An empty set gives the digest of no bytes.
std::string rollupDigest(const EntryMap& entries) {
  base::Sha256Stream h;
  std::string buf;
  buf.reserve(64 << 10);
  char num[32];
  for (const auto& [path, e] : entries) {
    buf.append(path);
    buf.push_back('\0');
    AppendHashText(buf, e);
    buf.push_back('\0');
    auto r = std::to_chars(num, num + sizeof num, e.Size);
    buf.append(num, r.ptr);
    buf.push_back('\0');
    // An absent mode leaves the field empty but keeps its separators, so it can't be mistaken for
    // a mode of 0000.
    if (e.hasMode) buf.append(FormatMode(e.Mode));
    buf.push_back('\0');
    if (e.hasUID) {
      r = std::to_chars(num, num + sizeof num, e.UID);
      buf.append(num, r.ptr);
    }
    buf.push_back(':');
    if (e.hasGID) {
      r = std::to_chars(num, num + sizeof num, e.GID);
      buf.append(num, r.ptr);
    }
    if (e.Capability) {
      buf.push_back('\0');
      AppendDigestText(buf, *e.Capability);
    }
    if (e.Link) {
      buf.push_back('\0');
      buf.append("link");
    }
    buf.push_back('\n');
    // Flushing at 60 KiB leaves 4 KiB of the reserved 64 KiB for the record that crosses the mark,
    // so buf has to grow only for a longer record.
    if (buf.size() >= (60 << 10)) {
      h.Update(buf);
      buf.clear();
    }
  }
  h.Update(buf);
  std::string out(kHashPrefix);
  out += base::HexLower(h.Final());
  return out;
}

}  // namespace stelvarin::collectors::fim
