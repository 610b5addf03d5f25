/*
 * Turns a runtime client's container listing into gauges: state readings first, then resource
 * statistics, then the number running. A collection stamps the builder, lists the containers and
 * stages their images before it asks for statistics, so the snapshot can be taken while the slower
 * calls run. Up to five threads write statistics to separate slots, which are joined in list
 * order. CPU shares span two collections through a locked table of last samples, pruned once the
 * threads have finished. A failed listing fails the collection; a failed statistics call costs one
 * container's readings.
 */
#include "collectors/container/container.h"

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include "base/strings.h"
#include "base/thread.h"

namespace stelvarin::collectors::container {

namespace {

using namespace std::chrono_literals;

// Upper limit per collection; with fewer running containers there is one worker for each.
constexpr size_t kStatsWorkers = 5;
// Applies to a single call and is nested in the collection's context, so whichever ends first
// stops the call.
constexpr auto kStatsTimeout = 5s;

// IDs under twelve characters are returned whole. Two IDs that share this prefix get equal metric
// names and differ only in their container_id label.
std::string shortID(const std::string& id) { return id.substr(0, std::min<size_t>(12, id.size())); }

}  // namespace

// Ignores case, so "Exited" gives 4. An unknown or empty state gives -1, which keeps it apart from
// 0 for a container not yet started.
int stateCode(std::string_view state) {
  const std::string s = base::ToLower(state);
  if (s == "created" || s == "configured" || s == "initialized") return 0;
  if (s == "running") return 1;
  if (s == "paused") return 2;
  if (s == "restarting") return 3;
  if (s == "exited" || s == "stopped") return 4;
  if (s == "dead") return 5;
  if (s == "removing") return 6;
  return -1;
}

// Returns the share of one core used since the previous sample, or nothing when there is no usable
// one. Two busy cores read 200: 20 s of CPU time in 10 s.
std::optional<double> cpuSamples::observe(const std::string& id, uint64_t cpu_ns,
                                          base::SteadyTime at) {
  std::lock_guard lock(mu_);
  // Inserts an empty sample for a new ID; the flag tells that case from a stored one.
  auto [it, first] = samples_.try_emplace(id);
  const sample previous = it->second;
  // Stored even when no share results, so after a restart the next share is measured from the new,
  // lower time. The old sample must be copied out first.
  it->second = sample{cpu_ns, at};
  // A restarted container counts from 0 again.
  if (first || at <= previous.at || cpu_ns < previous.cpu) return std::nullopt;
  const double elapsed_ns = static_cast<double>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(at - previous.at).count());
  // The check above rules out a zero interval and a wrapped unsigned difference. For example, 2e9
  // ns over 4e9 ns gives 50.
  return static_cast<double>(cpu_ns - previous.cpu) * 100.0 / elapsed_ns;
}

void cpuSamples::keepOnly(const std::vector<const Container*>& running) {
  // Views into the containers' own IDs, so the list must stay alive and unchanged during the call.
  std::set<std::string_view> keep;
  for (const auto* c : running) keep.insert(c->ID);
  std::lock_guard lock(mu_);
  std::erase_if(samples_, [&](const auto& kv) { return !keep.contains(kv.first); });
}

std::vector<std::string> cpuSamples::ids() {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [id, s] : samples_) out.push_back(id);
  return out;
}

// Members are initialised in the order the class declares them, so hostname_ has to be declared
// before builder_, or it would copy a string already moved from.
Collector::Collector(ContainerConfig cfg, std::string hostname, base::Time now)
    : hostname_(hostname),
      builder_(std::move(hostname), now),
      enabled_(cfg.EnableContainers),
      config_(std::move(cfg)) {}

