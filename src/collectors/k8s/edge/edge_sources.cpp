// The counting half of the edge tracker: per-window request sources and their probe events.
#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

// The hash's short-input paths are inlined rather than called through the library.
#define XXH_INLINE_ALL
#include <xxhash.h>

#include "base/hash.h"
#include "base/strings.h"
#include "collectors/k8s/edge/edge.h"

namespace stelvarin::collectors::k8s {

namespace {

constexpr uint32_t kNone = UINT32_MAX;
constexpr size_t kMaxHosts = 20;
constexpr size_t kMaxPaths = 20;
constexpr size_t kMaxPathHashes = 1000;
constexpr size_t kMaxAgents = 20;
constexpr size_t kAgentSampleChars = 300;
constexpr size_t kJoinCutBytes = 300;
// A kept host or path is cut to one byte more than any label shows, so an item too long for a
// label stays too long and is left out exactly as the whole text would be.
constexpr size_t kKeptBytes = kJoinCutBytes + 1;

constexpr std::array<std::string_view, kClassCount> kClassLabels = {
    "secret files", "admin pages",   "exploit paths",  "server actions",
    "GraphQL",      "crawler names", "your host names"};

bool v4Trackable(const uint8_t a[4]) {
  if (a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0) return false;  // unspecified
  if (a[0] == 127) return false;                                       // loopback
  if (a[0] == 10) return false;                                        // private
  if (a[0] == 172 && (a[1] & 0xF0) == 16) return false;
  if (a[0] == 192 && a[1] == 168) return false;
  if (a[0] == 169 && a[1] == 254) return false;          // link-local unicast
  if ((a[0] & 0xF0) == 224) return false;                // multicast, link-local multicast
  if (a[0] == 100 && (a[1] & 0xC0) == 64) return false;  // shared address space
  return true;
}

// The process's seed of hashes of texts others choose, copied when the program starts so that
// reading it on every record costs no more than a load.
const uint64_t kHashSeed = base::TextHashSeed();

}  // namespace

uint64_t edgeHashSeed() { return kHashSeed; }

// base::TextHash, written out here so that it is inlined into each record's hashes.
uint64_t edgeHash(std::string_view s) {
  return XXH3_64bits_withSeed(s.data(), s.size(), kHashSeed);
}

bool trackable(std::string_view address) {
  if (address.empty() || address.size() >= 64) return false;
  char buf[64];
  std::memcpy(buf, address.data(), address.size());
  buf[address.size()] = '\0';
  uint8_t a[16];
  if (inet_pton(AF_INET, buf, a) == 1) return v4Trackable(a);
  if (inet_pton(AF_INET6, buf, a) != 1) return false;
  static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::memcmp(a, kMapped, 12) == 0) return v4Trackable(a + 12);
  static const uint8_t kZero[16] = {};
  if (std::memcmp(a, kZero, 16) == 0) return false;                // unspecified
  if (std::memcmp(a, kZero, 15) == 0 && a[15] == 1) return false;  // loopback
  if ((a[0] & 0xFE) == 0xFC) return false;                         // unique local
  if (a[0] == 0xFE && (a[1] & 0xC0) == 0x80) return false;         // link-local unicast
  if (a[0] == 0xFF) return false;                                  // multicast
  return true;
}

std::string joinCut(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    size_t add = item.size() + (out.empty() ? 0 : 1);
    if (out.size() + add > kJoinCutBytes) break;
    if (!out.empty()) out += ',';
    out += item;
  }
  return out;
}

// Every record's hashes are worked out here, so the hash is inlined into it whole.
[[gnu::flatten]] recordHashes recordHashes::of(ClassSet classes, const accessRecord& rec) {
  recordHashes h;
  h.ip = edgeHash(rec.Client);
  // 0 marks "no host yet", so a host whose hash is 0 is taken as 1.
  if (!rec.Host.empty()) h.host = std::max<uint64_t>(edgeHash(rec.Host), 1);
  if (!rec.UserAgent.empty()) h.agent = edgeHash(rec.UserAgent);
  ClassSet only_claim;
  only_claim.Add(Class::CrawlerClaim);
  if (!classes.Empty() && classes != only_claim) h.path = edgeHash(rec.Path);
  return h;
}

sourceIndex::sourceIndex(size_t max_sources) {
  size_t cap = 16;
  while (cap < max_sources * 2) cap <<= 1;
  slots_.resize(cap);
  mask_ = cap - 1;
}

uint32_t sourceIndex::find(std::string_view ip, uint64_t hash,
                           const std::vector<edgeSource>& pool) const {
  const uint32_t tag = static_cast<uint32_t>(hash >> 32);
  for (size_t i = tag & mask_;; i = (i + 1) & mask_) {
    ++probes_;
    const slot& sl = slots_[i];
    if (sl.index == kNone) return kNone;
    if (sl.tag == tag && pool[sl.index].ip == ip) return sl.index;
  }
}

