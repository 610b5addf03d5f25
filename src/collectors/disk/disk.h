#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "log/logger.h"
#include "metrics/metric.h"
#include "platform/host.h"

namespace stelvarin::collectors::disk {

// One row of `zfs list -Hp`: exact byte counts, and whether a quota or refquota is set.
struct zfsDataset {
  uint64_t Used = 0;
  uint64_t Avail = 0;
  bool HasQuota = false;
  bool operator==(const zfsDataset&) const = default;
};

// Datasets by name.
using zfsTable = std::map<std::string, zfsDataset, std::less<>>;

// What one collection knows about ZFS: the listing is fetched at most once, on the first ZFS
// partition, and every pool is reported once.
struct zfsContext {
  bool fetched = false;
  std::optional<zfsTable> datasets;    // absent when the listing failed
  std::optional<base::Error> listErr;  // "zfs list: ..." when it did
  std::set<std::string, std::less<>> reportedPools;
};

// The usage a ZFS partition contributes: a record (or none), whether it was folded into a pool
// already reported, and an error that goes with the record (or explains its absence).
struct zfsResult {
  std::optional<platform::UsageStat> usage;
  bool folded = false;
  std::optional<base::Error> err;
};

// One partition of the cached list and what its mount point held when the list was read: the
// mount's identity, none when the path held no mount of its own, or an error when the path could
// not be examined (such a partition is reported without the check, as the list shows it).
struct listedPartition {
  platform::PartitionStat part;
  base::Result<std::optional<platform::MountID>> mount = std::optional<platform::MountID>();
};

class Collector;
// An option changes the collector under construction.
using Option = std::function<void(Collector&)>;

// Reports size, used and free bytes and the used share of every mounted filesystem that is not
// a pseudo filesystem. The datasets of one ZFS pool share its free space, so they are folded
// into one figure for the pool (from `zfs list`), reported under the first dataset the mount
// list shows; a dataset with a quota is reported on its own. The list is kept for 10 minutes, so
// every collection first checks that each mount point still holds the mount the list names:
// one that does not (unmounted, or another filesystem mounted there) is left out, and the list
// is read again at the next collection.
class Collector final : public metrics::Collector, public metrics::HealthChecker {
 public:
  base::Status Close() override { return base::Ok(); }
  base::Result<std::vector<metrics::Metric>> Collect(const base::Context& ctx) override;
  bool Enabled() override { return true; }
  std::string Name() const override { return "disk"; }
  // Reads the partition list afresh, bypassing the cache.
  base::Status HealthCheck(const base::Context& ctx) override;

  // The cached partition list, read again when it is older than 10 minutes or empty, or after a
  // collection found a mount changed.
  using PartitionList = std::shared_ptr<const std::vector<listedPartition>>;
  base::Result<PartitionList> getPartitionsWithCache(const base::Context& ctx);
  zfsResult zfsUsage(const base::Context& ctx, zfsContext& zc, const platform::PartitionStat& part);

 private:
  friend std::shared_ptr<Collector> NewCollector(std::string hostname,
                                                 const std::vector<Option>& opts);
  friend Option WithLogger(log::Logger logger);
  friend Option WithHost(std::shared_ptr<platform::Host> host);
  friend Option WithClock(std::shared_ptr<const base::Clock> clock);
  Collector(std::string hostname, base::Time now);

  // Runs `zfs list` under 10 s derived from ctx and returns its standard output.
  base::Result<std::string> zfsList(const base::Context& ctx);
  // Whether the cached list may be served; the caller holds partitionsMutex_.
  bool partitionsFresh() const;
  // Whether lp's mount point still holds the mount listed; sets changed when it no longer does.
  bool stillMounted(const listedPartition& lp, bool& changed);
  // Has the next collection read the list again, unless it was replaced meanwhile.
  void expirePartitions(const PartitionList& list);
  // Usage of an ordinary mount point; not bound to the collection's context.
  base::Result<platform::UsageStat> usage(const std::string& mountpoint);

  std::string hostname_;
  log::Logger logger_;
  metrics::Builder builder_;
  std::shared_mutex partitionsMutex_;
  PartitionList cachedPartitions_;  // null until a list was read
  base::SteadyTime partitionsCacheExp_{};
  std::shared_ptr<platform::Host> host_;
  std::shared_ptr<const base::Clock> clock_ = base::RealClock();
};

// Builds the collector for hostname with the default logger and this machine's host
// statistics, then applies opts in order.
std::shared_ptr<Collector> NewCollector(std::string hostname, const std::vector<Option>& opts = {});
// Stores the given logger.
Option WithLogger(log::Logger logger);
// Reads the host from host instead of this machine.
Option WithHost(std::shared_ptr<platform::Host> host);
// Replaces the clock that ages the partition cache and stamps the readings.
Option WithClock(std::shared_ptr<const base::Clock> clock);

// Filesystem types that are never reported (exact, case-sensitive match).
bool skipFstype(std::string_view fstype);

// Parses `zfs list -Hp -o name,used,avail,quota,refquota`. Any malformed line fails the whole
// listing.
base::Result<zfsTable> parseZfsList(std::string_view output);
// Whether a quota column holds a set quota: a non-zero decimal byte count.
bool quotaSet(std::string_view text);
// The pool of a dataset: its name up to the first "/".
std::string_view zfsPoolName(std::string_view dataset);

}  // namespace stelvarin::collectors::disk
