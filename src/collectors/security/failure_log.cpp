#include "collectors/security/failure_log.h"

#include <algorithm>
#include <chrono>

namespace stelvarin::collectors::security {

namespace {

using namespace std::chrono_literals;

// The widest slot: an hour of counts then takes at most two slots per address, which 10,000
// addresses hold in far less than a table's budget.
constexpr int64_t kMaxResolution = 8192;
// About what one address takes beside its key and counts: its node in the map with the key's
// header and the vector's, its bucket slot, its node in the index, and the allocator's headers.
constexpr size_t kAddressOverhead = 224;

int64_t floorTo(int64_t v, int64_t width) {
  int64_t q = v / width;
  if (v % width != 0 && v < 0) --q;
  return q * width;
}

// Slots are dated in half seconds: an even key 2s is the instant s itself, an odd key 2s + 1 the
// time between s and s + 1. Whole-second stamps and finer ones then keep their order with every
// whole-second bound exactly: a failure at s is not after s, one at s.3 is.
int64_t keyOf(base::Time t) {
  const int64_t sec = floorUnixSeconds(t);
  return 2 * sec + (t != base::FromUnixSeconds(sec) ? 1 : 0);
}

// The time a slot counts as: its instant, or the middle of its second.
base::Time timeOf(int64_t key) {
  return base::FromUnixSeconds(floorTo(key, 2) / 2) + (key % 2 != 0 ? 500ms : 0ms);
}

// The slot of key at a width of width seconds: the key itself for one second, else the slot's
// first second.
int64_t slotOf(int64_t key, int64_t width) {
  return width == 1 ? key : 2 * floorTo(floorTo(key, 2) / 2, width);
}

}  // namespace

failureLog::failureLog(size_t max_ip, size_t max_bytes) : maxIP_(max_ip), maxBytes_(max_bytes) {}

size_t failureLog::addressCost(std::string_view ip) { return ip.size() + kAddressOverhead; }

failureLog::indexKey failureLog::indexOf(entry& e) { return {e.buckets.back().at, e.seq, &e}; }

void failureLog::touch(entry& e) {
  e.seq = ++seq_;
  auto node = byLast_.extract(e.where);
  node.value() = indexOf(e);
  // Failures mostly come in time order, so the address is mostly the newest of all.
  e.where = byLast_.insert(byLast_.end(), std::move(node));
}

void failureLog::rebuildIndex() {
  byLast_.clear();
  for (auto& [ip, e] : byIP_) e.where = byLast_.insert(indexOf(e)).first;
}

void failureLog::fit(entry& e) {
  if (e.buckets.capacity() == e.buckets.size()) return;
  bytes_ -= e.buckets.capacity() * sizeof(bucket);
  e.buckets = std::vector<bucket>(e.buckets.begin(), e.buckets.end());
  bytes_ += e.buckets.capacity() * sizeof(bucket);
}

bool failureLog::coarsen() {
  if (resolution_ >= kMaxResolution) return false;
  resolution_ *= 2;
  for (auto& [ip, e] : byIP_) {
    std::vector<bucket> merged;
    merged.reserve(e.buckets.size());
    for (const bucket& b : e.buckets) {
      const int64_t at = slotOf(b.at, resolution_);
      if (!merged.empty() && merged.back().at == at) {
        merged.back().count += b.count;
      } else {
        merged.push_back({at, b.count});
      }
    }
    bytes_ -= e.buckets.capacity() * sizeof(bucket);
    e.buckets = std::vector<bucket>(merged.begin(), merged.end());
    bytes_ += e.buckets.capacity() * sizeof(bucket);
  }
  rebuildIndex();
  return true;
}

void failureLog::addToNearest(entry& e, int64_t at, int64_t count) {
  auto pos = std::lower_bound(e.buckets.begin(), e.buckets.end(), at,
                              [](const bucket& b, int64_t t) { return b.at < t; });
  if (pos == e.buckets.end() ||
      (pos != e.buckets.begin() && at - std::prev(pos)->at < pos->at - at)) {
    --pos;
  }
  pos->count += count;
}

void failureLog::add(std::string_view ip, base::Time t, int64_t count) {
  if (count <= 0) return;
  const int64_t key = keyOf(t);
  auto it = byIP_.find(ip);
  if (it == byIP_.end()) {
    insert(ip, key, count);
  } else {
    addTo(it->second, key, count);
  }
}

failureLog::entry* failureLog::insert(std::string_view ip, int64_t key, int64_t count) {
  if (byIP_.size() >= maxIP_) evictOldest();
  const size_t need = addressCost(ip) + sizeof(bucket);
  while (bytes_ + need > maxBytes_ && coarsen()) {
  }
  while (bytes_ + need > maxBytes_ && !byIP_.empty()) evictOldest();
  if (bytes_ + need > maxBytes_) {
    evicted_ += count;  // a budget smaller than one address: nothing can be kept
    return nullptr;
  }
  if (resolution_ > 1) imprecise_ += count;
  auto it = byIP_.emplace(std::string(ip), entry{}).first;
  entry& e = it->second;
  e.ip = &it->first;
  e.buckets.reserve(1);
  e.buckets.push_back({slotOf(key, resolution_), count});
  e.seq = ++seq_;
  bytes_ += addressCost(ip) + e.buckets.capacity() * sizeof(bucket);
  e.where = byLast_.insert(byLast_.end(), indexOf(e));
  return &e;
}

void failureLog::addTo(entry& e, int64_t key, int64_t count) {
  for (;;) {
    const int64_t at = slotOf(key, resolution_);
    auto pos = std::lower_bound(e.buckets.begin(), e.buckets.end(), at,
                                [](const bucket& b, int64_t v) { return b.at < v; });
    if (pos == e.buckets.end() || pos->at != at) {
      const size_t cap = e.buckets.capacity();
      if (e.buckets.size() == cap) {
        // Room for half as many counts more, as long as the budget has it; else wider slots.
        const size_t grow = std::max<size_t>(1, cap / 2);
        if (bytes_ + grow * sizeof(bucket) > maxBytes_) {
          if (coarsen()) continue;
          imprecise_ += count;
          addToNearest(e, at, count);
          return;
        }
        const auto index = pos - e.buckets.begin();
        e.buckets.reserve(cap + grow);
        bytes_ += (e.buckets.capacity() - cap) * sizeof(bucket);
        pos = e.buckets.begin() + index;
      }
      pos = e.buckets.insert(pos, bucket{at, 0});
    }
    pos->count += count;
    if (pos + 1 == e.buckets.end()) touch(e);
    if (resolution_ > 1) imprecise_ += count;
    return;
  }
}

void failureLog::merge(const failureLog& other) {
  // Slots are taken over as they are: a slot of other's is a slot here too, or lies within one.
  for (const auto& key : other.byLast_) {
    const entry& from = *std::get<2>(key);
    auto b = from.buckets.begin();
    auto it = byIP_.find(*from.ip);
    entry* to = it != byIP_.end() ? &it->second : insert(*from.ip, b->at, b->count);
    if (it == byIP_.end()) ++b;
    for (; b != from.buckets.end(); ++b) {
      if (to != nullptr) {
        addTo(*to, b->at, b->count);
      } else {
        evicted_ += b->count;
      }
    }
  }
}

void failureLog::evictOldest() {
  if (byLast_.empty()) return;
  auto oldest = byLast_.begin();
  auto it = byIP_.find(*std::get<2>(*oldest)->ip);
  byLast_.erase(oldest);
  for (const bucket& b : it->second.buckets) evicted_ += b.count;
  bytes_ -= addressCost(it->first) + it->second.buckets.capacity() * sizeof(bucket);
  byIP_.erase(it);
}

void failureLog::prune(base::Time now) {
  const base::Time cutoff = now - 1h;
  for (auto it = byIP_.begin(); it != byIP_.end();) {
    auto& buckets = it->second.buckets;
    auto keep = std::find_if(buckets.begin(), buckets.end(),
                             [&](const bucket& b) { return timeOf(b.at) >= cutoff; });
    if (keep == buckets.end()) {
      byLast_.erase(it->second.where);
      bytes_ -= addressCost(it->first) + buckets.capacity() * sizeof(bucket);
      it = byIP_.erase(it);
      continue;
    }
    buckets.erase(buckets.begin(), keep);
    if (buckets.capacity() > 2 * buckets.size() + 1) fit(it->second);
    ++it;
  }
  // With room again, new failures are timed more finely; the wide slots already held stay
  // until they expire.
  if (resolution_ > 1 && bytes_ <= maxBytes_ / 4) resolution_ /= 2;
}

int64_t failureLog::before(std::string_view ip, base::Time t) const {
  auto it = byIP_.find(ip);
  if (it == byIP_.end()) return 0;
  const base::Time from = t - 1h;
  int64_t n = 0;
  for (const bucket& b : it->second.buckets) {
    const base::Time at = timeOf(b.at);
    if (from <= at && at < t) n += b.count;
  }
  return n;
}

std::vector<ipCount> failureLog::within(base::Time now, base::Duration window) const {
  std::vector<ipCount> out;
  const base::Time from = now - window;
  for (const auto& [ip, e] : byIP_) {
    int64_t n = 0;
    // Newest first: the slots before the window end the count.
    for (auto b = e.buckets.rbegin(); b != e.buckets.rend(); ++b) {
      const base::Time at = timeOf(b->at);
      if (at <= from) break;
      if (at <= now) n += b->count;
    }
    if (n > 0) out.push_back({ip, n});
  }
  return out;
}

std::vector<ipCount> failureLog::totals() const {
  std::vector<ipCount> out;
  out.reserve(byIP_.size());
  for (const auto& [ip, e] : byIP_) {
    int64_t n = 0;
    for (const bucket& b : e.buckets) n += b.count;
    out.push_back({ip, n});
  }
  return out;
}

std::vector<base::Time> failureLog::times(std::string_view ip) const {
  std::vector<base::Time> out;
  auto it = byIP_.find(ip);
  if (it == byIP_.end()) return out;
  for (const bucket& b : it->second.buckets) {
    out.insert(out.end(), static_cast<size_t>(b.count), timeOf(b.at));
  }
  return out;
}

}  // namespace stelvarin::collectors::security
