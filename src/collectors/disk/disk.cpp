/*
 * Turns the host's partition list into four gauges per reported filesystem: used percentage,
 * total, used and free bytes. A collection takes the list from a cache shared between threads,
 * drops skipped types, checks that each remaining mount is still the one listed, then reads its
 * figures, ZFS partitions going through zfsUsage. A partition that fails a step is left out and
 * the rest go on; the collection itself fails only when there is no list to work from. A mount
 * found changed expires the cache, so the next collection starts from a new list.
 */
#include "collectors/disk/disk.h"

#include <array>
#include <chrono>
#include <mutex>

namespace stelvarin::collectors::disk {

namespace {

using namespace std::chrono_literals;

constexpr auto kPartitionsCacheTTL = 10min;

// Pseudo and overlay filesystems of the target platform, which report nothing worth watching or
// repeat another filesystem's figures.
constexpr std::array<std::string_view, 9> kSkippedFstypes = {
    "devfs", "fdescfs", "procfs", "linprocfs", "linsysfs", "tmpfs", "nullfs", "autofs", "unionfs",
};

}  // namespace

bool skipFstype(std::string_view fstype) {
  for (auto t : kSkippedFstypes) {
    if (t == fstype) return true;
  }
  return false;
}

// hostname_ is declared before builder_, so it is copied before the parameter is moved. Declaring
// them the other way round would fill hostname_ from a moved-from string.
Collector::Collector(std::string hostname, base::Time now)
    : hostname_(hostname), builder_(std::move(hostname), now), host_(platform::DefaultHost()) {}

std::shared_ptr<Collector> NewCollector(std::string hostname, const std::vector<Option>& opts) {
  // The constructor is private and open to this friend function; std::make_shared could not call
  // it.
  std::shared_ptr<Collector> c(new Collector(std::move(hostname), base::Now()));
  for (auto& opt : opts) {
    // Calling an empty std::function throws, so an empty option is passed over.
    if (opt) opt(*c);
  }
  return c;
}

Option WithLogger(log::Logger logger) {
  return [logger = std::move(logger)](Collector& c) { c.logger_ = logger; };
}

Option WithHost(std::shared_ptr<platform::Host> host) {
  return [host = std::move(host)](Collector& c) {
    // A null host leaves the default in place, because host_ is dereferenced without a check.
    if (host) c.host_ = host;
  };
}

Option WithClock(std::shared_ptr<const base::Clock> clock) {
  return [clock = std::move(clock)](Collector& c) {
    if (clock) c.clock_ = clock;
  };
}

base::Status Collector::HealthCheck(const base::Context& ctx) {
  auto parts = host_->Partitions(ctx);
  if (!parts) return base::Fail(parts.error().Wrap("disk collector health check failed"));
  return base::Ok();
}

base::Result<platform::UsageStat> Collector::usage(const std::string& mountpoint) {
  return host_->Usage(base::Context::Background(), mountpoint);
}

bool Collector::partitionsFresh() const {
  // An empty list is never fresh, so it is read again each time. The expiry moment itself already
  // counts as stale.
  return cachedPartitions_ && !cachedPartitions_->empty() && clock_->Steady() < partitionsCacheExp_;
}

base::Result<Collector::PartitionList> Collector::getPartitionsWithCache(const base::Context&) {
  {
    std::shared_lock lock(partitionsMutex_);
    if (partitionsFresh()) {
      // The copied pointer keeps this list alive once the lock is gone, even if a refresh replaces
      // the cached one; logging then holds up no writer.
      auto cached = cachedPartitions_;
      lock.unlock();
      logger_.Debug("using cached disk partitions",
                    {{"count", static_cast<int64_t>(cached->size())}});
      return cached;
    }
  }
  std::unique_lock lock(partitionsMutex_);
  // Another thread may have refreshed the list between the release of the shared lock and this
  // one, so it is checked again before the host is read.
  if (partitionsFresh()) return cachedPartitions_;

  // The source is read without the collection's context: a refresh that its deadline cut short
  // would only leave the next collection to read again.
  auto parts = host_->Partitions(base::Context::Background());
  if (!parts) {
    if (!cachedPartitions_ || cachedPartitions_->empty()) return base::Fail(parts.error());
    logger_.Warn("failed to refresh disk partitions, using cached", {log::ErrAttr(parts.error())});
    return cachedPartitions_;
  }
  // What each mount point holds now is what later collections compare with. Skipped types are
  // not examined: an automounter's mount point would mount on being looked at.
  std::vector<listedPartition> listed;
  listed.reserve(parts->size());
  for (auto& p : *parts) {
    // For a skipped type, mount keeps its default, which means no mount of its own. That has no
    // effect, since Collect drops these types before it calls stillMounted.
    listedPartition lp{std::move(p)};
    if (!skipFstype(lp.part.Fstype)) {
      lp.mount = host_->MountIdentity(base::Context::Background(), lp.part);
    }
    listed.push_back(std::move(lp));
  }
  // A refresh installs a new object and leaves the old one untouched, so collections still walking
  // the old list are not disturbed and expirePartitions can tell lists apart by pointer.
  cachedPartitions_ = std::make_shared<const std::vector<listedPartition>>(std::move(listed));
  partitionsCacheExp_ = clock_->Steady() + kPartitionsCacheTTL;
  logger_.Debug("refreshed disk partitions cache",
                {{"count", static_cast<int64_t>(cachedPartitions_->size())}});
  return cachedPartitions_;
}

bool Collector::stillMounted(const listedPartition& lp, bool& changed) {
  const auto& p = lp.part;
  if (!lp.mount) return true;
  // This leaves changed alone: the path held no mount when the list was read either, so reading it
  // again on that account would repeat at every collection.
  if (!*lp.mount) {
    logger_.Debug("skipping partition that is not a mount of its own",
                  {{"device", p.Device}, {"mountpoint", p.Mountpoint}});
    return false;
  }
  auto now = host_->StillMounted(base::Context::Background(), p, **lp.mount);
  if (now && *now) return true;
  log::Attrs attrs{{"device", p.Device}, {"mountpoint", p.Mountpoint}, {"fstype", p.Fstype}};
  if (!now) attrs.push_back(log::ErrAttr(now.error()));
  logger_.Warn("mount point no longer holds the listed filesystem", attrs);
  changed = true;
  return false;
}

void Collector::expirePartitions(const PartitionList& list) {
  std::unique_lock lock(partitionsMutex_);
  // Pointers are compared, not contents: if another collection has already put in a newer list,
  // that one keeps its expiry.
  if (cachedPartitions_ == list) partitionsCacheExp_ = base::SteadyTime{};
}

base::Result<std::vector<metrics::Metric>> Collector::Collect(const base::Context& ctx) {
  logger_.Debug("collecting disk metrics");
  builder_.WithTimestamp(clock_->Now());

  auto parts = getPartitionsWithCache(ctx);
  if (!parts) return base::Fail(parts.error().Wrap("failed to get disk partitions"));

  std::vector<metrics::Metric> out;
  out.reserve((*parts)->size() * 4);
  zfsContext zc;
  bool changed = false;
  for (const auto& lp : **parts) {
    const auto& p = lp.part;
    if (skipFstype(p.Fstype)) {
      logger_.Debug("skipping partition",
                    {{"device", p.Device}, {"mountpoint", p.Mountpoint}, {"fstype", p.Fstype}});
      continue;
    }
    if (!stillMounted(lp, changed)) continue;
    platform::UsageStat u;
    if (p.Fstype == "zfs") {
      // The result is taken apart in order: folded means nothing to report, no usage means a
      // failure, and an error beside a usage means the figures are a fallback still worth
      // reporting.
      auto z = zfsUsage(ctx, zc, p);
      if (z.folded) {
        logger_.Debug("zfs dataset folded into its pool",
                      {{"device", p.Device}, {"mountpoint", p.Mountpoint}});
        continue;
      }
      if (!z.usage) {
        logger_.Warn(
            "failed to get disk usage",
            {{"partition", p.Device}, {"error", z.err ? z.err->Text() : std::string("no usage")}});
        continue;
      }
      if (z.err) {
        logger_.Warn("zfs pool usage unavailable, reporting dataset usage",
                     {{"device", p.Device}, log::ErrAttr(*z.err)});
      }
      u = std::move(*z.usage);
    } else {
      auto r = usage(p.Mountpoint);
      if (!r) {
        logger_.Warn("failed to get disk usage",
                     {{"partition", p.Device}, log::ErrAttr(r.error())});
        continue;
      }
      u = std::move(*r);
    }
    // Also keeps the division below from having a zero divisor. With 40 used of 100 the percentage
    // is 40.0.
    if (u.Total == 0) continue;

    const metrics::Labels labels{
        {"device", p.Device}, {"mountpoint", p.Mountpoint}, {"fstype", p.Fstype}};
    const double percent = static_cast<double>(u.Used) / static_cast<double>(u.Total) * 100.0;
    const std::pair<const char*, double> values[] = {
        {"disk_usage_percent:", percent},
        {"disk_total_bytes:", static_cast<double>(u.Total)},
        {"disk_used_bytes:", static_cast<double>(u.Used)},
        {"disk_free_bytes:", static_cast<double>(u.Free)},
    };
    for (const auto& [base_name, value] : values) {
      out.push_back(builder_.GaugeWithLabels(base_name + p.Mountpoint, value, labels));
    }
  }
  // Done once after the loop, however many mounts changed; the rest of the old list has still been
  // reported.
  if (changed) expirePartitions(*parts);
  logger_.Debug("disk metrics collected", {{"count", static_cast<int64_t>(out.size())}});
  return out;
}

}  // namespace stelvarin::collectors::disk
