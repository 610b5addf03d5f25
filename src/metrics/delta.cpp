#include "metrics/delta.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>

#include "metrics/text.h"

namespace stelvarin::metrics {

namespace {

constexpr double kDefaultThreshold = 1.0;
constexpr base::Duration kDefaultMaxAge = std::chrono::minutes(5);
constexpr size_t kDefaultMaxEntries = 10000;
constexpr base::Duration kDefaultCleanupAge = std::chrono::hours(24);

// Writes the key of m into out (replacing its content), sized in advance to the byte. The label
// map is ordered by key, and that order is also the order of the "k=v" texts unless one key is
// a proper prefix of the next one ("a" before "a-": "a-=x" sorts before "a=z"); only then are
// the texts sorted one by one.
void appendMetricKey(std::string& out, const Metric& m) {
  if (m.Labels.empty()) {
    out.assign(m.Name);
    return;
  }
  // The name, the braces, and per pair its texts, "=" and "," (one comma fewer than pairs).
  size_t size = m.Name.size() + 1 + 2 * m.Labels.size();
  std::string_view prev;
  bool first = true;
  bool text_order = true;
  for (const auto& [k, v] : m.Labels) {
    size += k.size() + v.size();
    // Keys mostly differ in their first byte, which settles the test without a call.
    if (!first &&
        (prev.empty() || (k.size() > prev.size() && k[0] == prev[0] && k.starts_with(prev)))) {
      text_order = false;
    }
    prev = k;
    first = false;
  }
  if (text_order) {
    out.resize_and_overwrite(size, [&](char* buf, size_t) {
      char* d = CopyText(buf, m.Name);
      char sep = '{';
      for (const auto& [k, v] : m.Labels) {
        *d++ = sep;
        d = CopyText(d, k);
        *d++ = '=';
        d = CopyText(d, v);
        sep = ',';
      }
      *d = '}';
      return size;
    });
    return;
  }
  std::vector<std::string> texts;
  texts.reserve(m.Labels.size());
  for (const auto& [k, v] : m.Labels) {
    std::string& t = texts.emplace_back(k);
    t += '=';
    t += v;
  }
  std::sort(texts.begin(), texts.end());
  out.clear();
  out.reserve(size);
  out += m.Name;
  out += '{';
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ',';
    out += texts[i];
  }
  out += '}';
}

}  // namespace

std::string createMetricKey(const Metric& m) {
  std::string key;
  appendMetricKey(key, m);
  return key;
}

DeltaTracker::DeltaTracker(double threshold, base::Duration maxAge, int maxEntries,
                           const log::Logger& logger, std::shared_ptr<const base::Clock> clock)
    : threshold_(threshold > 0 ? threshold : kDefaultThreshold),
      maxAge_(maxAge > base::Duration::zero() ? maxAge : kDefaultMaxAge),
      maxEntries_(maxEntries > 0 ? static_cast<size_t>(maxEntries) : kDefaultMaxEntries),
      logger_(logger.With("component", "delta_tracker")),
      clock_(clock ? std::move(clock) : base::RealClock()) {}

std::unique_ptr<DeltaTracker> NewDeltaTracker(double threshold, base::Duration maxAge,
                                              int maxEntries, const log::Logger& logger,
                                              std::shared_ptr<const base::Clock> clock) {
  return std::make_unique<DeltaTracker>(threshold, maxAge, maxEntries, logger, std::move(clock));
}

bool DeltaTracker::ShouldSend(const Metric& m) {
  std::lock_guard lock(mu_);
  appendMetricKey(keyBuf_, m);
  return shouldSendLocked(m, keyBuf_, StateTable::Hash(keyBuf_), clock_->Steady());
}

