#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "log/logger.h"
#include "metrics/metric.h"
#include "transmit/backlog.h"

namespace stelvarin::metrics {
class DeltaTracker;
}  // namespace stelvarin::metrics
namespace stelvarin::identity {
struct NetIface;
}  // namespace stelvarin::identity
namespace stelvarin::platform {
class Host;
}  // namespace stelvarin::platform
namespace stelvarin::registry {
class Registry;
}  // namespace stelvarin::registry
namespace stelvarin::spool {
class Reader;
}  // namespace stelvarin::spool
namespace stelvarin::transmit {
class MetricTransmitter;
}  // namespace stelvarin::transmit

namespace stelvarin::agent {

class stateFile;

// Where the device identity reads the host's facts.
struct IdentitySources {
  // Lists the host's interfaces; the host's own list when empty.
  std::function<std::vector<identity::NetIface>()> interfaces;
  // The host whose platform and interfaces the identity reads.
  std::shared_ptr<platform::Host> host;
};

// The agent's delivery part: it turns a cycle's readings and snapshots into posts and settles
// what each outcome leaves. Readings pass the change filter and go out in batches of 500, the
// last one topped up from the backlog after a good cycle; the first batch carries the device
// identity, the collectors' snapshots and what the spool has ready. A success acknowledges the
// snapshots that arrived and commits the spool; a failure keeps readings in the backlog and
// snapshots for the next cycle, and what the service refuses twice is given up. Every attempt
// is recorded in the state file. Only the run task calls it, except the const accessors.
class Delivery {
 public:
  // The transmitter sends the posts; the registry holds the collectors whose snapshots are
  // acknowledged and that tell the device's role; spool (none when off) adds its data to the
  // first post and state (none when off) records the attempts, with the reporting interval that
  // interval gives. The clock stamps the attempts, ages the backlog and the change filter's
  // entries and times the posts.
  Delivery(log::Logger logger, std::string hostname,
           std::shared_ptr<transmit::MetricTransmitter> transmitter,
           std::shared_ptr<registry::Registry> registry, std::shared_ptr<spool::Reader> spool,
           std::unique_ptr<stateFile> state, IdentitySources identity,
           std::function<base::Duration()> interval, std::shared_ptr<const base::Clock> clock);
  ~Delivery();

  Delivery(const Delivery&) = delete;
  Delivery& operator=(const Delivery&) = delete;

  // The snapshots of this cycle: those left undelivered by the last one, then the collectors'
  // fresh ones, merged; notes which collector handed out which type.
  std::vector<metrics::Snapshot> takeSnapshots();
  // Sends one cycle's readings and snapshots and counts the cycles in a row that failed.
  base::Status deliver(const base::Context& ctx, std::vector<metrics::Metric> readings,
                       const std::vector<metrics::Snapshot>& snapshots);
  // Sends the readings in batches, the snapshots with the first; the failure count is left be.
  base::Status transmitMetrics(const base::Context& ctx, std::vector<metrics::Metric> readings,
                               const std::vector<metrics::Snapshot>& snapshots);
  // Sends up to one batch of kept readings.
  void deliverKept(const base::Context& ctx);
  // Lets the change filter forget the series it has not seen within max_age.
  void cleanupChangeFilter(base::Duration max_age);

  // "gateway", "cluster" or "server", by the enabled collectors that make the device one.
  std::string deviceRole() const;
  metrics::Snapshot buildIdentity();
  struct Extras {
    std::vector<metrics::Snapshot> snapshots;
    std::function<void()> commit;  // empty when the spool was not asked
    std::function<void()> giveUp;  // the spool's give-up; empty when the spool was not asked
    size_t spool = 0;              // the spool's snapshots at the end of the list
  };
  // The first post's snapshots: the identity, the given snapshots, and spool data as far as the
  // post's budget and its snapshot limit allow.
  Extras withExtras(const std::vector<metrics::Snapshot>& snapshots,
                    const std::vector<metrics::Metric>& readings);

  int consecutiveFailures() const;
  const transmit::Backlog& backlog() const { return backlog_; }
  const std::vector<metrics::Snapshot>& undelivered() const { return undelivered_; }
  transmit::MetricTransmitter& transmitter() const { return *transmitter_; }

 private:
  // Tests set the failure count of earlier cycles, which only deliver changes.
  friend struct AgentTestPeer;

  std::vector<metrics::Metric> filterReadings(std::vector<metrics::Metric> readings,
                                              size_t snapshots);
  base::Status sendFirstBatch(const base::Context& ctx, const std::vector<metrics::Metric>& batch,
                              const std::vector<metrics::Snapshot>& snapshots);
  void settleRefusedFirstPost(const std::vector<metrics::Snapshot>& snapshots, size_t carried,
                              const Extras& extras);
  void keepUnsent(std::vector<metrics::Metric>& list, size_t begin, size_t batch_size, size_t fresh,
                  bool rejected);
  // The collectors not to acknowledge because some of their snapshots were cut from the post;
  // nullopt when the collector of a cut snapshot is not known.
  std::optional<std::set<std::string>> cutOwners(const std::vector<metrics::Snapshot>& cut) const;
  void ackSnapshots(const std::set<std::string>& except = {});
  void recordAttempt(base::Time t, const base::Status& outcome);
  std::shared_ptr<platform::Host> host() const;

  const log::Logger logger_;
  const std::string hostname_;
  const std::shared_ptr<transmit::MetricTransmitter> transmitter_;
  const std::shared_ptr<registry::Registry> registry_;
  const std::shared_ptr<spool::Reader> spool_;
  const std::unique_ptr<stateFile> state_;
  const IdentitySources identity_;
  const std::function<base::Duration()> interval_;
  const std::shared_ptr<const base::Clock> clock_;
  const std::unique_ptr<metrics::DeltaTracker> deltaTracker_;
  std::string lastIdentityErr_;
  transmit::Backlog backlog_;
  std::vector<metrics::Snapshot> undelivered_;
  // The collectors that have handed out snapshots of each type.
  std::map<std::string, std::set<std::string>> snapshotOwners_;
  // The types of the collector snapshots that the last refused first post carried: refused
  // again, they are given up.
  std::set<std::string> refusedTypes_;
  // The last first post that carried spool data was refused.
  bool spoolRefused_ = false;
  log::WarnOnce nonFinite_;

  mutable std::mutex mu_;  // guards consecutiveFailures_
  int consecutiveFailures_ = 0;
};

}  // namespace stelvarin::agent
