/*
 * Turns one reading of physical memory and one of swap into up to eleven gauges, seven and four,
 * each labelled with the host name. NewCollector sets the defaults and lets the options replace
 * them; after that Collect asks the host afresh on each call and keeps no figures between calls. A
 * failed reading is logged and leaves its gauges out, so Collect itself still succeeds, while
 * HealthCheck does return the failure.
 */
#include "collectors/memory/memory.h"

#include <cmath>

namespace stelvarin::collectors::memory {

namespace {

// A percentage that is not a number (a source dividing by a zero total) reads as 0.
double finitePercent(double v) { return std::isfinite(v) ? v : 0; }

}  // namespace

Collector::Collector(std::string hostname)
    : hostname_(std::move(hostname)), host_(platform::DefaultHost()) {}

std::shared_ptr<Collector> NewCollector(std::string hostname, const std::vector<Option>& opts) {
  // The constructor is private and open to this friend, which std::make_shared is not.
  std::shared_ptr<Collector> c(new Collector(std::move(hostname)));
  for (auto& opt : opts) {
    // An empty std::function would throw when called, so it is passed over. When two options set
    // the same field, the later one wins.
    if (opt) opt(*c);
  }
  return c;
}

Option WithLogger(log::Logger logger) {
  return [logger = std::move(logger)](Collector& c) { c.logger_ = logger; };
}

Option WithHost(std::shared_ptr<platform::Host> host) {
  return [host = std::move(host)](Collector& c) {
    // A null host is ignored and the one already set stays, since the collector uses host_ without
    // a check.
    if (host) c.host_ = host;
  };
}

base::Status Collector::Close() {
  logger_.Debug("memory collector closed");
  return base::Ok();
}

// Tries physical memory only; unreadable swap does not make the collector unhealthy.
base::Status Collector::HealthCheck(const base::Context& ctx) {
  auto vm = host_->VirtualMemory(ctx);
  if (!vm) return base::Fail(base::Wrap(vm.error(), "memory health check failed"));
  return base::Ok();
}

base::Result<std::vector<metrics::Metric>> Collector::Collect(const base::Context& ctx) {
  std::vector<metrics::Metric> out;
  if (!enabled_) return out;
  logger_.Debug("collecting memory metrics");
  collectMemoryStats(ctx, out);
  logger_.Debug("memory collection completed",
                {{"metric_count", static_cast<int64_t>(out.size())}});
  return out;
}

// Takes the time per gauge, so the timestamps within one collection can differ slightly.
metrics::Metric Collector::gauge(const char* name, double value) const {
  return metrics::Metric{base::Now(), metrics::kGauge, name, value, {{"host", hostname_}}};
}

void Collector::collectMemoryStats(const base::Context& ctx, std::vector<metrics::Metric>& out) {
  auto vm = host_->VirtualMemory(ctx);
  if (!vm) {
    logger_.Warn("failed to collect virtual memory stats", {log::ErrAttr(vm.error())});
  } else {
    out.push_back(gauge("memory_total_bytes", static_cast<double>(vm->Total)));
    out.push_back(gauge("memory_used_bytes", static_cast<double>(vm->Used)));
    out.push_back(gauge("memory_free_bytes", static_cast<double>(vm->Free)));
    out.push_back(gauge("memory_available_bytes", static_cast<double>(vm->Available)));
    out.push_back(gauge("memory_usage_percent", finitePercent(vm->UsedPercent)));
    out.push_back(gauge("memory_buffers_bytes", static_cast<double>(vm->Buffers)));
    out.push_back(gauge("memory_cached_bytes", static_cast<double>(vm->Cached)));
  }
  // Read even after physical memory failed, so swap is still reported alone.
  auto sw = host_->SwapMemory(ctx);
  if (!sw) {
    logger_.Warn("failed to collect swap memory stats", {log::ErrAttr(sw.error())});
  } else {
    out.push_back(gauge("swap_total_bytes", static_cast<double>(sw->Total)));
    out.push_back(gauge("swap_used_bytes", static_cast<double>(sw->Used)));
    out.push_back(gauge("swap_free_bytes", static_cast<double>(sw->Free)));
    out.push_back(gauge("swap_usage_percent", finitePercent(sw->UsedPercent)));
  }
}

}  // namespace stelvarin::collectors::memory
