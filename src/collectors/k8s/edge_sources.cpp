// The counting half of the edge tracker: per-window request sources and their probe events.
#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "base/strings.h"
#include "collectors/k8s/edge.h"

namespace stelvarin::collectors::k8s {

namespace {

// Marks the end of the recency list, an entry outside it, and a failed newSource, so it must not
// be used as a pool index.
constexpr uint32_t kNone = UINT32_MAX;
constexpr size_t kMaxHosts = 20;
constexpr size_t kMaxPaths = 20;
// Distinct paths beyond this are not counted, so the paths_total label stops at 1000.
constexpr size_t kMaxPathHashes = 1000;
constexpr size_t kMaxAgents = 20;
constexpr size_t kAgentSampleChars = 300;
constexpr size_t kJoinCutBytes = 300;
// A kept host or path is cut to one byte more than any label shows, so an item too long for a
// label stays too long and is left out exactly as the whole text would be.
constexpr size_t kKeptBytes = kJoinCutBytes + 1;

// Indexed by the numeric value of Class, in step with kClassNames; a new class needs its label at
// the same position.
constexpr std::array<std::string_view, kClassCount> kClassLabels = {
    "secret files",   "admin pages",   "exploit paths",  "server actions",
    "GraphQL",        "crawler names", "your host names"};

bool v4Trackable(const uint8_t a[4]) {
  if (a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0) return false;  // unspecified
  if (a[0] == 127) return false;                                      // loopback
  if (a[0] == 10) return false;                                       // private
  // The mask keeps the high four bits: 172.31 gives 31 & 0xF0 = 16 and is refused, 172.32 gives 32
  // and passes.
  if (a[0] == 172 && (a[1] & 0xF0) == 16) return false;
  if (a[0] == 192 && a[1] == 168) return false;
  if (a[0] == 169 && a[1] == 254) return false;          // link-local unicast
  if ((a[0] & 0xF0) == 224) return false;                // multicast, link-local multicast
  if (a[0] == 100 && (a[1] & 0xC0) == 64) return false;  // shared address space
  return true;
}

}  // namespace

// FNV-1a: XOR first, then multiply, wrapping modulo 2^64. The source tables compare these hashes
// instead of full texts, so two texts with the same hash count as one.
uint64_t fnv1a64(std::string_view s) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// inet_pton needs a terminated string and the view may have no terminator, so the address is
// copied. Text of 64 bytes or more is refused before the copy, which leaves room for the zero
// byte.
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
  if (std::memcmp(a, kZero, 16) == 0) return false;                        // unspecified
  if (std::memcmp(a, kZero, 15) == 0 && a[15] == 1) return false;          // loopback
  if ((a[0] & 0xFE) == 0xFC) return false;                                 // unique local
  if (a[0] == 0xFE && (a[1] & 0xC0) == 0x80) return false;                 // link-local unicast
  if (a[0] == 0xFF) return false;                                          // multicast
  return true;
}

// Joins whole items with commas and stops at the first that does not fit; later, shorter ones are
// not tried. After 200 bytes an item of 99 still fits, since 200 + 1 + 99 = 300, while one of 100
// ends the list.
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

// Clearing keeps the storage of the vectors for the next address. A field left out here would
// carry the evicted source's figures over to the new one.
void edgeSource::reset() {
  ip.clear();
  requests = notFound = 0;
  prev = next = kNone;
  classes = 0;
  sawDefault = flagged = sampleWhole = false;
  statuses.clear();
  hostHashes.clear();
  hosts.clear();
  agents.clear();
  agentSample.clear();
  claims.clear();
  pathHashes.clear();
  paths.clear();
}

// The entry must be in the list. For one outside it both links are kNone, so head_ and tail_ would
// be set to kNone and the whole list lost.
void edgeTracker::unlink(uint32_t i) {
  edgeSource& s = pool_[i];
  if (s.prev != kNone) {
    pool_[s.prev].next = s.next;
  } else {
    head_ = s.next;
  }
  if (s.next != kNone) {
    pool_[s.next].prev = s.prev;
  } else {
    tail_ = s.prev;
  }
  s.prev = s.next = kNone;
}

// The tail is the source seen last, so the head is the one idle longest and the first to be
// evicted. The entry must not be in the list already.
void edgeTracker::pushRecent(uint32_t i) {
  edgeSource& s = pool_[i];
  s.prev = tail_;
  s.next = kNone;
  if (tail_ != kNone) {
    pool_[tail_].next = i;
  } else {
    head_ = i;
  }
  tail_ = i;
}

