/*
 * Keeps readings in a deque, oldest at the front, and carries snapshots from one cycle into the
 * next. take moves readings out of the front, and both push methods end in trim, which also cuts
 * at the front. A batch returned through pushFront is therefore the first to lose readings when
 * the backlog is over its limit.
 */
#include "transmit/backlog.h"

#include <algorithm>
#include <set>

namespace stelvarin::transmit {

std::vector<metrics::Metric> Backlog::take(size_t n, base::Time now) {
  std::vector<metrics::Metric> out;
  if (n == 0 || items_.empty()) return out;
  auto cutoff = now - std::chrono::duration_cast<base::Time::duration>(maxAge_);
  while (!items_.empty() && items_.front().Timestamp < cutoff) items_.pop_front();
  size_t k = std::min(n, items_.size());
  out.reserve(k);
  for (size_t i = 0; i < k; ++i) {
    out.push_back(std::move(items_.front()));
    items_.pop_front();
  }
  return out;
}

void Backlog::pushFront(std::vector<metrics::Metric> readings) {
  items_.insert(items_.begin(), std::make_move_iterator(readings.begin()),
                std::make_move_iterator(readings.end()));
  trim();
}

void Backlog::pushBack(std::vector<metrics::Metric> readings) {
  items_.insert(items_.end(), std::make_move_iterator(readings.begin()),
                std::make_move_iterator(readings.end()));
  trim();
}

void Backlog::trim() {
  while (items_.size() > max_) items_.pop_front();
}

std::vector<metrics::Snapshot> mergeSnapshots(const std::vector<metrics::Snapshot>& undelivered,
                                              std::vector<metrics::Snapshot> fresh) {
  if (undelivered.empty()) return fresh;
  constexpr size_t kKeptDeltas = 8;
  static const std::string kDelta = "k8s_health_delta";
  std::set<std::string> fresh_types;
  for (const auto& s : fresh) fresh_types.insert(s.Type);

  std::vector<metrics::Snapshot> out;
  // The pointers refer into undelivered, which outlives them, so a delta is copied only once it is
  // known to stay.
  std::vector<const metrics::Snapshot*> deltas;
  for (const auto& s : undelivered) {
    if (s.Type == kDelta) {
      deltas.push_back(&s);
    } else if (!fresh_types.count(s.Type)) {
      out.push_back(s);
    }
  }
  // With 12 deltas skip is 4, so indexes 4 to 11 are kept. The comparison comes first because the
  // unsigned subtraction would wrap for fewer than 8.
  size_t skip = deltas.size() > kKeptDeltas ? deltas.size() - kKeptDeltas : 0;
  for (size_t i = skip; i < deltas.size(); ++i) out.push_back(*deltas[i]);
  out.insert(out.end(), std::make_move_iterator(fresh.begin()),
             std::make_move_iterator(fresh.end()));
  return out;
}

}  // namespace stelvarin::transmit