std::shared_ptr<Collector> NewCollector(ContainerConfig cfg, std::string hostname,
                                        const std::vector<Option>& opts) {
  std::shared_ptr<Collector> c(new Collector(std::move(cfg), std::move(hostname), base::Now()));
  // Options run before the detector is built, because it takes the logger and runtime options they
  // may set. Empty options are skipped.
  for (auto& opt : opts) {
    if (opt) opt(*c);
  }
  auto detector = std::make_shared<RuntimeDetector>(c->logger_, c->runtimeOptions_);
  // A given client bypasses detection, though the monitor still receives the detector.
  auto client = c->givenClient_ ? c->givenClient_ : detector->DetectRuntime(c->config_);
  c->monitor_ =
      std::make_unique<RuntimeMonitor>(std::move(client), detector, c->logger_, c->config_);
  return c;
}

Option WithLogger(log::Logger logger) {
  return [logger = std::move(logger)](Collector& c) { c.logger_ = logger; };
}

Option WithRuntimeOptions(RuntimeOptions opts) {
  return [opts = std::move(opts)](Collector& c) { c.runtimeOptions_ = opts; };
}

Option WithClient(std::shared_ptr<RuntimeClient> client) {
  return [client = std::move(client)](Collector& c) { c.givenClient_ = client; };
}

Option WithClock(std::shared_ptr<const base::Clock> clock) {
  return [clock = std::move(clock)](Collector& c) {
    // A null clock leaves the default in place, since a collection uses the clock without checking
    // it.
    if (clock) c.clock_ = clock;
  };
}

base::Status Collector::Close() {
  if (!monitor_) return base::Ok();
  return monitor_->Close();
}

bool Collector::Enabled() { return enabled_ && monitor_ && monitor_->IsAvailable(); }

void Collector::gauge(std::vector<metrics::Metric>& out, const std::string& name, double value,
                      const metrics::Labels& labels) {
  out.push_back(builder_.GaugeWithLabels(name, value, labels));
}

base::Result<std::vector<metrics::Metric>> Collector::Collect(const base::Context& ctx) {
  std::vector<metrics::Metric> out;
  if (!enabled_ || !monitor_ || !monitor_->IsAvailable()) return out;
  // Must happen before the workers start: they share the builder and may only read it.
  builder_.WithTimestamp(clock_->Now());
  auto client = monitor_->GetClient();
  auto list = client->ListContainers(ctx);
  if (!list) return base::Fail(list.error().Wrap("listing containers"));
  stageImages(*list);

  const std::string runtime = client->Name();
  // Points into the listing, which must not change until the statistics and the pruning below are
  // done.
  std::vector<const Container*> running;
  for (const auto& c : *list) {
    if (c.Status == "running") running.push_back(&c);
    const metrics::Labels labels{
        {"container", c.Name}, {"container_id", c.ID}, {"image", c.Image}, {"runtime", runtime}};
    const std::string short_id = shortID(c.ID);
    gauge(out, "container_status_" + short_id, c.Status == "running" ? 1 : 0, labels);
    stateMetrics(out, short_id, labels, c);
  }
  auto stats = collectStats(ctx, *client, running);
  // A container that stopped or went starts over when it runs again.
  cpu_.keepOnly(running);
  std::move(stats.begin(), stats.end(), std::back_inserter(out));
  // Counts listed containers, including those whose statistics failed.
  gauge(out, "container_running_count", static_cast<double>(running.size()), {});
  return out;
}

void Collector::stateMetrics(std::vector<metrics::Metric>& out, const std::string& short_id,
                             const metrics::Labels& labels, const Container& c) {
  gauge(out, "container_state_" + short_id, stateCode(c.Status), labels);
  if (c.Health == "healthy" || c.Health == "unhealthy" || c.Health == "starting") {
    // Healthy is 1, unhealthy 0 and starting 2. Other values, the empty one included, give no
    // gauge.
    const double v = c.Health == "healthy" ? 1 : c.Health == "unhealthy" ? 0 : 2;
    gauge(out, "container_health_" + short_id, v, labels);
  }
  // Tests for presence, not value: an exit code of 0 is still reported.
  if (c.ExitCode) {
    gauge(out, "container_exit_code_" + short_id, static_cast<double>(*c.ExitCode), labels);
  }
  if (c.Restarts) {
    gauge(out, "container_restarts_" + short_id, static_cast<double>(*c.Restarts), labels);
  }
}