void sourceIndex::insert(uint64_t hash, uint32_t index) {
  const uint32_t tag = static_cast<uint32_t>(hash >> 32);
  size_t i = tag & mask_;
  for (++probes_; slots_[i].index != kNone; ++probes_) i = (i + 1) & mask_;
  slots_[i] = {index, tag};
  ++size_;
}

void sourceIndex::erase(uint64_t hash, uint32_t index) {
  size_t hole = static_cast<uint32_t>(hash >> 32) & mask_;
  for (++probes_; slots_[hole].index != index; ++probes_) {
    if (slots_[hole].index == kNone) return;
    hole = (hole + 1) & mask_;
  }
  --size_;
  // Backward shift: each later entry of the run moves into the hole when the hole lies on its
  // way from its home slot, and leaves a hole of its own. Every lookup still finds its entry,
  // no tombstones are left, and the run is looked at once.
  for (size_t j = (hole + 1) & mask_;; j = (j + 1) & mask_) {
    ++probes_;
    const slot sl = slots_[j];
    if (sl.index == kNone) break;
    const size_t home = sl.tag & mask_;
    if (((j - home) & mask_) >= ((j - hole) & mask_)) {
      slots_[hole] = sl;
      hole = j;
    }
  }
  slots_[hole] = {};
}

void edgeSource::reset() {
  ip.clear();
  agentQuick = hostQuick = 0;
  status0Count = 0;
  status0 = 0;
  status1 = {};
  classes = 0;
  sawDefault = hasAgent = firstAgentPending = host0Kept = sampleKept = false;
  // Most sources keep one host and one user agent, which host0 and agentSample hold: they are
  // left as they are (host0Kept and sampleKept now say they are unset), so an evicted source's
  // texts are not read, and their storage is reused.
  statuses.clear();
  hostHashes.clear();
  hosts.clear();
  agents.clear();
  // The rest is filled only once a source is flagged; an evicted source never was, so its
  // cold end is not touched.
  if (flagged) {
    claims.clear();
    pathHashes.clear();
    paths.clear();
  }
  flagged = false;
}

std::vector<statusCount> edgeSource::allStatuses() const {
  std::vector<statusCount> out;
  if (status0Count > 0) out.push_back({status0, status0Count});
  if (status1.n > 0) out.push_back(status1);
  out.insert(out.end(), statuses.begin(), statuses.end());
  return out;
}

int64_t edgeSource::requests() const {
  int64_t n = status0Count + status1.n;
  for (const auto& sc : statuses) n += sc.n;
  return n;
}

int64_t edgeSource::notFound() const {
  if (status0 == 404) return status0Count;
  if (status1.status == 404) return status1.n;
  for (const auto& sc : statuses) {
    if (sc.status == 404) return sc.n;
  }
  return 0;
}

std::vector<std::string> edgeSource::allHosts() const {
  std::vector<std::string> out;
  out.reserve(1 + hosts.size());
  if (host0Kept) out.push_back(host0);
  out.insert(out.end(), hosts.begin(), hosts.end());
  return out;
}

size_t edgeSource::textBytes() const {
  size_t n = (host0Kept ? host0.size() : 0) + (sampleKept ? agentSample.size() : 0);
  for (const auto& h : hosts) n += h.size();
  for (const auto& p : paths) n += p.size();
  return n;
}

// Whether a text of this many bytes may still be kept in the window. The first that does not
// fit closes the window to texts until it ends.
bool edgeTracker::keepText(size_t bytes) {
  if (textFull_) return false;
  if (bytes > textLimit_ - textBytes_) {
    textFull_ = true;
    return false;
  }
  textBytes_ += bytes;
  return true;
}

// Makes room for a new source, reusing an evicted one's storage; kNone when the table is full
// of flagged sources.
uint32_t edgeTracker::newSource(const std::string& ip, uint64_t hash) {
  uint32_t i;
  if (sources_.size() >= max_) {
    // The least recently counted unflagged source: the first live entry.
    for (;;) {
      if (recent_.empty()) return kNone;
      auto [idx, seq] = recent_.front();
      recent_.pop_front();
      if (marks_[idx].seq == seq) {
        i = idx;
        break;
      }
    }
    sources_.erase(marks_[i].ipHash, i);
    textBytes_ -= pool_[i].textBytes();
    pool_[i].reset();
  } else {
    i = static_cast<uint32_t>(pool_.size());
    pool_.emplace_back();
    marks_.emplace_back();
  }
  pool_[i].ip = ip;
  marks_[i].ipHash = hash;
  sources_.insert(hash, i);
  if (sources_.size() >= max_) prefetchNextVictim();
  return i;
}

