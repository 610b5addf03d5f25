/*
 * Turns the host's interface list and traffic records into metrics. A collection first resolves
 * the default interface, then selects interfaces with that name in hand, and finally joins the
 * selection to freshly read traffic records by name. The interface list and the default name are
 * cached under separate locks, and a stale value is served when a refresh fails. A failed default
 * lookup only costs the default mark, while unreadable interfaces with nothing cached, or
 * unreadable traffic, fail the collection.
 */
#include "collectors/network/network.h"

#include <mutex>
#include <unordered_map>

namespace stelvarin::collectors::network {

namespace {

using namespace std::chrono_literals;

constexpr auto kInterfacesCacheTTL = 5min;
// Checked only in automatic mode; configured patterns may select more.
constexpr size_t kAutoLimit = 10;

}  // namespace

// hostname is copied before it is moved into the builder. This relies on hostname_ being declared
// before builder_, because members are initialised in declaration order.
Collector::Collector(NetworkConfig cfg, std::string hostname, base::Time now)
    : config_(std::move(cfg)),
      hostname_(hostname),
      builder_(std::move(hostname), now),
      host_(platform::DefaultHost()) {}

std::shared_ptr<Collector> NewCollector(NetworkConfig cfg, std::string hostname,
                                        const std::vector<Option>& opts) {
  // The constructor is private, so std::make_shared could not call it; this friend function can.
  // The time given here is replaced at each enabled collection.
  std::shared_ptr<Collector> c(new Collector(std::move(cfg), std::move(hostname), base::Now()));
  for (auto& opt : opts) {
    // Calling an empty std::function would throw, so empty options are skipped.
    if (opt) opt(*c);
  }
  return c;
}

Option WithLogger(log::Logger logger) {
  return [logger = std::move(logger)](Collector& c) { c.logger_ = logger; };
}

Option WithHost(std::shared_ptr<platform::Host> host) {
  return [host = std::move(host)](Collector& c) {
    // A null host leaves the one set by the constructor in place.
    if (host) c.host_ = host;
  };
}

Option WithClock(std::shared_ptr<const base::Clock> clock) {
  return [clock = std::move(clock)](Collector& c) {
    // A null clock keeps the real clock.
    if (clock) c.clock_ = clock;
  };
}

base::Status Collector::Close() {
  logger_.Debug("network collector closed");
  return base::Ok();
}

base::Status Collector::HealthCheck(const base::Context& ctx) {
  auto ifaces = host_->Interfaces(ctx);
  if (!ifaces) return base::Fail(ifaces.error().Wrap("network collector health check failed"));
  return base::Ok();
}

base::Result<Collector::InterfaceList> Collector::getInterfacesWithCache() {
  {
    std::shared_lock lock(interfacesMutex_);
    if (cachedInterfaces_ && !cachedInterfaces_->empty() &&
        clock_->Steady() < interfacesCacheExp_) {
      // The copied pointer keeps this list alive if another thread replaces the cache, which lets
      // the logging happen after the lock is released.
      auto cached = cachedInterfaces_;
      lock.unlock();
      logger_.Debug("using cached network interfaces",
                    {{"count", static_cast<int64_t>(cached->size())}});
      return cached;
    }
  }
  std::unique_lock lock(interfacesMutex_);
  // Threads that waited for the exclusive lock find the list refreshed by the first one and return
  // it without another host read.
  if (cachedInterfaces_ && !cachedInterfaces_->empty() && clock_->Steady() < interfacesCacheExp_) {
    return cachedInterfaces_;
  }
  auto ifaces = host_->Interfaces(base::Context::Background());
  if (!ifaces) {
    // An empty cached list counts as no cache, so the error is passed on.
    if (!cachedInterfaces_ || cachedInterfaces_->empty()) return base::Fail(ifaces.error());
    logger_.Warn("failed to refresh network interfaces, using cached",
                 {log::ErrAttr(ifaces.error())});
    // The expiry is not extended; each later call retries until a read succeeds.
    return cachedInterfaces_;
  }
  // The old vector is replaced, never modified, so pointers in an earlier Selection stay valid as
  // long as it holds its list.
  cachedInterfaces_ =
      std::make_shared<const std::vector<platform::InterfaceStat>>(std::move(*ifaces));
  interfacesCacheExp_ = clock_->Steady() + kInterfacesCacheTTL;
  logger_.Debug("refreshed network interfaces cache",
                {{"count", static_cast<int64_t>(cachedInterfaces_->size())}});
  return cachedInterfaces_;
}

base::Result<Collector::Selection> Collector::getInterfacesToMonitor(
    const std::string& default_name) {
  auto list = getInterfacesWithCache();
  if (!list) return base::Fail(list.error());
  Selection sel;
  sel.list = std::move(*list);
  // With patterns configured, exclusions, flags, virtual names, the limit and default_name play no
  // part.
  if (!config_.MonitoredInterfaces.empty()) {
    for (const auto& i : *sel.list) {
      for (const auto& p : config_.MonitoredInterfaces) {
        if (matchesPattern(i.Name, p)) {
          sel.interfaces.push_back(&i);
          // Stops at the first matching pattern so that an interface matching two is reported
          // once. The result follows the list's order, not the patterns'.
          break;
        }
      }
    }
    return sel;
  }
  for (const auto& i : *sel.list) {
    if (!default_name.empty() && i.Name == default_name) {
      sel.interfaces.push_back(&i);
      // Skips both the filter and the limit test. With nine taken, the default makes ten and the
      // next eligible interface makes eleven before the walk stops. With ten taken before it, the
      // default is never reached.
      continue;
    }
    if (shouldMonitorInterface(config_.ExcludeInterfaces, i)) sel.interfaces.push_back(&i);
    if (sel.interfaces.size() >= kAutoLimit) break;
  }
  return sel;
}

base::Result<std::vector<metrics::Metric>> Collector::Collect(const base::Context&) {
  std::vector<metrics::Metric> out;
  if (!config_.EnableNetwork) return out;
  logger_.Debug("collecting network metrics");
  // Set once before building, so all metrics of this collection carry the same time.
  builder_.WithTimestamp(clock_->Now());

  std::string default_name;
  if (auto d = getDefaultInterfaceWithCache()) {
    default_name = std::move(*d);
  } else {
    // Collection goes on with an empty default_name, so the automatic choice has no preferred
    // interface.
    logger_.Warn("failed to get default interface", {log::ErrAttr(d.error())});
  }

  auto sel = getInterfacesToMonitor(default_name);
  if (!sel) return base::Fail(sel.error().Wrap("failed to get interfaces"));
  if (sel->interfaces.empty()) {
    logger_.Warn("no network interfaces to monitor");
    return out;
  }
  logger_.Debug(
      "monitoring network interfaces",
      {{"count", static_cast<int64_t>(sel->interfaces.size())}, {"default", default_name}});

  auto io = host_->IOCounters(base::Context::Background());
  if (!io) return base::Fail(io.error().Wrap("failed to get network IO counters"));
  // Keys and pointers refer into io, which must stay unchanged while the map is used.
  std::unordered_map<std::string_view, const platform::IOCountersStat*> by_name;
  by_name.reserve(io->size());
  // For records with the same name, the last one wins.
  for (const auto& c : *io) by_name.insert_or_assign(c.Name, &c);

  // Nine metrics per interface is an upper bound, as those without a traffic record are skipped.
  out.reserve(sel->interfaces.size() * 9);
  for (const platform::InterfaceStat* i : sel->interfaces) {
    auto it = by_name.find(i->Name);
    if (it == by_name.end()) {
      logger_.Debug("no IO stats for interface", {{"interface", i->Name}});
      continue;
    }
    const platform::IOCountersStat& c = *it->second;
    // "host" is set here already, so the builder only confirms it instead of adding a label to
    // each of the nine copies.
    metrics::Labels labels{{"interface", i->Name},
                           {"mac", i->HardwareAddr},
                           {"is_default", i->Name == default_name ? "true" : "false"}};
    if (!hostname_.empty()) labels["host"] = hostname_;
    out.push_back(builder_.GaugeWithLabels("network_interface_info", 1, labels));
    const std::pair<const char*, uint64_t> counters[] = {
        {"network_bytes_sent_total", c.BytesSent},
        {"network_bytes_recv_total", c.BytesRecv},
        {"network_packets_sent_total", c.PacketsSent},
        {"network_packets_recv_total", c.PacketsRecv},
        {"network_errors_in_total", c.Errin},
        {"network_errors_out_total", c.Errout},
        {"network_drop_in_total", c.Dropin},
        {"network_drop_out_total", c.Dropout},
    };
    // Each counter but the last gets a copy of the labels; the last takes them.
    const size_t last = std::size(counters) - 1;
    // The conversion to double is exact up to 2^53; larger counts are rounded.
    for (size_t k = 0; k < last; ++k) {
      out.push_back(builder_.CounterWithLabels(counters[k].first,
                                               static_cast<double>(counters[k].second), labels));
    }
    // Moving is possible because labels is rebuilt for each interface.
    out.push_back(builder_.CounterWithLabels(
        counters[last].first, static_cast<double>(counters[last].second), std::move(labels)));
  }
  logger_.Debug("network metrics collected", {{"count", static_cast<int64_t>(out.size())}});
  return out;
}

}  // namespace stelvarin::collectors::network