// Makes room for a new source, reusing an evicted one's storage; kNone when the table is full
// of flagged sources.
uint32_t edgeTracker::newSource(const std::string& ip) {
  uint32_t i;
  if (sources_.size() >= max_) {
    // Flagged sources are taken out of the list, so an empty list in a full table leaves nothing
    // to evict.
    if (head_ == kNone) return kNone;
    i = head_;
    unlink(i);
    // The map entry is taken out while the pool still holds the old address; reset clears that
    // key. The node is then reused under the new address.
    auto node = sources_.extract(pool_[i].ip);
    pool_[i].reset();
    pool_[i].ip = ip;
    node.key() = ip;
    node.mapped() = i;
    sources_.insert(std::move(node));
  } else {
    i = static_cast<uint32_t>(pool_.size());
    // Growing the pool may move its entries, which is why the sources are linked by index and not
    // by pointer.
    pool_.emplace_back();
    pool_[i].ip = ip;
    sources_.emplace(ip, i);
  }
  pushRecent(i);
  return i;
}

// Adds one request to its source. Takes no lock itself, though it changes the same pool and map
// that Flush swaps under mu_.
void edgeTracker::count(ClassSet classes, const accessRecord& rec) {
  uint32_t i;
  if (auto it = sources_.find(rec.Client); it != sources_.end()) {
    i = it->second;
    // A flagged source is outside the list and must not be unlinked again; one already at the tail
    // needs no move.
    if (!pool_[i].flagged && tail_ != i) {
      unlink(i);
      pushRecent(i);
    }
  } else {
    // The address is parsed just for a client not in the table yet; a known one passed this check
    // when it was added.
    if (max_ == 0 || !trackable(rec.Client)) return;
    i = newSource(rec.Client);
    if (i == kNone) return;
  }
  // Taken after newSource, which may move the pool.
  edgeSource& s = pool_[i];
  ++s.requests;
  if (rec.Status == 404) ++s.notFound;
  if (!rec.Full) s.sawDefault = true;
  // The hash covers the whole host, so two long names that differ after the cut still count as
  // two. Both vectors grow together, so the limit on hosts bounds the hashes too.
  if (!rec.Host.empty() && s.hosts.size() < kMaxHosts) {
    uint64_t h = fnv1a64(rec.Host);
    if (std::find(s.hostHashes.begin(), s.hostHashes.end(), h) == s.hostHashes.end()) {
      s.hostHashes.push_back(h);
      s.hosts.emplace_back(rec.Host.substr(0, kKeptBytes));
    }
  }
  bool counted = false;
  for (auto& sc : s.statuses) {
    if (sc.status == rec.Status) {
      ++sc.n;
      counted = true;
      break;
    }
  }
  if (!counted) s.statuses.push_back({rec.Status, 1});
  if (!rec.UserAgent.empty()) {
    // The first agent's hash is agents[0]; an agent equal to the whole sample needs no hash.
    if (!(s.sampleWhole && rec.UserAgent == s.agentSample)) {
      if (s.agents.size() < kMaxAgents) {
        uint64_t h = fnv1a64(rec.UserAgent);
        if (std::find(s.agents.begin(), s.agents.end(), h) == s.agents.end()) {
          s.agents.push_back(h);
        }
      }
      if (s.agentSample.empty()) {
        s.agentSample = truncateRunes(rec.UserAgent, kAgentSampleChars);
        // True when nothing was cut off. A shortened sample could equal a different agent's text,
        // so then the hashes decide.
        s.sampleWhole = s.agentSample.size() == rec.UserAgent.size();
      }
    }
  }
  // Ordinary requests stop here, having added to the totals; the event of a source flagged later
  // thus covers its ordinary traffic too.
  if (classes.Empty()) return;
  s.classes |= classes.bits;
  if (classes.Has(Class::CrawlerClaim)) {
    for (std::string_view c : builtinCrawlers().CrawlerClaims(rec.UserAgent)) {
      if (std::find(s.claims.begin(), s.claims.end(), c) == s.claims.end()) s.claims.push_back(c);
    }
  }
  // A crawler claim comes from the user agent and says nothing about the path, so a request with
  // just that class flags the source but records no path.
  ClassSet only_claim;
  only_claim.Add(Class::CrawlerClaim);
  if (classes != only_claim && s.pathHashes.size() < kMaxPathHashes) {
    uint64_t h = fnv1a64(rec.Path);
    // The hashes stay sorted for the binary search, while the first 20 distinct paths are kept as
    // text in order of arrival.
    auto pos = std::lower_bound(s.pathHashes.begin(), s.pathHashes.end(), h);
    if (pos == s.pathHashes.end() || *pos != h) {
      s.pathHashes.insert(pos, h);
      if (s.paths.size() < kMaxPaths) s.paths.emplace_back(rec.Path.substr(0, kKeptBytes));
    }
  }
  // Flagging takes the source out of the eviction list until the next Flush. It must happen once
  // per source, since unlink needs an entry that is still linked.
  if (!s.flagged) {
    s.flagged = true;
    unlink(i);
  }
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
  // The hosts are capped, so the title names at most 20 sites.
  if (!s.hosts.empty()) {
    title = s.ip + " probed " + std::to_string(s.hosts.size()) +
            (s.hosts.size() == 1 ? " site (" : " sites (") + labels + ")";
  } else {
    title = s.ip + " probed the cluster (" + labels + ")";
  }
  e.Title = truncateRunes(title, spool::kMaxTitleChars);
  e.OccurredAt = base::FormatRFC3339UTC(now);
  // The window start is part of the key, so the same address gets a new key in the next window.
  e.DedupeKey = "probe:" + s.ip + ":" + start;
  std::vector<statusCount> st = s.statuses;
  // Most frequent status first, ties by the lower code: 301 three times, 404 seven times and 200
  // three times give "404:7,200:3,301:3".
  std::stable_sort(st.begin(), st.end(), [](const statusCount& a, const statusCount& b) {
    return a.n != b.n ? a.n > b.n : a.status < b.status;
  });
  std::vector<std::string> st_text;
  st_text.reserve(st.size());
  for (const auto& sc : st) st_text.push_back(std::to_string(sc.status) + ":" + std::to_string(sc.n));
  std::vector<std::string> claims(s.claims.begin(), s.claims.end());
  e.Labels = {
      {"signature_version", builtinCrawlers().list.Version},
      {"source_ip", s.ip},
      {"requests", std::to_string(s.requests)},
      {"not_found", std::to_string(s.notFound)},
      {"hosts", joinCut(s.hosts)},
      {"hosts_count", std::to_string(s.hosts.size())},
      {"classes", names},
      {"paths", joinCut(s.paths)},
      {"paths_total", std::to_string(s.pathHashes.size())},
      {"statuses", joinCut(st_text)},
      {"crawler_claims", joinCut(claims)},
      {"ua_count", std::to_string(s.agents.size())},
      {"ua_sample", s.agentSample},
      {"format", s.sawDefault ? "default" : "json"},
      {"window_start", start},
  };
  return e;
}

