#include "collectors/security/bruteforce.h"

#include <algorithm>

#include "collectors/security/gauges.h"

namespace stelvarin::collectors::security {

namespace {

using namespace std::chrono_literals;

constexpr int64_t kRetentionSeconds = 86700;  // 24 h 5 min of per-minute counts
constexpr int64_t kBucketSeconds = 300;
constexpr int kMaxBucket = 288;
constexpr int kMinHistory = 12;  // one hour of five-minute intervals
constexpr int64_t kBurstFloor = 50;
constexpr int64_t kBurstFactor = 10;
constexpr int64_t kAddressThreshold = 10;
constexpr size_t kMaxAddressGauges = 5;

int64_t minuteStart(base::Time t) {
  return std::chrono::floor<std::chrono::minutes>(t).time_since_epoch() / 1s;
}

int64_t floorSeconds(base::Time t) {
  return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
}

}  // namespace

void failureLog::reindex(const std::string& ip, base::Time old_last, base::Time new_last) {
  if (old_last == new_last) return;
  auto node = byLast_.extract(indexKey{old_last, &ip});
  if (node.empty()) {
    byLast_.insert({new_last, &ip});
    return;
  }
  node.value().first = new_last;
  byLast_.insert(std::move(node));
}

void failureLog::add(std::string_view ip, base::Time t, int64_t count) {
  auto it = byIP_.find(ip);
  if (it == byIP_.end()) {
    if (byIP_.size() >= maxIP_) evictOldest();
    it = byIP_.emplace(std::string(ip), entry{}).first;
    it->second.times.push_back({t, count});
    byLast_.insert({t, &it->first});
    return;
  }
  auto& times = it->second.times;
  // Failures stamped alike (a flood within one second of a syslog stamp) share one entry.
  if (times.back().at == t) {
    times.back().count += count;
    return;
  }
  base::Time old_last = times.back().at;
  times.push_back({t, count});
  reindex(it->first, old_last, t);
}

void failureLog::evictOldest() {
  if (byLast_.empty()) return;
  auto oldest = byLast_.begin();
  const std::string* ip = oldest->second;
  byLast_.erase(oldest);
  byIP_.erase(*ip);
}

void failureLog::prune(base::Time now) {
  const base::Time cutoff = now - 1h;
  for (auto it = byIP_.begin(); it != byIP_.end();) {
    auto& times = it->second.times;
    base::Time old_last = times.back().at;
    times.erase(std::remove_if(times.begin(), times.end(),
                               [&](const failuresAt& f) { return f.at < cutoff; }),
                times.end());
    if (times.empty()) {
      byLast_.erase(indexKey{old_last, &it->first});
      it = byIP_.erase(it);
      continue;
    }
    reindex(it->first, old_last, times.back().at);
    ++it;
  }
}

int64_t failureLog::before(std::string_view ip, base::Time t) const {
  auto it = byIP_.find(ip);
  if (it == byIP_.end()) return 0;
  const base::Time from = t - 1h;
  int64_t n = 0;
  for (const auto& f : it->second.times) {
    if (from <= f.at && f.at < t) n += f.count;
  }
  return n;
}

std::vector<ipCount> failureLog::within(base::Time now, base::Duration window) const {
  std::vector<ipCount> out;
  const base::Time from = now - window;
  for (const auto& [ip, e] : byIP_) {
    int64_t n = 0;
    for (const auto& f : e.times) {
      if (from < f.at && f.at <= now) n += f.count;
    }
    if (n > 0) out.push_back({ip, n});
  }
  return out;
}

std::vector<base::Time> failureLog::times(std::string_view ip) const {
  std::vector<base::Time> out;
  auto it = byIP_.find(ip);
  if (it == byIP_.end()) return out;
  for (const auto& f : it->second.times) out.insert(out.end(), static_cast<size_t>(f.count), f.at);
  return out;
}

void bruteForceState::recordFailure(std::string_view ip, base::Time t, int64_t count) {
  perMinute_[minuteStart(t)] += count;
  if (!firstFailure_ || t < *firstFailure_) firstFailure_ = t;
  if (!ip.empty()) failures_.add(ip, t, count);
}

void bruteForceState::appendMetrics(base::Time now, metrics::MetricBuilder& builder,
                                    std::vector<metrics::Metric>& out) {
  const int64_t now_s = floorSeconds(now);
  for (auto it = perMinute_.begin();
       it != perMinute_.end() && it->first < now_s - kRetentionSeconds;) {
    it = perMinute_.erase(it);
  }

  std::array<int64_t, kMaxBucket + 1> buckets{};
  for (const auto& [minute, count] : perMinute_) {
    int64_t age = std::max<int64_t>(0, now_s - minute);
    int64_t b = age / kBucketSeconds;
    if (b <= kMaxBucket) buckets[static_cast<size_t>(b)] += count;
  }
  const int64_t current = buckets[0];
  addGauge(builder, out, "security_failed_logins_5m", now, static_cast<double>(current));

  base::Time origin = started_;
  if (firstFailure_ && *firstFailure_ < origin) origin = *firstFailure_;
  int64_t n = now > origin ? (now - origin) / std::chrono::seconds(kBucketSeconds) : 0;
  n = std::min<int64_t>(n, kMaxBucket);

  int64_t burst = 0;
  if (n >= kMinHistory) {
    std::vector<int64_t> history(buckets.begin() + 1, buckets.begin() + 1 + n);
    std::sort(history.begin(), history.end());
    const int64_t usual = history[static_cast<size_t>(n / 2)];
    addGauge(builder, out, "security_failed_logins_usual_5m", now, static_cast<double>(usual));
    if (current >= kBurstFloor && current >= kBurstFactor * usual) burst = current;
  }
  addGauge(builder, out, "security_failed_logins_burst", now, static_cast<double>(burst));

  auto pairs = failures_.within(now, 10min);
  std::sort(pairs.begin(), pairs.end(), [](const ipCount& a, const ipCount& b) {
    return a.Count != b.Count ? a.Count > b.Count : a.IP < b.IP;
  });
  addGauge(builder, out, "security_failed_logins_max_ip_10m", now,
           pairs.empty() ? 0.0 : static_cast<double>(pairs[0].Count));
  for (size_t i = 0; i < pairs.size() && i < kMaxAddressGauges; ++i) {
    if (pairs[i].Count < kAddressThreshold) break;
    addGaugeWithLabels(builder, out, "security_failed_logins_ip_10m", {{"ip", pairs[i].IP}}, now,
                       static_cast<double>(pairs[i].Count));
  }
}

}  // namespace stelvarin::collectors::security