// The next source to evict is cold by nature, and a new address comes every few records: its
// lines and its index slot are loaded now, so that the eviction finds them in the cache.
void edgeTracker::prefetchNextVictim() {
  while (!recent_.empty() && marks_[recent_.front().first].seq != recent_.front().second) {
    recent_.pop_front();
  }
  if (recent_.empty()) return;
  const uint32_t next = recent_.front().first;
  const char* cold = reinterpret_cast<const char*>(&pool_[next]);
  for (size_t off = 0; off < sizeof(edgeSource); off += 64) __builtin_prefetch(cold + off, 1);
  sources_.prefetch(marks_[next].ipHash);
  // Most entries behind it are stale by then; their marks are loaded for the next look.
  auto it = recent_.begin() + 1;
  for (int k = 0; k < 8 && it != recent_.end(); ++k, ++it) __builtin_prefetch(&marks_[it->first]);
}

// Moves an unflagged source to the most recent end of the recency queue.
void edgeTracker::touch(uint32_t i) {
  marks_[i].seq = ++seq_;
  recent_.emplace_back(i, seq_);
  // Stale entries pile up behind busy sources; drop them once they outnumber live ones.
  if (recent_.size() > 4 * max_ + 1024) {
    std::deque<std::pair<uint32_t, uint64_t>> live;
    for (const auto& [idx, sq] : recent_) {
      if (marks_[idx].seq == sq) live.emplace_back(idx, sq);
    }
    recent_.swap(live);
  }
}

void edgeTracker::count(ClassSet classes, const accessRecord& rec, const recordHashes& hashes) {
  uint32_t i = sources_.find(rec.Client, hashes.ip, pool_);
  if (i == kNone) {
    if (max_ == 0 || !trackable(rec.Client)) return;
    i = newSource(rec.Client, hashes.ip);
    if (i == kNone) return;
  }
  edgeSource& s = pool_[i];
  if (!s.flagged) touch(i);
  if (!rec.Full) s.sawDefault = true;
  if (const uint64_t h = hashes.host; h != 0 && h != s.hostQuick) {
    const std::string_view kept = std::string_view(rec.Host).substr(0, kKeptBytes);
    if (s.hostQuick == 0) {
      s.hostQuick = h;
      s.host0Kept = keepText(kept.size());
      if (s.host0Kept) s.host0.assign(kept);
    } else if (s.hostCount() < kMaxHosts &&
               std::find(s.hostHashes.begin(), s.hostHashes.end(), h) == s.hostHashes.end()) {
      s.hostHashes.push_back(h);
      if (keepText(kept.size())) s.hosts.emplace_back(kept);
    }
  }
  if (s.status0Count == 0) {
    s.status0 = rec.Status;
    s.status0Count = 1;
  } else if (s.status0 == rec.Status) {
    ++s.status0Count;
  } else if (s.status1.n == 0) {
    s.status1 = {rec.Status, 1};
  } else if (s.status1.status == rec.Status) {
    ++s.status1.n;
  } else {
    bool counted = false;
    for (auto& sc : s.statuses) {
      if (sc.status == rec.Status) {
        ++sc.n;
        counted = true;
        break;
      }
    }
    if (!counted) s.statuses.push_back({rec.Status, 1});
  }
  if (!rec.UserAgent.empty()) {
    const uint64_t h = hashes.agent;
    if (!s.hasAgent) {
      s.hasAgent = true;
      const std::string_view cut = truncatedRunes(rec.UserAgent, kAgentSampleChars);
      s.sampleKept = keepText(cut.size());
      if (s.sampleKept) s.agentSample.assign(cut);
      s.agentQuick = h;
      s.firstAgentPending = true;
    } else if (h != s.agentQuick) {
      if (s.firstAgentPending) {
        s.agents.push_back(s.agentQuick);
        s.firstAgentPending = false;
      }
      if (s.agents.size() < kMaxAgents &&
          std::find(s.agents.begin(), s.agents.end(), h) == s.agents.end()) {
        s.agents.push_back(h);
      }
    }
  }
  if (classes.Empty()) return;
  s.classes |= classes.bits;
  if (classes.Has(Class::CrawlerClaim)) {
    for (std::string_view c : builtinCrawlers().CrawlerClaims(rec.UserAgent)) {
      if (std::find(s.claims.begin(), s.claims.end(), c) == s.claims.end()) s.claims.push_back(c);
    }
  }
  ClassSet only_claim;
  only_claim.Add(Class::CrawlerClaim);
  if (classes != only_claim && s.pathHashes.size() < kMaxPathHashes) {
    const uint64_t h = hashes.path;
    auto pos = std::lower_bound(s.pathHashes.begin(), s.pathHashes.end(), h);
    if (pos == s.pathHashes.end() || *pos != h) {
      s.pathHashes.insert(pos, h);
      const std::string_view kept = std::string_view(rec.Path).substr(0, kKeptBytes);
      if (s.paths.size() < kMaxPaths && keepText(kept.size())) s.paths.emplace_back(kept);
    }
  }
  s.flagged = true;
  marks_[i].seq = 0;
}