flushResult edgeTracker::Flush(base::Time now) {
  flushResult out;
  std::vector<edgeSource> old_pool;
  std::unordered_map<std::string, uint32_t> old_sources;
  base::Time start;
  {
    // Counters, exposures, pool and map change over under one lock, so a window's figures belong
    // together.
    std::lock_guard lock(mu_);
    out.stats.lines = lines_;
    out.stats.unparsed = unparsed_;
    out.stats.exposuresDropped = exposuresDropped_;
    out.exposures = std::move(exposures_);
    // A moved-from container has no promised content; clearing it makes the new window start
    // empty.
    exposures_.clear();
    start = windowStart_;
    // The old window is swapped out here and read and freed after the lock is released.
    old_pool.swap(pool_);
    old_sources.swap(sources_);
    sources_.reserve(std::min<size_t>(max_, 1 << 16));
    // The old indices mean nothing in the new, empty pool.
    head_ = tail_ = kNone;
    lines_ = unparsed_ = exposuresDropped_ = 0;
    windowStart_ = now;
    prune(now);
  }
  // These pointers stay valid because old_pool is local and not changed any more.
  std::vector<const edgeSource*> flagged;
  for (const auto& s : old_pool) {
    if (s.flagged) flagged.push_back(&s);
  }
  // The address breaks ties, so the choice of probes does not depend on pool order.
  auto busier = [](const edgeSource* a, const edgeSource* b) {
    return a->requests != b->requests ? a->requests > b->requests : a->ip < b->ip;
  };
  const size_t shown = std::min(flagged.size(), kEdgeMaxProbes);
  std::partial_sort(flagged.begin(), flagged.begin() + static_cast<ptrdiff_t>(shown),
                    flagged.end(), busier);
  out.stats.flagged = static_cast<int64_t>(flagged.size());
  // Flagged sources beyond the limit get no event but are still counted: with a limit of L and L +
  // 3 flagged, this is 3.
  out.stats.dropped = static_cast<int64_t>(flagged.size() - shown);
  out.probes.reserve(shown);
  for (size_t i = 0; i < shown; ++i) out.probes.push_back(probeEvent(*flagged[i], start, now));
  return out;
}

}  // namespace stelvarin::collectors::k8s
