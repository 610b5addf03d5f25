// The agent's run loop: start-up sequence, timers, early reports, the update-count task and
// shutdown.
#include <cmath>
#include <iterator>
#include <random>
#include <utility>

#include "agent/agent.h"
#include "base/redact.h"
#include "base/strings.h"
#include "base/thread.h"
#include "metrics/interfaces.h"
#include "platform/heap.h"
#include "transmit/transmitter.h"

namespace stelvarin::agent {

using base::SteadyClock;
using base::SteadyTime;

// A ticker that holds at most one pending tick: ticks that fall due while the loop is busy are
// dropped, and the phase stays that of the last reset.
class loopTicker {
 public:
  loopTicker(base::Duration period, SteadyTime now) { Reset(period, now); }
  void Reset(base::Duration period, SteadyTime now) {
    period_ = std::max(period, base::Duration(1));
    next_ = now + period_;
  }
  SteadyTime Next() const { return next_; }
  // True when a tick is due; the next tick then lies on the phase after now.
  bool Take(SteadyTime now) {
    if (now < next_) return false;
    auto missed = (now - next_) / period_;
    next_ += period_ * (missed + 1);
    return true;
  }

 private:
  base::Duration period_;
  SteadyTime next_;
};

// The run loop's timers, touched only by the run task, and the ends of its contexts as the
// cancel callbacks report them under loopMu_.
struct Agent::Loop {
  Loop(base::Duration interval, base::Duration cleanup_period, base::Duration settings_period,
       SteadyTime now)
      : collection(interval, now), cleanup(cleanup_period, now), settings(settings_period, now) {}