bool DeltaTracker::shouldSendLocked(const Metric& m, std::string_view key, uint64_t hash,
                                    base::SteadyTime now) {
  const bool debug = logger_.Enabled(log::Level::kDebug);
  auto [pos, added] = previous_.FindOrInsert(key, hash);
  StateTable::Entry& entry = previous_.at(pos);
  if (added) {
    updateMetricState(entry, m, now);
    if (debug)
      logger_.Debug("First time metric - sending", {{"metric", m.Name}, {"value", m.Value}});
    evictLRU();
    return true;
  }

  MetricState& state = entry.state;
  if (state.Type != m.Type) {
    if (debug) {
      logger_.Debug("Metric type changed - sending",
                    {{"metric", m.Name}, {"old_type", state.Type}, {"new_type", m.Type}});
    }
    updateMetricState(entry, m, now);
    evictLRU();
    return true;
  }

  const base::Duration elapsed = now - state.LastSent;
  if (elapsed > maxAge_) {
    if (debug) {
      logger_.Debug("Max age exceeded - sending", {{"metric", m.Name},
                                                   log::DurationAttr("time_since_last", elapsed),
                                                   log::DurationAttr("max_age", maxAge_)});
    }
    updateMetricState(entry, m, now);
    evictLRU();
    return true;
  }

  const double old = state.Value;
  if (m.Type == kCounter && m.Value > old) {
    if (debug) {
      logger_.Debug("Counter increased - sending",
                    {{"metric", m.Name}, {"old_value", old}, {"new_value", m.Value}});
    }
    updateMetricState(entry, m, now);
    evictLRU();
    return true;
  }

  bool significant = false;
  if (old != 0) {
    // A NaN change compares false and is not significant.
    const double change = std::abs((m.Value - old) / std::abs(old) * 100);
    significant = change >= threshold_;
  } else {
    significant = m.Value != 0;  // NaN is not 0
  }

  if (!significant) {
    if (debug) {
      logger_.Debug("Skipping metric - no significant change",
                    {{"metric", m.Name},
                     {"old_value", old},
                     {"new_value", m.Value},
                     log::DurationAttr("time_since_last_sent", elapsed)});
    }
    updateMetricStateNoSend(entry, now);
    evictLRU();
    return false;
  }

  if (debug) {
    const double percent = old != 0 ? (m.Value - old) / std::abs(old) * 100 : 100.0;
    logger_.Debug("Significant change detected - sending", {{"metric", m.Name},
                                                            {"old_value", old},
                                                            {"new_value", m.Value},
                                                            {"percent_change", percent},
                                                            {"threshold", threshold_}});
  }
  updateMetricState(entry, m, now);
  evictLRU();
  return true;
}

void DeltaTracker::updateMetricState(StateTable::Entry& e, const Metric& m, base::SteadyTime now) {
  MetricState& s = e.state;
  s.Value = m.Value;
  s.Type = m.Type;
  s.Timestamp = now;
  s.LastSent = now;
  s.LastAccessed = now;
  e.seq = ++seq_;
}

void DeltaTracker::updateMetricStateNoSend(StateTable::Entry& e, base::SteadyTime now) {
  e.state.Timestamp = now;
  e.state.LastAccessed = now;
  e.seq = ++seq_;
}

void DeltaTracker::evictLRU() {
  const size_t n = previous_.size();
  if (n <= maxEntries_) return;
  // Removing a tenth of the limit more than the excess makes eviction run once per burst of new
  // keys rather than at every new key.
  const size_t remove = n - maxEntries_ + maxEntries_ / 10;
  struct Age {
    base::SteadyTime accessed;
    uint64_t seq;
    uint32_t pos;
  };
  std::vector<Age> order;
  order.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const auto& e = previous_.at(static_cast<uint32_t>(i));
    order.push_back({e.state.LastAccessed, e.seq, static_cast<uint32_t>(i)});
  }
  // Of keys last seen at the same time, the one decided first goes first.
  auto older = [](const Age& a, const Age& b) {
    return a.accessed != b.accessed ? a.accessed < b.accessed : a.seq < b.seq;
  };
  std::nth_element(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(remove - 1),
                   order.end(), older);
  std::vector<bool> doomed(n, false);
  for (size_t i = 0; i < remove; ++i) doomed[order[i].pos] = true;
  previous_.Remove(doomed);
  if (logger_.Enabled(log::Level::kDebug)) {
    logger_.Debug("Evicted LRU entries from delta tracker",
                  {{"evicted_count", remove},
                   {"remaining_entries", previous_.size()},
                   {"max_entries", maxEntries_}});
  }
}

