#include "registry/registry.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include "base/strings.h"
#include "base/thread.h"

namespace stelvarin::registry {

using base::SteadyClock;
using base::SteadyTime;

struct Registry::Flight {
  std::mutex mu;
  std::set<std::string> inFlight;
  std::set<std::string> stuck;  // warned about as still running
};

// One collector's outcome inside one cycle; an empty name means nothing was recorded.
struct Registry::result {
  std::string name;
  std::vector<metrics::Metric> metrics;
  std::optional<base::Error> err;
  base::Duration duration{0};
};

struct Registry::job {
  size_t index = 0;  // the collector's place in the cycle
  std::string name;
  std::shared_ptr<metrics::Collector> collector;
};

// Shared by CollectAll and the tasks it starts. A task that overruns the cycle keeps it alive
// and records into a results array that nobody reads any more.
struct Registry::Cycle {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<result> results;
  std::deque<job> waiting;  // claimed, in registration order, not yet given a slot
  int freeSlots = 0;
  int running = 0;  // claimed and not yet counted out: waiting or collecting
  // The cycle context's end as seen under mu: `cancelled` is set by the cancel callback, and
  // the deadline is compared directly, since a passed deadline runs no callback.
  bool cancelled = false;
  std::optional<SteadyTime> deadline;

  bool endedLocked() const { return cancelled || (deadline && SteadyClock::now() >= *deadline); }
  // Waits on cv with mu held (through lock) until woken or the cycle ends.
  void waitLocked(std::unique_lock<std::mutex>& lock) {
    if (deadline) {
      cv.wait_until(lock, *deadline);
    } else {
      cv.wait(lock);
    }
  }
};

namespace {

base::Duration orDefault(base::Duration d, base::Duration def) {
  return d > base::Duration::zero() ? d : def;
}

base::Error contextError(const base::Context& ctx) {
  auto err = ctx.Err();
  return err ? *err : base::MakeError(base::kDeadlineExceeded);
}

// Calls one of a collector's operations (what names it in the error) on a task of the
// registry: an exception it throws becomes its error instead of ending the process.
template <class F>
auto guarded(const char* what, F&& call) -> decltype(call()) {
  try {
    return call();
  } catch (const std::exception& e) {
    return base::Fail(std::string(what) + " threw an exception: " + e.what());
  } catch (...) {
    return base::Fail(std::string(what) + " threw an exception of unknown type");
  }
}

Options withDefaults(Options options) {
  const Options defaults;
  options.collectorTimeout = orDefault(options.collectorTimeout, defaults.collectorTimeout);
  options.cycleTimeout = orDefault(options.cycleTimeout, defaults.cycleTimeout);
  if (options.maxConcurrent <= 0) options.maxConcurrent = defaults.maxConcurrent;
  if (!options.clock) options.clock = defaults.clock;
  return options;
}

}  // namespace

// As many workers stay as collections may run at once; one more is made for each collection
// that still runs from an earlier cycle.
Registry::Registry(log::Logger logger, Options options)
    : logger_(std::move(logger)),
      options_(withDefaults(std::move(options))),
      flight_(std::make_shared<Flight>()),
      workers_(static_cast<size_t>(options_.maxConcurrent), "stv-c-idle") {}

base::Status Registry::Register(std::shared_ptr<metrics::Collector> collector) {
  if (!collector) return base::Fail("collector cannot be nil");
  const std::string name = collector->Name();
  {
    std::unique_lock lock(mu_);
    for (const auto& c : collectors_) {
      if (c->Name() == name) return base::Fail("collector " + name + " already registered");
    }
    collectors_.push_back(std::move(collector));
  }
  logger_.Info("registered collector", {{"name", name}});
  return base::Ok();
}

std::vector<std::string> Registry::ListCollectors() {
  std::shared_lock lock(mu_);
  std::vector<std::string> names;
  names.reserve(collectors_.size());
  for (const auto& c : collectors_) names.push_back(c->Name());
  return names;
}

std::shared_ptr<metrics::Collector> Registry::GetCollector(const std::string& name) {
  std::shared_lock lock(mu_);
  for (const auto& c : collectors_) {
    if (c->Name() == name) return c;
  }
  return nullptr;
}

std::vector<CollectorStatus> Registry::LastCycle() const {
  std::lock_guard lock(statusMu_);
  return lastCycle_;
}

bool Registry::claim(const std::string& name) {
  std::lock_guard lock(flight_->mu);
  return flight_->inFlight.insert(name).second;
}

void Registry::release(Flight& flight, const std::string& name) {
  std::lock_guard lock(flight.mu);
  flight.inFlight.erase(name);
}

void Registry::noteStuck(const std::string& name) {
  bool first;
  {
    std::lock_guard lock(flight_->mu);
    first = flight_->stuck.insert(name).second;
  }
  if (first) {
    logger_.Warn("collector still running from an earlier cycle; skipping it until it returns",
                 {{"collector", name}});
  }
}

void Registry::clearStuck(const std::string& name) {
  bool was;
  {
    std::lock_guard lock(flight_->mu);
    was = flight_->stuck.erase(name) > 0;
  }
  if (was) logger_.Info("collector returned and is collecting again", {{"collector", name}});
}

void Registry::collectTask(const std::shared_ptr<Cycle>& cycle,
                           const std::shared_ptr<Flight>& flight, job j,
                           const base::Context& cycle_ctx, base::Duration limit,
                           const std::shared_ptr<const base::Clock>& clock) {
  for (;;) {
    base::SetThreadName("stv-c-" + j.name);
    auto [ctx, cancel] = base::WithTimeout(cycle_ctx, limit);
    const SteadyTime start = clock->Steady();
    auto collected = guarded("collect", [&] { return j.collector->Collect(ctx); });
    result r{j.name, {}, std::nullopt, clock->Steady() - start};
    if (collected) {
      r.metrics = std::move(*collected);
    } else {
      r.err = std::move(collected.error());
    }
    cancel();
    j.collector.reset();
    {
      std::lock_guard lock(cycle->mu);
      cycle->results[j.index] = std::move(r);
    }
    release(*flight, j.name);
    // The slot goes to the next waiting collector, on this worker; the last one of the slot is
    // counted out by countOut once the worker is idle again.
    std::lock_guard lock(cycle->mu);
    if (cycle->waiting.empty() || cycle->endedLocked()) return;
    cycle->running--;
    j = std::move(cycle->waiting.front());
    cycle->waiting.pop_front();
  }
}

void Registry::countOut(Cycle& cycle) {
  {
    std::lock_guard lock(cycle.mu);
    cycle.running--;
    cycle.freeSlots++;
  }
  cycle.cv.notify_all();
}

std::vector<std::shared_ptr<metrics::Collector>> Registry::enabledCollectors() const {
  std::vector<std::shared_ptr<metrics::Collector>> enabled;
  std::shared_lock lock(mu_);
  for (const auto& c : collectors_) {
    if (c->Enabled()) enabled.push_back(c);
  }
  return enabled;
}

std::vector<std::string> Registry::claimAll(
    const std::shared_ptr<Cycle>& cycle,
    const std::vector<std::shared_ptr<metrics::Collector>>& enabled) {
  std::vector<std::string> names;
  names.reserve(enabled.size());
  std::lock_guard lock(cycle->mu);
  for (size_t i = 0; i < enabled.size(); ++i) {
    names.push_back(enabled[i]->Name());
    const std::string& name = names.back();
    if (!claim(name)) {
      cycle->results[i] = result{name, {}, base::MakeError(kStillRunning), base::Duration{0}};
      continue;
    }
    cycle->waiting.push_back(job{i, name, enabled[i]});
    cycle->running++;
  }
  return names;
}

void Registry::dispatch(const std::shared_ptr<Cycle>& cycle, const base::Context& cycle_ctx) {
  for (;;) {
    job j;
    {
      std::lock_guard lock(cycle->mu);
      if (cycle->freeSlots == 0 || cycle->waiting.empty() || cycle->endedLocked()) return;
      j = std::move(cycle->waiting.front());
      cycle->waiting.pop_front();
      cycle->freeSlots--;
    }
    const size_t index = j.index;
    const std::string name = j.name;
    auto st = workers_.Run(
        [cycle, flight = flight_, j = std::move(j), cycle_ctx, limit = options_.collectorTimeout,
         clock = options_.clock]() mutable {
          collectTask(cycle, flight, std::move(j), cycle_ctx, limit, clock);
        },
        [cycle] { countOut(*cycle); });
    if (st) continue;
    release(*flight_, name);
    {
      std::lock_guard lock(cycle->mu);
      cycle->results[index] =
          result{name, {}, st.error().Wrap("failed to start collector task"), base::Duration{0}};
      cycle->running--;
      cycle->freeSlots++;
    }
  }
}

void Registry::abandonWaiting(Cycle& cycle, const base::Context& cycle_ctx) {
  std::deque<job> waiting;
  {
    std::lock_guard lock(cycle.mu);
    waiting.swap(cycle.waiting);
    for (const auto& j : waiting) {
      cycle.results[j.index] = result{j.name, {}, contextError(cycle_ctx), base::Duration{0}};
    }
    cycle.running -= static_cast<int>(waiting.size());
  }
  for (const auto& j : waiting) release(*flight_, j.name);
}

void Registry::recordStatuses(const std::vector<std::string>& names,
                              const std::vector<result>& results) {
  std::vector<CollectorStatus> statuses;
  statuses.reserve(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    const result& r = results[i];
    const bool recorded = !r.name.empty();
    statuses.push_back({names[i], recorded && !r.err, recorded ? r.duration : base::Duration{0}});
  }
  std::lock_guard lock(statusMu_);
  lastCycle_ = std::move(statuses);
}

metrics::CollectResult Registry::gather(std::vector<result>& results) {
  metrics::CollectResult out;
  std::vector<std::string> failures;
  for (auto& r : results) {
    if (r.name.empty()) continue;
    if (r.err && base::Is(*r.err, kStillRunning)) {
      noteStuck(r.name);
      failures.push_back(r.name + ": " + r.err->Text());
      continue;
    }
    clearStuck(r.name);
    if (r.err) {
      logger_.Warn(
          "collector failed",
          {{"collector", r.name}, log::ErrAttr(*r.err), log::DurationAttr("duration", r.duration)});
      failures.push_back(r.name + ": " + r.err->Text());
      continue;
    }
    out.Metrics.insert(out.Metrics.end(), std::make_move_iterator(r.metrics.begin()),
                       std::make_move_iterator(r.metrics.end()));
  }
  if (!failures.empty()) {
    out.Err = base::MakeError("partial collection failure (" + std::to_string(failures.size()) +
                              " collectors failed): [" + base::Join(failures, " ") + "]");
  }
  return out;
}

metrics::CollectResult Registry::CollectAll(const base::Context& ctx) {
  auto enabled = enabledCollectors();
  if (enabled.empty()) return {};

  auto [cycle_ctx, cancel_cycle] = base::WithTimeout(ctx, options_.cycleTimeout);
  auto cycle = std::make_shared<Cycle>();
  cycle->results.resize(enabled.size());
  cycle->freeSlots = options_.maxConcurrent;
  cycle->deadline = cycle_ctx.Deadline();
  std::weak_ptr<Cycle> weak = cycle;
  auto registration = cycle_ctx.AfterCancel([weak] {
    if (auto c = weak.lock()) {
      {
        std::lock_guard lock(c->mu);
        c->cancelled = true;
      }
      c->cv.notify_all();
    }
  });
  // Ends the cycle's context on every way out, so collections still running see theirs end.
  // Declared after the registration so that it runs first and marks the cycle ended as well.
  base::CancelOnDestroy cancel_on_exit(cancel_cycle);

  const std::vector<std::string> names = claimAll(cycle, enabled);
  dispatch(cycle, cycle_ctx);

  bool all_done;
  {
    std::unique_lock lock(cycle->mu);
    while (cycle->running > 0 && !cycle->endedLocked()) cycle->waitLocked(lock);
    all_done = cycle->running == 0;
  }
  if (!all_done) {
    // Collectors that never got a slot give up at the cycle's end, as waiting tasks would.
    abandonWaiting(*cycle, cycle_ctx);
    if (auto err = ctx.Err()) return {{}, err};
    logger_.Error("collection cycle timed out; shipping partial results",
                  {log::DurationAttr("timeout", options_.cycleTimeout)});
  }

  std::vector<result> results;
  {
    std::lock_guard lock(cycle->mu);
    results = std::move(cycle->results);
    // Tasks that record later write into a fresh array of the right size.
    cycle->results = std::vector<result>(enabled.size());
  }
  recordStatuses(names, results);
  return gather(results);
}

std::vector<CollectorSnapshot> Registry::CollectorSnapshots() {
  std::vector<std::shared_ptr<metrics::Collector>> collectors;
  {
    std::shared_lock lock(mu_);
    collectors = collectors_;
  }
  std::vector<CollectorSnapshot> out;
  for (const auto& c : collectors) {
    auto* provider = dynamic_cast<metrics::SnapshotProvider*>(c.get());
    if (provider == nullptr || !c->Enabled()) continue;
    const std::string name = c->Name();
    for (auto& s : provider->Snapshots()) {
      if (s.Type.empty() || !s.Payload.is_object()) {
        logger_.Warn("collector returned malformed snapshot, dropping",
                     {{"collector", name}, {"type", s.Type}});
        continue;
      }
      out.push_back({name, std::move(s)});
    }
  }
  return out;
}

std::vector<metrics::Snapshot> Registry::Snapshots() {
  std::vector<metrics::Snapshot> out;
  for (auto& s : CollectorSnapshots()) out.push_back(std::move(s.Snapshot));
  return out;
}

namespace {

// One health check, shared with the task that runs it so the caller can stop waiting for it.
struct Check {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool cancelled = false;
  base::Status status;
};

}  // namespace

base::Status Registry::runHealthCheck(const std::shared_ptr<metrics::Collector>& collector,
                                      metrics::HealthChecker* checker, const base::Context& ctx) {
  // The check runs in a task of its own under the per-collector limit, and the wait for it ends
  // at that limit even when the check ignores its context, so a hung check cannot hold up the
  // agent's start. The task keeps the collector alive until the check returns.
  std::shared_ptr<metrics::HealthChecker> owned(collector, checker);
  auto [check_ctx, cancel] = base::WithTimeout(ctx, options_.collectorTimeout);
  auto check = std::make_shared<Check>();
  std::weak_ptr<Check> weak = check;
  auto registration = check_ctx.AfterCancel([weak] {
    if (auto c = weak.lock()) {
      {
        std::lock_guard lock(c->mu);
        c->cancelled = true;
      }
      c->cv.notify_all();
    }
  });
  base::CancelOnDestroy cancel_on_exit(cancel);

  try {
    std::thread([check, owned, check_ctx, name = collector->Name()] {
      base::SetThreadName("stv-hc-" + name);
      auto status = guarded("health check", [&] { return owned->HealthCheck(check_ctx); });
      {
        std::lock_guard lock(check->mu);
        check->status = std::move(status);
        check->done = true;
      }
      check->cv.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    return base::Fail(std::string("failed to start health check: ") + e.what());
  }

  const std::optional<SteadyTime> deadline = check_ctx.Deadline();
  std::unique_lock lock(check->mu);
  while (!check->done && !check->cancelled && !(deadline && SteadyClock::now() >= *deadline)) {
    if (deadline) {
      check->cv.wait_until(lock, *deadline);
    } else {
      check->cv.wait(lock);
    }
  }
  if (check->done) return check->status;
  lock.unlock();
  return base::Fail(contextError(check_ctx));
}

std::map<std::string, base::Status> Registry::HealthCheck(const base::Context& ctx) {
  std::map<std::string, base::Status> out;
  std::shared_lock lock(mu_);
  for (const auto& c : collectors_) {
    auto* checker = dynamic_cast<metrics::HealthChecker*>(c.get());
    if (checker == nullptr) continue;
    out[c->Name()] = runHealthCheck(c, checker, ctx);
  }
  return out;
}

base::Status Registry::Close() {
  std::optional<base::Error> last;
  std::unique_lock lock(mu_);
  for (const auto& c : collectors_) {
    auto st = guarded("close", [&] { return c->Close(); });
    if (!st) {
      logger_.Error("error closing collector", {{"name", c->Name()}, log::ErrAttr(st.error())});
      last = st.error();
    }
  }
  collectors_.clear();
  if (last) return base::Fail(*last);
  return base::Ok();
}

}  // namespace stelvarin::registry
