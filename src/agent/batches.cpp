// Report batches: the change filter, the top-up from the backlog, batches of 500 readings, the
// first batch's snapshots, and what each outcome settles.
#include <algorithm>

#include "agent/agent.h"
#include "agent/wire.h"

namespace stelvarin::agent {

namespace {
// Upper limit of readings in one post; the top-up, the split into batches and the delivery of kept
// readings all count with it.
constexpr size_t kBatchSize = 500;
}  // namespace

// Sends one cycle's readings in order and stops at the first failed batch, so batches before it
// stay delivered and the returned error speaks for the rest. In the list the n filtered readings
// come first and those from the backlog follow; the failure path relies on that order to tell them
// apart.
base::Status Agent::transmitMetrics(const base::Context& ctx, std::vector<metrics::Metric> readings,
                                    std::vector<metrics::Snapshot> snapshots) {
  // Counted before the move below empties the vector.
  const size_t given = readings.size();
  std::vector<metrics::Metric> list = deltaTracker_->FilterMetrics(std::move(readings));
  const size_t n = list.size();
  logger_.Debug(
      "delta filtering completed",
      {{"total_metrics", given}, {"filtered_metrics", n}, {"snapshots", snapshots.size()}});

  // Read once, before sending: it decides both whether to top up here and whether to try the
  // backlog separately at the end.
  const int f = consecutiveFailures();
  size_t topped_up = 0;
  if (f == 0) {
    // Fills the last batch: 1200 fresh readings leave room for 300, making three full batches. A
    // multiple of 500, zero included, asks for 500 more, a whole batch of kept readings.
    auto kept = backlog_.take(kBatchSize - (n % kBatchSize), base::Now());
    topped_up = kept.size();
    list.insert(list.end(), std::make_move_iterator(kept.begin()),
                std::make_move_iterator(kept.end()));
  }

  const size_t total = list.size();
  // Rounds up, so 1001 readings make three batches. An empty list still makes one, because the
  // first post also carries the snapshots.
  const size_t batches = total == 0 ? 1 : (total + kBatchSize - 1) / kBatchSize;
  for (size_t i = 0; i < batches; ++i) {
    const size_t begin = i * kBatchSize;
    const size_t end = std::min(total, begin + kBatchSize);
    // The batch takes its readings out of the list; a failure puts them back for the backlog.
    std::vector<metrics::Metric> batch(
        std::make_move_iterator(list.begin() + static_cast<std::ptrdiff_t>(begin)),
        std::make_move_iterator(list.begin() + static_cast<std::ptrdiff_t>(end)));
    std::vector<metrics::Snapshot> post_snapshots;
    std::function<void()> commit;
    // Collector snapshots that do not fit into the post stay undelivered for the next cycle.
    std::vector<metrics::Snapshot> cut;
    if (i == 0) {
      auto extras = withExtras(snapshots, batch);
      post_snapshots = std::move(extras.snapshots);
      commit = std::move(extras.commit);
      if (post_snapshots.size() > kMaxSnapshots) {
        // The identity comes first; the given snapshots follow it in the list.
        size_t sent_given = std::min(snapshots.size(), kMaxSnapshots - 1);
        // One place goes to the identity: if the limit were 10 and 12 snapshots were given, 9
        // would be sent and 3 cut.
        cut.assign(snapshots.begin() + static_cast<std::ptrdiff_t>(sent_given), snapshots.end());
        post_snapshots.resize(kMaxSnapshots);
      }
    }

    auto t = base::Now();
    auto sent_at = base::SteadyClock::now();
    auto st = transmitter_->Send(ctx, batch, post_snapshots);
    if (st) {
      // Runs only after a successful send; it is empty for later batches.
      if (commit) commit();
      // The acknowledgement names no snapshot, so it is withheld when even one was cut.
      if (i == 0 && !snapshots.empty() && cut.empty()) ackSnapshots();
    }
    recordAttempt(t, st);
    if (i == 0) {
      if (st) {
        undelivered_ = std::move(cut);
      } else if (base::Is(st.error(), kPayloadRejected)) {
        // The service refused the content: resending the same snapshots would have every later
        // first post refused as well.
        undelivered_.clear();
      } else {
        // The whole given list is kept, including what was cut from this post.
        undelivered_ = snapshots;
      }
    }
    if (!st) {
      const size_t batch_size = batch.size();
      std::move(batch.begin(), batch.end(), list.begin() + static_cast<std::ptrdiff_t>(begin));
      // With 700 fresh and 300 kept readings, a failure of the second batch (begin 500) leaves 200
      // fresh and puts the split at 700. A batch starting at or past n holds kept readings only.
      const size_t fresh_in_rest = begin < n ? n - begin : 0;
      auto split = list.begin() + static_cast<std::ptrdiff_t>(begin + fresh_in_rest);
      std::vector<metrics::Metric> fresh(
          std::make_move_iterator(list.begin() + static_cast<std::ptrdiff_t>(begin)),
          std::make_move_iterator(split));
      std::vector<metrics::Metric> kept(std::make_move_iterator(split),
                                        std::make_move_iterator(list.end()));
      // The filter already counted these as passed on; forgetting them keeps later readings from
      // being compared with values that never arrived. It must come before the move into the
      // backlog.
      deltaTracker_->Forget(fresh);
      if (!base::Is(st.error(), kPayloadRejected)) {
        // Kept readings are older, so they return to the front and the fresh ones join the end.
        backlog_.pushFront(std::move(kept));
        backlog_.pushBack(std::move(fresh));
      }
      return base::Fail(st.error().Wrap("failed to send batch " + std::to_string(i + 1) + " of " +
                                        std::to_string(batches) + " (" +
                                        std::to_string(batch_size) + " metrics)"));
    }
    logger_.Debug("batch sent",
                  {{"batch", i + 1},
                   {"of", batches},
                   {"metrics", batch.size()},
                   {"latency_ms", std::chrono::duration_cast<std::chrono::milliseconds>(
                                      base::SteadyClock::now() - sent_at)
                                      .count()}});
  }

  if (topped_up > 0) {
    logger_.Info("delivered readings kept from failed posts",
                 {{"delivered", topped_up}, {"still_kept", backlog_.len()}});
  } else if (f > 0) {
    // Reached only when every batch succeeded after earlier failures; its outcome does not change
    // the status returned.
    deliverKept(ctx);
  }
  return base::Ok();
}

// Tries a single post of up to 500 kept readings, without snapshots. A failure is only logged, and
// the readings return to the front of the backlog unless the service rejected them.
void Agent::deliverKept(const base::Context& ctx) {
  auto kept = backlog_.take(kBatchSize, base::Now());
  if (kept.empty()) return;
  auto st = transmitter_->Send(ctx, kept, {});
  if (!st) {
    // Taken before the move, which would leave nothing to count for the warning.
    size_t count = kept.size();
    if (!base::Is(st.error(), kPayloadRejected)) backlog_.pushFront(std::move(kept));
    logger_.Warn("could not deliver readings kept from failed posts; the next cycle retries",
                 {{"readings", count}, log::ErrAttr(st.error())});
    return;
  }
  logger_.Info("delivered readings kept from failed posts",
               {{"delivered", kept.size()}, {"still_kept", backlog_.len()}});
}

// Asks each registered collector whether it takes acknowledgements; the cast gives null for the
// others, which are skipped.
void Agent::ackSnapshots() {
  for (const auto& name : registry_->ListCollectors()) {
    auto c = registry_->GetCollector(name);
    if (auto* acker = dynamic_cast<metrics::SnapshotAcker*>(c.get())) acker->AckSnapshots();
  }
}

void Agent::recordAttempt(base::Time t, const base::Status& outcome) {
  if (!state_) return;
  // While backing off, the state keeps the result of the last recorded attempt.
  if (!outcome && base::Is(outcome.error(), kBackingOff)) return;
  // Stays 0 when the transmitter reports no status.
  int status = 0;
  if (auto* r = dynamic_cast<StatusReporter*>(transmitter_.get())) {
    status = static_cast<int>(r->LastStatus());
  }
  int64_t sent = spool_ ? static_cast<int64_t>(spool_->SentTotal()) : 0;
  int64_t pending = spool_ ? static_cast<int64_t>(spool_->Pending()) : 0;
  state_->Update(t, outcome, status, currentInterval(), sent, pending);
}

}  // namespace stelvarin::agent
