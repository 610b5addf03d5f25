/*
 * Turns cumulative CPU time counters into a busy percentage by comparing two samples. Collect
 * emits the CPU count first and adds the usage gauge if usagePercent yields a number; an error or
 * an empty interval costs that gauge but not the collection. The previous sample is kept between
 * calls under a mutex, so the first successful collection takes two samples and later ones take
 * one.
 */
#include "collectors/cpu/cpu.h"

#include <chrono>

namespace stelvarin::collectors::cpu {

namespace {

constexpr auto kFirstSampleWait = std::chrono::milliseconds(250);

double total(const platform::CPUTimesStat& s) {
  return s.User + s.System + s.Idle + s.Nice + s.Iowait + s.Irq + s.Softirq + s.Steal;
}

}  // namespace

std::optional<double> busyPercent(const platform::CPUTimesStat& prev,
                                  const platform::CPUTimesStat& cur) {
  double total_delta = total(cur) - total(prev);
  // The negated test also rejects NaN, which a plain "<= 0" would let through to the division.
  if (!(total_delta > 0)) return std::nullopt;
  double idle_delta = (cur.Idle + cur.Iowait) - (prev.Idle + prev.Iowait);
  double busy_delta = total_delta - idle_delta;
  // Single counters can step back while the total grows, so the share is clamped. A total up by 10
  // with idle up by 20 gives busy -10, reported as 0.
  if (busy_delta < 0) return 0.0;
  if (busy_delta > total_delta) return 100.0;
  return busy_delta / total_delta * 100.0;
}

// hostname_ is declared before builder_, so the copy is taken before the parameter is moved away.
Collector::Collector(std::string hostname, base::Time now)
    : hostname_(hostname), builder_(std::move(hostname), now), host_(platform::DefaultHost()) {}

std::shared_ptr<Collector> NewCollector(std::string hostname, const std::vector<Option>& opts) {
  // The constructor is private, so std::make_shared could not call it; this friend function uses
  // new directly.
  std::shared_ptr<Collector> c(new Collector(std::move(hostname), base::Now()));
  for (auto& opt : opts) {
    if (opt) opt(*c);
  }
  return c;
}

Option WithLogger(log::Logger logger) {
  return [logger = std::move(logger)](Collector& c) { c.logger_ = logger; };
}

Option WithHost(std::shared_ptr<platform::Host> host) {
  return [host = std::move(host)](Collector& c) {
    // A null host leaves the default one in place, so host_ is not replaced by a null pointer.
    if (host) c.host_ = host;
  };
}

base::Result<std::vector<metrics::Metric>> Collector::Collect(const base::Context& ctx) {
  // Set once per collection, so both gauges carry the same timestamp.
  builder_.WithTimestamp(base::Now());
  std::vector<metrics::Metric> out;
  out.push_back(builder_.Gauge("cpu_count", platform::NumCPU()));
  auto usage = usagePercent(ctx);
  if (!usage) {
    logger_.Warn("failed to get CPU usage", {log::ErrAttr(usage.error())});
  } else if (*usage) {
    out.push_back(builder_.Gauge("cpu_usage_percent", **usage));
  } else {
    logger_.Debug("no CPU time elapsed between samples; usage omitted");
  }
  return out;
}

base::Result<std::optional<double>> Collector::usagePercent(const base::Context& ctx) {
  // Held through the first wait as well, so a concurrent collection blocks until the baseline
  // exists.
  std::lock_guard lock(mu_);
  if (!prev_) {
    auto first = aggregateTimes(ctx);
    if (!first) return std::unexpected(first.error());
    // An interrupted wait returns before prev_ is set, so the next call starts over with two
    // samples.
    if (!ctx.Sleep(kFirstSampleWait)) {
      return std::unexpected(ctx.Err().value_or(base::MakeError(base::kCanceled)));
    }
    prev_ = *first;
  }
  auto cur = aggregateTimes(ctx);
  if (!cur) return std::unexpected(cur.error());
  auto pct = busyPercent(*prev_, *cur);
  // Stored even when pct is empty: after counters jump backwards, the next share is measured from
  // the new, lower values. A failed read returned earlier and leaves the old baseline.
  prev_ = *cur;
  return pct;
}

base::Result<platform::CPUTimesStat> Collector::aggregateTimes(const base::Context& ctx) {
  auto times = host_->CPUTimes(ctx, false);
  if (!times) return std::unexpected(times.error());
  if (times->empty()) return base::Fail("no CPU time data returned");
  return times->front();
}

}  // namespace stelvarin::collectors::cpu