std::vector<metrics::Metric> Collector::collectStats(const base::Context& ctx,
                                                     RuntimeClient& client,
                                                     const std::vector<const Container*>& running) {
  std::vector<metrics::Metric> out;
  if (running.empty()) return out;
  const std::string runtime = client.Name();
  // One result slot per running container, filled by at most five workers that take the
  // containers in list order; a worker stops once the collection's context has ended.
  std::vector<std::vector<metrics::Metric>> slots(running.size());
  // Hands out each index once. It may run past the end: with 12 containers and 5 workers it can
  // reach 17, and the surplus values just end the workers.
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (;;) {
      const size_t i = next.fetch_add(1);
      if (i >= running.size() || ctx.Done()) return;
      const Container& c = *running[i];
      auto [call_ctx, cancel] = base::WithTimeout(ctx, kStatsTimeout);
      // Cancels the call's context on every way out of this pass, including the continue after a
      // failure.
      base::CancelOnDestroy guard(cancel);
      auto s = client.GetContainerStats(call_ctx, c.ID);
      // The slot stays empty and the CPU sample is left alone, so the next share covers the longer
      // interval.
      if (!s) {
        logger_.Warn("failed to get container stats",
                     {{"container", c.Name}, log::ErrAttr(s.error())});
        continue;
      }
      // The share since the container's previous collection; without one (its first, or the
      // first since it restarted) the engine's own share stands where the client gave one.
      if (s->CPUTimeKnown) {
        if (auto pct = cpu_.observe(c.ID, s->CPUTime, clock_->Steady())) {
          s->CPUPercent = *pct;
          s->CPUKnown = true;
        }
      }
      const metrics::Labels labels{
          {"container", c.Name}, {"container_id", c.ID}, {"image", c.Image}, {"runtime", runtime}};
      // No lock is needed: one worker owns this slot, and the outer vector is never resized.
      statsMetrics(slots[i], *s, labels);
    }
  };
  {
    // The block's end joins the threads, so the slots are complete before they are merged and the
    // locals the workers refer to are still alive.
    std::vector<std::jthread> workers;
    const size_t n = std::min(kStatsWorkers, running.size());
    workers.reserve(n);
    for (size_t k = 0; k < n; ++k) {
      workers.emplace_back([&work] {
        base::SetThreadName("stv-c-ctr-stats");
        work();
      });
    }
  }
  for (auto& slot : slots) std::move(slot.begin(), slot.end(), std::back_inserter(out));
  return out;
}

void Collector::statsMetrics(std::vector<metrics::Metric>& out, const ContainerStats& s,
                             const metrics::Labels& labels) {
  // The builder is shared by the workers: it only reads its host name and timestamp here.
  if (s.CPUKnown) gauge(out, "container_cpu_usage_percent", s.CPUPercent, labels);
  // Each group has its own flag: an unknown one gives no gauge instead of a misleading 0. A limit
  // of 0 would make the percentage divide by zero, so it leaves out both gauges.
  if (s.MemoryKnown) {
    gauge(out, "container_memory_usage_bytes", static_cast<double>(s.MemoryUsage), labels);
    if (s.MemoryLimit != 0) {
      gauge(out, "container_memory_limit_bytes", static_cast<double>(s.MemoryLimit), labels);
      gauge(out, "container_memory_usage_percent",
            static_cast<double>(s.MemoryUsage) / static_cast<double>(s.MemoryLimit) * 100.0,
            labels);
    }
  }
  if (s.NetworkKnown) {
    gauge(out, "container_network_rx_bytes", static_cast<double>(s.NetworkRxBytes), labels);
    gauge(out, "container_network_tx_bytes", static_cast<double>(s.NetworkTxBytes), labels);
  }
  if (s.DiskKnown) {
    gauge(out, "container_disk_read_bytes", static_cast<double>(s.DiskReadBytes), labels);
    gauge(out, "container_disk_write_bytes", static_cast<double>(s.DiskWriteBytes), labels);
  }
}

}  // namespace stelvarin::collectors::container