spool::Event probeEvent(const edgeSource& s, base::Time window_start, base::Time now) {
  spool::Event e;
  e.V = 1;
  e.Type = "web.probe";
  e.Severity = "info";
  ClassSet set{s.classes};
  std::string labels, names;
  for (size_t c = 0; c < kClassCount; ++c) {
    if (!set.Has(static_cast<Class>(c))) continue;
    if (!labels.empty()) {
      labels += ", ";
      names += ',';
    }
    labels += kClassLabels[c];
    names += kClassNames[c];
  }
  const std::string start = std::to_string(base::UnixSeconds(window_start));
  std::string title;
  const size_t host_count = s.hostCount();
  if (host_count > 0) {
    title = s.ip + " probed " + std::to_string(host_count) +
            (host_count == 1 ? " site (" : " sites (") + labels + ")";
  } else {
    title = s.ip + " probed the cluster (" + labels + ")";
  }
  e.Title = truncateRunes(title, spool::kMaxTitleChars);
  e.OccurredAt = base::FormatRFC3339UTC(now);
  e.DedupeKey = "probe:" + s.ip + ":" + start;
  std::vector<statusCount> st = s.allStatuses();
  std::stable_sort(st.begin(), st.end(), [](const statusCount& a, const statusCount& b) {
    return a.n != b.n ? a.n > b.n : a.status < b.status;
  });
  std::vector<std::string> st_text;
  st_text.reserve(st.size());
  for (const auto& sc : st)
    st_text.push_back(std::to_string(sc.status) + ":" + std::to_string(sc.n));
  std::vector<std::string> claims(s.claims.begin(), s.claims.end());
  e.Labels = {
      {"signature_version", builtinCrawlers().list.Version},
      {"source_ip", s.ip},
      {"requests", std::to_string(s.requests())},
      {"not_found", std::to_string(s.notFound())},
      {"hosts", joinCut(s.allHosts())},
      {"hosts_count", std::to_string(host_count)},
      {"classes", names},
      {"paths", joinCut(s.paths)},
      {"paths_total", std::to_string(s.pathHashes.size())},
      {"statuses", joinCut(st_text)},
      {"crawler_claims", joinCut(claims)},
      {"ua_count", std::to_string(s.agentCount())},
      {"ua_sample", std::string(s.sample())},
      {"format", s.sawDefault ? "default" : "json"},
      {"window_start", start},
  };
  return e;
}

flushResult edgeTracker::Flush(base::Time now) {
  flushResult out;
  std::vector<edgeSource> old_pool;
  sourceIndex old_index(max_);
  std::deque<std::pair<uint32_t, uint64_t>> old_recent;
  base::Time start;
  {
    std::lock_guard lock(mu_);
    out.stats.lines = lines_;
    out.stats.unparsed = unparsed_;
    out.stats.truncated = truncated_;
    out.stats.exposuresDropped = exposuresDropped_;
    out.exposures = std::move(exposures_);
    exposures_.clear();
    start = windowStart_;
    // The old window is swapped out here and read and freed after the lock is released; the
    // new window's empty index was made before the lock was taken.
    old_pool.swap(pool_);
    marks_.clear();
    std::swap(old_index, sources_);
    slotsHint_.store(sources_.slots(), std::memory_order_relaxed);
    old_recent.swap(recent_);
    lines_ = unparsed_ = truncated_ = exposuresDropped_ = 0;
    textBytes_ = 0;
    textFull_ = false;
    windowStart_ = now;
    prune(now);
  }
  std::vector<std::pair<int64_t, const edgeSource*>> flagged;  // with its requests
  for (const auto& s : old_pool) {
    if (s.flagged) flagged.emplace_back(s.requests(), &s);
  }
  auto busier = [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second->ip < b.second->ip;
  };
  const size_t shown = std::min(flagged.size(), kEdgeMaxProbes);
  std::partial_sort(flagged.begin(), flagged.begin() + static_cast<ptrdiff_t>(shown), flagged.end(),
                    busier);
  out.stats.flagged = static_cast<int64_t>(flagged.size());
  out.stats.dropped = static_cast<int64_t>(flagged.size() - shown);
  out.probes.reserve(shown);
  for (size_t i = 0; i < shown; ++i) {
    out.probes.push_back(probeEvent(*flagged[i].second, start, now));
  }
  return out;
}

}  // namespace stelvarin::collectors::k8s