  loopTicker collection;
  loopTicker cleanup;
  loopTicker settings;
  bool ctxEnded = false;
  bool stopped = false;
  // The run context's deadline, compared directly: a passed deadline runs no callback.
  std::optional<SteadyTime> deadline;
  // Where the next search for a ready source starts, in Agent::waitForSource's order.
  size_t turn = 0;
};

void Agent::Stop() {
  std::call_once(stopOnce_, [this] { stopCancel_(); });
}

void Agent::requestReport() {
  {
    std::lock_guard lock(loopMu_);
    urgent_ = true;
  }
  loopCv_.notify_all();
}

base::Duration Agent::currentInterval() const {
  std::lock_guard lock(mu_);
  return reportingInterval_;
}

double Agent::random01() {
  if (opts_.random) return opts_.random();
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(rng);
}

base::Status Agent::startUp(const base::Context& ctx) {
  testConnection(ctx);

  auto delay = std::chrono::duration_cast<base::Duration>(opts_.timings.startDelayMax * random01());
  if (!clock_->Sleep(ctx, delay)) return base::Fail(*ctx.Err());

  if (auto st = FetchRemoteConfig(ctx); !st) {
    logger_.Error("failed to fetch remote config on startup; using default interval",
                  {log::ErrAttr(st.error()),
                   {"hostname", hostname_},
                   {"tenant_id", config_.TenantID},
                   log::DurationAttr("default_interval", currentInterval())});
  }
  logger_.Info("starting collection loop",
               {log::DurationAttr("collection_interval", currentInterval())});

  if (auto st = performHealthCheck(ctx); !st) {
    logger_.Warn("initial health check failed", {log::ErrAttr(st.error())});
  }
  if (auto st = collectAndTransmit(ctx); !st) {
    logger_.Error("initial collection and transmission failed", {log::ErrAttr(st.error())});
  }
  return base::Ok();
}

base::Status Agent::Run(const base::Context& ctx) {
  if (auto st = startUp(ctx); !st) return st;

  const auto& t = opts_.timings;
  auto loop = std::make_shared<Loop>(currentInterval(), t.cleanupPeriod,
                                     t.settingsRefresh + std::chrono::duration_cast<base::Duration>(
                                                             t.settingsJitterMax * random01()),
                                     clock_->Steady());
  loop->deadline = ctx.Deadline();

  if (!updateTask_.joinable()) {
    updateTask_ = std::jthread([this, ctx] {
      base::SetThreadName("stv-updates");
      runBackgroundUpdateChecks(ctx);
    });
  }

  auto ctx_reg = ctx.AfterCancel([this, loop] {
    {
      std::lock_guard lock(loopMu_);
      loop->ctxEnded = true;
    }
    loopCv_.notify_all();
  });
  auto stop_reg = stopCtx_.AfterCancel([this, loop] {
    {
      std::lock_guard lock(loopMu_);
      loop->stopped = true;
    }
    loopCv_.notify_all();
  });

  while (true) {
    switch (waitForSource(*loop)) {
      case Source::kStop:
        logger_.Info("stop signal received, stopping agent");
        return base::Ok();
      case Source::kContext:
        logger_.Info("context cancelled, stopping agent");
        return base::Fail(ctx.Err().value_or(base::MakeError(base::kDeadlineExceeded)));
      case Source::kSettings:
        refreshSettings(ctx, *loop);
        break;
      case Source::kCleanup:
        delivery_->cleanupChangeFilter(opts_.timings.deltaMaxAge);
        break;
      case Source::kUrgent:
        runCycle(ctx, *loop, true);
        break;
      case Source::kCollection:
        runCycle(ctx, *loop, false);
        break;
    }
  }
}

// Waits until a source is ready. Stop and the end of the run context end the loop and come
// first. The recurring sources have no priority among them: the search for a ready one starts
// after the one served last, so one that stays ready is served within four rounds even when
// every cycle overruns the reporting interval.
Agent::Source Agent::waitForSource(Loop& loop) {
  static constexpr Source kTurns[] = {Source::kUrgent, Source::kCollection, Source::kSettings,
                                      Source::kCleanup};
  std::unique_lock lock(loopMu_);
  while (true) {
    const SteadyTime now = clock_->Steady();
    if (loop.stopped) return Source::kStop;
    // The context's deadline is a time of the steady clock, the timers' phases are times of the
    // agent's clock.
    const bool has_deadline = loop.deadline.has_value();
    const base::Duration to_deadline =
        has_deadline ? *loop.deadline - SteadyClock::now() : base::Duration::zero();
    if (loop.ctxEnded || (has_deadline && to_deadline <= base::Duration::zero())) {
      return Source::kContext;
    }
    constexpr size_t kCount = std::size(kTurns);
    for (size_t k = 0; k < kCount; ++k) {
      const size_t i = (loop.turn + k) % kCount;
      if (takeLocked(loop, kTurns[i], now)) {
        loop.turn = (i + 1) % kCount;
        return kTurns[i];
      }
    }
    auto until = std::min({loop.collection.Next(), loop.settings.Next(), loop.cleanup.Next()});
    if (has_deadline && now + to_deadline < until) until = now + to_deadline;
    clock_->WaitUntil(loopCv_, lock, until);
  }
}

// Takes the source's pending request or tick when it has one.
bool Agent::takeLocked(Loop& loop, Source source, SteadyTime now) {
  switch (source) {
    case Source::kUrgent:
      return std::exchange(urgent_, false);
    case Source::kCollection:
      return loop.collection.Take(now);
    case Source::kSettings:
      return loop.settings.Take(now);
    case Source::kCleanup:
      return loop.cleanup.Take(now);
    case Source::kStop:
    case Source::kContext:
      break;
  }
  return false;
}

void Agent::refreshSettings(const base::Context& ctx, Loop& loop) {
  auto noted = currentInterval();
  if (auto st = FetchRemoteConfig(ctx); !st) {
    logger_.Error("failed to refresh remote config; keeping current interval",
                  {log::ErrAttr(st.error()),
                   {"hostname", hostname_},
                   {"tenant_id", config_.TenantID},
                   log::DurationAttr("current_interval", noted)});
  } else if (currentInterval() != noted) {
    loop.collection.Reset(currentInterval(), clock_->Steady());
  }
}

void Agent::runCycle(const base::Context& ctx, Loop& loop, bool early) {
  if (auto st = collectAndTransmit(ctx); !st) {
    logger_.Error(
        early ? "early collection and transmission failed" : "collection and transmission failed",
        {log::ErrAttr(st.error())});
  }
  if (auto changed = applyChangedConfig(ctx)) loop.collection.Reset(*changed, clock_->Steady());
}

void Agent::testConnection(const base::Context& ctx) {
  auto [tctx, cancel] = base::WithTimeout(ctx, opts_.timings.connectionTest);
  base::CancelOnDestroy release(cancel);
  const std::string url = base::RedactURL(config_.ServerURL);
  auto status = probeService(tctx);
  if (!status) {
    logger_.Warn("server connection test failed",
                 {{"server_url", url},
                  log::ErrAttr(status.error()),
                  {"hint", "check server_url, network connectivity, and TLS settings"}});
    return;
  }
  if (*status == 401) {
    logger_.Error("server reachable but authentication failed",
                  {{"server_url", url}, {"hint", "check tenant_id and api_key in config"}});
  } else if (*status < 200 || *status > 299) {
    logger_.Warn("server returned unexpected status", {{"server_url", url}, {"status", *status}});
  } else {
    logger_.Info("connected to Stelvarin server", {{"server_url", url}});
  }
}

bool Agent::configChanged(SteadyTime now) {
  auto* source = dynamic_cast<transmit::ConfigRevReporter*>(&delivery_->transmitter());
  if (source == nullptr) return false;
  std::string rev = source->ConfigRev();
  if (rev.empty() || rev == seenConfigRev_) return false;
  if (seenConfigRev_.empty() && configFetched_) {
    // The first revision after a successful fetch describes the settings already fetched.
    seenConfigRev_ = rev;
    return false;
  }
  if (!lastConfigFetch_ || now - *lastConfigFetch_ >= opts_.timings.revisionMinGap) {
    seenConfigRev_ = rev;
    return true;
  }
  return false;
}

std::optional<base::Duration> Agent::applyChangedConfig(const base::Context& ctx) {
  if (!configChanged(clock_->Steady())) return std::nullopt;
  auto noted = currentInterval();
  if (auto st = FetchRemoteConfig(ctx); !st) {
    logger_.Warn(
        "settings changed on the server but the config could not be fetched; the next refresh "
        "retries",
        {log::ErrAttr(st.error())});
    return std::nullopt;
  }
  logger_.Info("applied settings changed on the server");
  if (currentInterval() != noted) return currentInterval();
  return std::nullopt;
}

base::Status Agent::collectAndTransmit(const base::Context& ctx) {
  base::Status st = collectAndSend(ctx);
  // The cycle's collector tasks have ended and its readings, batches and bodies are freed: the
  // time to hand back the free heap memory that a cycle of unusual size left below the heap's
  // top (free() hands the top back itself). What a steady cycle leaves free stays, since the
  // next cycle takes it again.
  platform::ReleaseFreeMemory();
  return st;
}

base::Status Agent::collectAndSend(const base::Context& ctx) {
  auto start = clock_->Steady();
  auto collected = registry_->CollectAll(ctx);
  std::vector<metrics::Metric> readings = std::move(collected.Metrics);
  const std::optional<base::Error>& collect_err = collected.Err;
  if (collect_err) logger_.Warn("partial collection failure", {log::ErrAttr(*collect_err)});
  auto self = selfMetrics(clock_->Steady() - start);
  readings.insert(readings.end(), std::make_move_iterator(self.begin()),
                  std::make_move_iterator(self.end()));

  auto snapshots = delivery_->takeSnapshots();
  if (!readings.empty() || !snapshots.empty()) {
    return delivery_->deliver(ctx, std::move(readings), snapshots);
  }
  if (collect_err) return base::Fail(collect_err->Wrap("metric collection completely failed"));
  return base::Ok();
}

std::vector<metrics::Metric> Agent::selfMetrics(base::Duration collection) const {
  std::vector<metrics::Metric> out;
  auto statuses = registry_->LastCycle();
  if (statuses.empty()) return out;
  int failing = 0;
  for (const auto& s : statuses) {
    if (!s.OK) ++failing;
    out.push_back(metrics::QuickGaugeWithLabels(hostname_, "agent_collector_up", s.OK ? 1 : 0,
                                                {{"collector", s.Name}}));
  }
  double secs = std::chrono::duration<double>(collection).count();
  out.push_back(metrics::QuickGaugeWithLabels(hostname_, "agent_collectors_failing", failing));
  out.push_back(metrics::QuickGaugeWithLabels(hostname_, "agent_collection_seconds",
                                              std::round(secs * 10) / 10));
  out.push_back(metrics::QuickGaugeWithLabels(hostname_, "agent_backlog_metrics",
                                              static_cast<double>(delivery_->backlog().len())));
  return out;
}

base::Status Agent::performHealthCheck(const base::Context& ctx) {
  auto results = registry_->HealthCheck(ctx);
  std::vector<std::string> failures;
  for (const auto& [name, result] : results) {
    if (result) continue;
    failures.push_back(name + ": " + result.error().Text());
    logger_.Warn("collector health check failed",
                 {{"collector", name}, log::ErrAttr(result.error())});
  }
  size_t total = results.size();
  logger_.Info(
      "health check completed",
      {{"healthy", total - failures.size()}, {"total", total}, {"failed", failures.size()}});
  if (!failures.empty()) {
    return base::Fail("health check failures: [" + base::Join(failures, " ") + "]");
  }
  return base::Ok();
}

void Agent::runBackgroundUpdateChecks(const base::Context& ctx) {
  if (!clock_->Sleep(ctx, opts_.timings.updateCheckDelay)) return;
  if (stopCtx_.Done()) return;
  performUpdateCheck(ctx);
  // From here on Stop ends the task as well.
  auto [tctx, cancel] = base::WithCancel(ctx);
  auto reg = stopCtx_.AfterCancel(cancel);
  while (clock_->Sleep(tctx, opts_.timings.updateCheckPeriod)) performUpdateCheck(tctx);
}

void Agent::performUpdateCheck(const base::Context& parent) {
  auto [ctx, cancel] = base::WithTimeout(parent, opts_.timings.updateCheckTimeout);
  base::CancelOnDestroy release(cancel);
  auto sources = metrics::Facets<metrics::UpdateSource>(*registry_);
  if (sources.empty()) {
    logger_.Warn("system collector not available for update checks");
    return;
  }
  metrics::UpdateSource& sys = *sources.front().facet;
  auto available = sys.GetAvailableUpdates(ctx);
  if (!available) {
    logger_.Warn("background update check failed", {log::ErrAttr(available.error())});
    return;
  }
  auto security = sys.GetSecurityUpdates(ctx);
  if (!security) {
    logger_.Warn("background security update check failed", {log::ErrAttr(security.error())});
  }
  // The record outlives the wait for the next check and that check's own run, so the system
  // collector never finds it missing between two checks.
  const auto& t = opts_.timings;
  sys.RecordUpdateCheck(*available, security ? std::optional<int>(*security) : std::nullopt,
                        clock_->Now(), t.updateCheckPeriod + t.updateCheckTimeout);
  logger_.Info("background update check completed",
               {{"updates_available", *available}, {"security_updates", security.value_or(0)}});
}

base::Status Agent::Shutdown(const base::Context& ctx) {
  logger_.Info("shutting down Stelvarin agent");
  Stop();
  // Ends a waiting or running update before anything else closes; it waits for nothing.
  updater_->Close();
  // The closes run in a task of their own so that a hung collector cannot hold the process
  // past the caller's deadline.
  struct Outcome {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    bool ended = false;  // the caller's context was cancelled
    std::vector<std::string> errors;
  };
  auto outcome = std::make_shared<Outcome>();
  auto self = shared_from_this();
  std::thread([self, outcome] {
    base::SetThreadName("stv-shutdown");
    std::vector<std::string> errors;
    {
      std::lock_guard lock(self->shutdownMu_);
      if (auto st = self->delivery_->transmitter().Close(); !st) {
        errors.push_back(st.error().Wrap("transmitter shutdown error").Text());
      }
      if (auto st = self->registry_->Close(); !st) {
        errors.push_back(st.error().Wrap("registry shutdown error").Text());
      }
      if (self->cacheCleanup_) {
        self->cacheCleanup_->Stop();
        self->cacheCleanup_.reset();
      }
    }
    std::lock_guard lock(outcome->mu);
    outcome->errors = std::move(errors);
    outcome->done = true;
    outcome->cv.notify_all();
  }).detach();

  // A cancellation reaches the wait through the callback, which sets `ended`; a passed deadline
  // runs no callback, so the deadline is compared directly. The callback is registered before
  // the lock is taken because it runs at once when the context is cancelled already.
  auto reg = ctx.AfterCancel([outcome] {
    {
      std::lock_guard l(outcome->mu);
      outcome->ended = true;
    }
    outcome->cv.notify_all();
  });
  const std::optional<SteadyTime> deadline = ctx.Deadline();
  std::unique_lock lock(outcome->mu);
  while (!outcome->done) {
    if (outcome->ended || (deadline && SteadyClock::now() >= *deadline)) {
      lock.unlock();
      return base::Fail(ctx.Err().value_or(base::MakeError(base::kDeadlineExceeded)));
    }
    if (deadline) {
      outcome->cv.wait_until(lock, *deadline);
    } else {
      outcome->cv.wait(lock);
    }
  }
  if (!outcome->errors.empty()) return base::Fail(base::Join(outcome->errors, "\n"));
  logger_.Info("Stelvarin agent shutdown completed");
  return base::Ok();
}

}  // namespace stelvarin::agent
