/*
 * Keeps running counts of failed logins and turns them into gauges. Failures arrive singly or as a
 * merged batch, and both paths feed the same per-minute totals, earliest failure time and
 * per-address counts. appendMetrics then drops old minutes, compares the latest five minutes with
 * the median of earlier intervals, and names the busiest addresses.
 */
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

}  // namespace

void bruteForceState::recordFailure(std::string_view ip, base::Time t, int64_t count) {
  perMinute_[minuteStart(t)] += count;
  if (!firstFailure_ || t < *firstFailure_) firstFailure_ = t;
  // A failure without an address still counts in the totals, but not per address.
  if (!ip.empty()) failures_.add(ip, t, count);
}

int64_t bruteForceState::recordFailures(const authStats& stats) {
  for (const auto& [minute, count] : stats.perMinute) perMinute_[minute] += count;
  if (stats.firstFailure && (!firstFailure_ || *stats.firstFailure < *firstFailure_)) {
    firstFailure_ = stats.firstFailure;
  }
  // Read before the merge so that the return value is only what this batch added.
  const int64_t imprecise = failures_.imprecise();
  failures_.merge(stats.failures);
  return failures_.imprecise() - imprecise;
}

void bruteForceState::appendMetrics(base::Time now, metrics::MetricBuilder& builder,
                                    std::vector<metrics::Metric>& out) {
  const int64_t now_s = floorUnixSeconds(now);
  // Stopping at the first recent minute relies on perMinute_ iterating in ascending order.
  for (auto it = perMinute_.begin();
       it != perMinute_.end() && it->first < now_s - kRetentionSeconds;) {
    it = perMinute_.erase(it);
  }

  std::array<int64_t, kMaxBucket + 1> buckets{};
  for (const auto& [minute, count] : perMinute_) {
    // Minutes ahead of now are clamped to age 0 and so land in the current bucket.
    int64_t age = std::max<int64_t>(0, now_s - minute);
    int64_t b = age / kBucketSeconds;
    // A minute aged exactly 86700 s survives the pruning but gives bucket 289, one past the array.
    if (b <= kMaxBucket) buckets[static_cast<size_t>(b)] += count;
  }
  const int64_t current = buckets[0];
  addGauge(builder, out, "security_failed_logins_5m", now, static_cast<double>(current));

  // History reaches back to the earliest failure if that precedes started_; quiet intervals since
  // then count as zeros.
  base::Time origin = started_;
  if (firstFailure_ && *firstFailure_ < origin) origin = *firstFailure_;
  int64_t n = now > origin ? (now - origin) / std::chrono::seconds(kBucketSeconds) : 0;
  n = std::min<int64_t>(n, kMaxBucket);

  int64_t burst = 0;
  if (n >= kMinHistory) {
    std::vector<int64_t> history(buckets.begin() + 1, buckets.begin() + 1 + n);
    std::sort(history.begin(), history.end());
    // Upper median: with n = 12 this is the seventh smallest value.
    const int64_t usual = history[static_cast<size_t>(n / 2)];
    addGauge(builder, out, "security_failed_logins_usual_5m", now, static_cast<double>(usual));
    // With a usual of 4, 50 failures are a burst; with a usual of 6 they are not, as 60 are
    // needed.
    if (current >= kBurstFloor && current >= kBurstFactor * usual) burst = current;
  }
  addGauge(builder, out, "security_failed_logins_burst", now, static_cast<double>(burst));

  // Only the busiest few are named: up to 10,000 addresses are not sorted whole every cycle.
  auto pairs = failures_.within(now, 10min);
  const auto first =
      pairs.begin() + static_cast<std::ptrdiff_t>(std::min(kMaxAddressGauges, pairs.size()));
  std::partial_sort(pairs.begin(), first, pairs.end(), [](const ipCount& a, const ipCount& b) {
    // Ties are ordered by address, so equal counts give a repeatable choice.
    return a.Count != b.Count ? a.Count > b.Count : a.IP < b.IP;
  });
  addGauge(builder, out, "security_failed_logins_max_ip_10m", now,
           pairs.empty() ? 0.0 : static_cast<double>(pairs[0].Count));
  for (size_t i = 0; i < pairs.size() && i < kMaxAddressGauges; ++i) {
    // Counts descend, so no later address can reach the threshold either.
    if (pairs[i].Count < kAddressThreshold) break;
    addGaugeWithLabels(builder, out, "security_failed_logins_ip_10m", {{"ip", pairs[i].IP}}, now,
                       static_cast<double>(pairs[i].Count));
  }
}

}  // namespace stelvarin::collectors::security
