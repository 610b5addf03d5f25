// The delivery part: the change filter, the top-up from the backlog, batches of 500 readings,
// the first batch's identity, snapshots and spool data, and what each outcome settles.
#include "agent/delivery.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <utility>

#include "agent/state.h"
#include "identity/identity.h"
#include "metrics/delta.h"
#include "metrics/interfaces.h"
#include "platform/host.h"
#include "registry/registry.h"
#include "spool/reader.h"
#include "transmit/transmitter.h"
#include "transmit/wire.h"

namespace stelvarin::agent {

namespace {

constexpr size_t kBatchSize = 500;

std::string typesText(const std::vector<std::string>& types) {
  std::string out;
  for (const auto& t : types) {
    if (!out.empty()) out += ",";
    out += t;
  }
  return out;
}

constexpr int64_t kPostBudget = 1040384;  // 1 MiB less 8 KiB

int64_t jsonLen(const base::Json& j) { return static_cast<int64_t>(base::Dump(j).size()); }

// The device's role; gateway, when given, is set to the collector that makes the device a
// gateway.
std::string roleOf(registry::Registry& registry,
                   metrics::Facet<metrics::GatewayIdentifier>* gateway) {
  for (auto& g : metrics::Facets<metrics::GatewayIdentifier>(registry)) {
    if (!g.collector->Enabled()) continue;
    if (gateway) *gateway = std::move(g);
    return "gateway";
  }
  for (const auto& [c, watcher] : metrics::Facets<metrics::ClusterWatcher>(registry)) {
    if (c->Enabled()) return "cluster";
  }
  return "server";
}

}  // namespace

Delivery::Delivery(log::Logger logger, std::string hostname,
                   std::shared_ptr<transmit::MetricTransmitter> transmitter,
                   std::shared_ptr<registry::Registry> registry,
                   std::shared_ptr<spool::Reader> spool, std::unique_ptr<stateFile> state,
                   IdentitySources identity, std::function<base::Duration()> interval,
                   std::shared_ptr<const base::Clock> clock)
    : logger_(std::move(logger)),
      hostname_(std::move(hostname)),
      transmitter_(std::move(transmitter)),
      registry_(std::move(registry)),
      spool_(std::move(spool)),
      state_(std::move(state)),
      identity_(std::move(identity)),
      interval_(std::move(interval)),
      clock_(clock ? std::move(clock) : base::RealClock()),
      deltaTracker_(metrics::NewDeltaTracker(1, std::chrono::minutes(5), 0,
                                             logger_.With("component", "delta"), clock_)) {}

Delivery::~Delivery() = default;

int Delivery::consecutiveFailures() const {
  std::lock_guard lock(mu_);
  return consecutiveFailures_;
}

std::vector<metrics::Snapshot> Delivery::takeSnapshots() {
  std::vector<metrics::Snapshot> fresh;
  for (auto& cs : registry_->CollectorSnapshots()) {
    snapshotOwners_[cs.Snapshot.Type].insert(cs.Collector);
    fresh.push_back(std::move(cs.Snapshot));
  }
  return transmit::mergeSnapshots(undelivered_, std::move(fresh));
}

base::Status Delivery::deliver(const base::Context& ctx, std::vector<metrics::Metric> readings,
                               const std::vector<metrics::Snapshot>& snapshots) {
  // The spool is checked once for the cycle's identity, data, commit and pending counts.
  auto spool_cycle = spool_ ? spool_->BeginCycle() : spool::Reader::Cycle();
  auto st = transmitMetrics(ctx, std::move(readings), snapshots);
  std::lock_guard lock(mu_);
  if (st) {
    int previous = consecutiveFailures_;
    consecutiveFailures_ = 0;
    if (previous > 0) {
      logger_.Info("connection restored; resumed metric transmission",
                   {{"previous_consecutive_failures", previous}});
    }
    return base::Ok();
  }
  consecutiveFailures_++;
  return base::Fail(st.error().Wrap("metric transmission failed"));
}

void Delivery::cleanupChangeFilter(base::Duration max_age) {
  int removed = deltaTracker_->Cleanup(max_age);
  if (removed > 0) {
    logger_.Debug("delta tracker cleanup completed", {{"removed_metrics", removed}});
  }
}

std::vector<metrics::Metric> Delivery::filterReadings(std::vector<metrics::Metric> readings,
                                                      size_t snapshots) {
  const size_t given = readings.size();
  // A value that is not a finite number cannot be sent. Leaving it out before the change filter
  // keeps the filter from remembering it as sent, so the next finite value is judged against
  // the value last sent instead of against NaN.
  std::erase_if(readings, [this](const metrics::Metric& m) {
    if (std::isfinite(m.Value)) return false;
    nonFinite_.Warn(logger_, m.Name, "left out a reading whose value is not a finite number",
                    {{"metric", m.Name}});
    return true;
  });
  std::vector<metrics::Metric> list = deltaTracker_->FilterMetrics(std::move(readings));
  logger_.Debug(
      "delta filtering completed",
      {{"total_metrics", given}, {"filtered_metrics", list.size()}, {"snapshots", snapshots}});
  return list;
}

base::Status Delivery::transmitMetrics(const base::Context& ctx,
                                       std::vector<metrics::Metric> readings,
                                       const std::vector<metrics::Snapshot>& snapshots) {
  std::vector<metrics::Metric> list = filterReadings(std::move(readings), snapshots.size());
  const size_t n = list.size();

  // Top-up: after a good cycle, kept readings fill the last batch of the fresh ones to 500.
  const int f = consecutiveFailures();
  size_t topped_up = 0;
  if (f == 0) {
    auto kept = backlog_.take(kBatchSize - (n % kBatchSize), clock_->Now());
    topped_up = kept.size();
    list.insert(list.end(), std::make_move_iterator(kept.begin()),
                std::make_move_iterator(kept.end()));
  }

  const size_t total = list.size();
  const size_t batches = total == 0 ? 1 : (total + kBatchSize - 1) / kBatchSize;
  for (size_t i = 0; i < batches; ++i) {
    const size_t begin = i * kBatchSize;
    const size_t end = std::min(total, begin + kBatchSize);
    // The batch takes its readings out of the list; a failure puts them back for the backlog.
    std::vector<metrics::Metric> batch(
        std::make_move_iterator(list.begin() + static_cast<std::ptrdiff_t>(begin)),
        std::make_move_iterator(list.begin() + static_cast<std::ptrdiff_t>(end)));

    auto sent_at = clock_->Steady();
    base::Status st;
    if (i == 0) {
      st = sendFirstBatch(ctx, batch, snapshots);
    } else {
      auto t = clock_->Now();
      st = transmitter_->Send(ctx, batch, {});
      recordAttempt(t, st);
    }
    if (!st) {
      const size_t batch_size = batch.size();
      std::move(batch.begin(), batch.end(), list.begin() + static_cast<std::ptrdiff_t>(begin));
      keepUnsent(list, begin, batch_size, n, base::Is(st.error(), transmit::kPayloadRejected));
      return base::Fail(st.error().Wrap("failed to send batch " + std::to_string(i + 1) + " of " +
                                        std::to_string(batches) + " (" +
                                        std::to_string(batch_size) + " metrics)"));
    }
    logger_.Debug("batch sent",
                  {{"batch", i + 1},
                   {"of", batches},
                   {"metrics", batch.size()},
                   {"latency_ms", std::chrono::duration_cast<std::chrono::milliseconds>(
                                      clock_->Steady() - sent_at)
                                      .count()}});
  }

  if (topped_up > 0) {
    logger_.Info("delivered readings kept from failed posts",
                 {{"delivered", topped_up}, {"still_kept", backlog_.len()}});
  } else if (f > 0) {
    deliverKept(ctx);
  }
  return base::Ok();
}

base::Status Delivery::sendFirstBatch(const base::Context& ctx,
                                      const std::vector<metrics::Metric>& batch,
                                      const std::vector<metrics::Snapshot>& snapshots) {
  Extras extras = withExtras(snapshots, batch);
  // The identity comes first and the given snapshots follow it; those that do not fit into
  // the post stay undelivered for the next cycle.
  size_t carried = snapshots.size();
  if (extras.snapshots.size() > transmit::kMaxSnapshots) {
    carried =
        std::min(snapshots.size(), transmit::kMaxSnapshots -
                                       (extras.snapshots.size() - snapshots.size() - extras.spool));
    extras.snapshots.resize(transmit::kMaxSnapshots);
  }
  std::vector<metrics::Snapshot> cut(snapshots.begin() + static_cast<std::ptrdiff_t>(carried),
                                     snapshots.end());

  auto t = clock_->Now();
  auto st = transmitter_->Send(ctx, batch, extras.snapshots);
  if (st) {
    if (extras.commit) extras.commit();
    if (!snapshots.empty()) {
      // A collector is told that its snapshots arrived only when none of them was cut.
      if (auto withheld = cutOwners(cut)) ackSnapshots(*withheld);
    }
    undelivered_ = std::move(cut);
    refusedTypes_.clear();
    spoolRefused_ = false;
  } else if (base::Is(st.error(), transmit::kPayloadRejected)) {
    settleRefusedFirstPost(snapshots, carried, extras);
  } else {
    // The identity is rebuilt and the spool, left uncommitted, hands its data out again.
    undelivered_ = snapshots;
  }
  recordAttempt(t, st);
  return st;
}

// A refused first post gets one more try for its collector snapshots and spool data in the next
// cycle's first post; refused again while carrying them, they are given up, so that content the
// service will not take cannot have every later first post refused with it.
void Delivery::settleRefusedFirstPost(const std::vector<metrics::Snapshot>& snapshots,
                                      size_t carried, const Extras& extras) {
  std::vector<metrics::Snapshot> kept;
  std::set<std::string> refused;
  std::vector<std::string> dropped;
  for (size_t i = 0; i < snapshots.size(); ++i) {
    const metrics::Snapshot& s = snapshots[i];
    if (i >= carried) {
      kept.push_back(s);  // cut from the post: the service never saw it
    } else if (refusedTypes_.contains(s.Type)) {
      dropped.push_back(s.Type);
    } else {
      kept.push_back(s);
      refused.insert(s.Type);
    }
  }
  if (!dropped.empty()) {
    logger_.Error("snapshots refused by the service again; dropped",
                  {{"types", typesText(dropped)}, {"count", dropped.size()}});
  }
  undelivered_ = std::move(kept);
  refusedTypes_ = std::move(refused);

  if (extras.spool > 0) {
    if (spoolRefused_ && extras.giveUp) {
      extras.giveUp();
      spoolRefused_ = false;
    } else {
      spoolRefused_ = true;
    }
  }
}

// Settles the readings of a failed batch that starts at begin in the cycle's list, whose first
// `fresh` readings are this cycle's own and the rest came from the backlog. The fresh ones of
// the failed and later batches are forgotten by the change filter. A rejected batch's readings
// were seen and refused by the service and are dropped; every other unsent reading is kept:
// those from the backlog go back to its front, the fresh ones to its end.
void Delivery::keepUnsent(std::vector<metrics::Metric>& list, size_t begin, size_t batch_size,
                          size_t fresh, bool rejected) {
  auto at = [&](size_t i) { return list.begin() + static_cast<std::ptrdiff_t>(i); };
  const size_t fresh_end = std::max(begin, fresh);
  deltaTracker_->Forget(std::vector<metrics::Metric>(at(begin), at(fresh_end)));

  const size_t keep_from = rejected ? std::min(list.size(), begin + batch_size) : begin;
  const size_t split = std::max(keep_from, fresh_end);
  std::vector<metrics::Metric> kept_fresh(std::make_move_iterator(at(keep_from)),
                                          std::make_move_iterator(at(split)));
  std::vector<metrics::Metric> from_backlog(std::make_move_iterator(at(split)),
                                            std::make_move_iterator(list.end()));
  backlog_.pushFront(std::move(from_backlog));
  backlog_.pushBack(std::move(kept_fresh));
}

void Delivery::deliverKept(const base::Context& ctx) {
  auto kept = backlog_.take(kBatchSize, clock_->Now());
  if (kept.empty()) return;
  auto st = transmitter_->Send(ctx, kept, {});
  if (!st) {
    size_t count = kept.size();
    if (!base::Is(st.error(), transmit::kPayloadRejected)) backlog_.pushFront(std::move(kept));
    logger_.Warn("could not deliver readings kept from failed posts; the next cycle retries",
                 {{"readings", count}, log::ErrAttr(st.error())});
    return;
  }
  logger_.Info("delivered readings kept from failed posts",
               {{"delivered", kept.size()}, {"still_kept", backlog_.len()}});
}

std::optional<std::set<std::string>> Delivery::cutOwners(
    const std::vector<metrics::Snapshot>& cut) const {
  std::set<std::string> owners;
  for (const auto& s : cut) {
    auto it = snapshotOwners_.find(s.Type);
    if (it == snapshotOwners_.end()) return std::nullopt;
    owners.insert(it->second.begin(), it->second.end());
  }
  return owners;
}

void Delivery::ackSnapshots(const std::set<std::string>& except) {
  for (const auto& name : registry_->ListCollectors()) {
    if (except.contains(name)) continue;
    auto c = registry_->GetCollector(name);
    if (auto* acker = dynamic_cast<metrics::SnapshotAcker*>(c.get())) acker->AckSnapshots();
  }
}

void Delivery::recordAttempt(base::Time t, const base::Status& outcome) {
  if (!state_) return;
  if (!outcome && base::Is(outcome.error(), transmit::kBackingOff)) return;
  int status = 0;
  if (auto* r = dynamic_cast<transmit::StatusReporter*>(transmitter_.get())) {
    status = static_cast<int>(r->LastStatus());
  }
  int64_t sent = spool_ ? static_cast<int64_t>(spool_->SentTotal()) : 0;
  int64_t pending = spool_ ? static_cast<int64_t>(spool_->Pending()) : 0;
  state_->Update(t, outcome, status, interval_(), sent, pending);
}

std::shared_ptr<platform::Host> Delivery::host() const {
  return identity_.host ? identity_.host : platform::DefaultHost();
}

std::string Delivery::deviceRole() const { return roleOf(*registry_, nullptr); }

metrics::Snapshot Delivery::buildIdentity() {
  identity::Device d;
  metrics::Facet<metrics::GatewayIdentifier> gateway;
  d.Role = roleOf(*registry_, &gateway);
  d.Interfaces = identity_.interfaces ? identity_.interfaces() : identity::ReadInterfaces(*host());
  if (spool_) {
    if (auto facts = spool_->Identity()) {
      d.Extra = base::Json::object();
      for (auto& [k, v] : *facts) d.Extra[k] = v;
    }
  }
  auto [platform, version] = identity::HostPlatform(*host());
  d.Platform = platform;
  d.PlatformVersion = version;
  if (gateway.facet) {
    // A partial answer is used as it comes; its error is warned once per distinct text.
    auto id = gateway.facet->Identity();
    d.Platform = id.Platform;
    d.Vendor = id.Vendor;
    d.PlatformVersion = id.Version;
    d.Capabilities = id.Roles;
    if (id.InterfaceRoles) d.InterfaceRoles = *id.InterfaceRoles;
    if (id.Err) {
      if (id.Err->Text() != lastIdentityErr_) {
        lastIdentityErr_ = id.Err->Text();
        logger_.Warn("opnsense identity incomplete; omitting what could not be verified",
                     {log::ErrAttr(*id.Err)});
      }
    } else {
      lastIdentityErr_.clear();
    }
  }
  return identity::Build(d);
}

Delivery::Extras Delivery::withExtras(const std::vector<metrics::Snapshot>& snapshots,
                                      const std::vector<metrics::Metric>& readings) {
  Extras out;
  out.snapshots.reserve(std::max(transmit::kMaxSnapshots, snapshots.size() + 1));
  out.snapshots.push_back(buildIdentity());
  out.snapshots.insert(out.snapshots.end(), snapshots.begin(), snapshots.end());

  base::Json snaps = base::Json::array();
  for (const auto& s : out.snapshots) snaps.push_back({{"type", s.Type}, {"payload", s.Payload}});
  int64_t budget =
      kPostBudget - transmit::PayloadMetricsDumpSize(readings, hostname_) - jsonLen(snaps);

  if (out.snapshots.size() < transmit::kMaxSnapshots && budget > 0) {
    if (spool_) {
      auto next =
          spool_->Next(static_cast<int>(transmit::kMaxSnapshots - out.snapshots.size()), budget);
      out.spool = next.snapshots.size();
      for (auto& s : next.snapshots) out.snapshots.push_back(std::move(s));
      out.commit = std::move(next.commit);
      out.giveUp = std::move(next.giveUp);
    }
    return out;
  }
  if (spool_) {
    logger_.Warn("post is full; spool data deferred to a later cycle",
                 {{"snapshots", out.snapshots.size()}, {"budget_bytes", budget}});
  }
  return out;
}

}  // namespace stelvarin::agent