std::vector<Metric> DeltaTracker::FilterMetrics(std::vector<Metric> metrics) {
  if (metrics.empty()) return metrics;
  const size_t input = metrics.size();
  const base::SteadyTime now = clock_->Steady();
  // The keys of the next few readings are built ahead, outside the lock (they depend on the
  // readings only), so that their index slots can be fetched from memory while the readings
  // before them are decided.
  constexpr size_t kAhead = 4;
  std::array<std::string, kAhead> keys;
  std::array<uint64_t, kAhead> hashes{};
  auto prepare = [&](size_t j) {
    appendMetricKey(keys[j % kAhead], metrics[j]);
    hashes[j % kAhead] = StateTable::Hash(keys[j % kAhead]);
  };
  for (size_t j = 0; j < std::min(kAhead, input); ++j) prepare(j);

  size_t kept = 0;
  for (size_t i = 0; i < input; ++i) {
    bool send;
    {
      std::lock_guard lock(mu_);
      if (i == 0) {
        for (size_t j = 1; j < std::min(kAhead, input); ++j) previous_.Prefetch(hashes[j]);
      } else if (i + kAhead - 1 < input) {
        previous_.Prefetch(hashes[(i + kAhead - 1) % kAhead]);
      }
      send = shouldSendLocked(metrics[i], keys[i % kAhead], hashes[i % kAhead], now);
    }
    if (i + kAhead < input) prepare(i + kAhead);
    if (!send) {
      // Freed now, while its labels are still in cache from building the key, where it lies
      // rather than moved out first; an empty reading takes its place until the erase below.
      std::destroy_at(&metrics[i]);
      std::construct_at(&metrics[i]);
      continue;
    }
    if (kept != i) metrics[kept] = std::move(metrics[i]);
    ++kept;
  }
  metrics.erase(metrics.begin() + static_cast<std::ptrdiff_t>(kept), metrics.end());
  if (logger_.Enabled(log::Level::kDebug)) {
    logger_.Debug("Delta compression applied",
                  {{"input_count", input},
                   {"output_count", kept},
                   {"compression_ratio", static_cast<double>(kept) / static_cast<double>(input)}});
  }
  return metrics;
}

void DeltaTracker::Forget(const std::vector<Metric>& metrics) {
  std::lock_guard lock(mu_);
  std::vector<bool> doomed;
  for (const auto& m : metrics) {
    appendMetricKey(keyBuf_, m);
    const uint32_t pos = previous_.Find(keyBuf_, StateTable::Hash(keyBuf_));
    if (pos == StateTable::npos) continue;
    if (doomed.empty()) doomed.assign(previous_.size(), false);
    doomed[pos] = true;
  }
  if (!doomed.empty()) previous_.Remove(doomed);
}

int DeltaTracker::Cleanup(base::Duration maxAge) {
  if (maxAge <= base::Duration::zero()) maxAge = kDefaultCleanupAge;
  std::lock_guard lock(mu_);
  const base::SteadyTime now = clock_->Steady();
  std::vector<bool> doomed(previous_.size(), false);
  for (size_t i = 0; i < previous_.size(); ++i) {
    doomed[i] = now - previous_.at(static_cast<uint32_t>(i)).state.Timestamp > maxAge;
  }
  const int removed = static_cast<int>(previous_.Remove(doomed));
  if (removed > 0) {
    logger_.Info("Cleaned up old metric states", {{"removed_count", removed},
                                                  {"remaining_count", previous_.size()},
                                                  log::DurationAttr("max_age", maxAge)});
  }
  return removed;
}

}  // namespace stelvarin::metrics
