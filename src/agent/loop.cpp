// The agent's run loop: start-up sequence, timers, early reports, the update-count task and
// shutdown.
#include <cmath>
#include <random>

#include "agent/agent.h"
#include "base/strings.h"
#include "collectors/system/system.h"

namespace stelvarin::agent {

namespace {

using base::SteadyClock;
using base::SteadyTime;

// A ticker that holds at most one pending tick: ticks that fall due while the loop is busy are
// dropped, and the phase stays that of the last reset.
class Ticker {
 public:
  Ticker(base::Duration period, SteadyTime now) { Reset(period, now); }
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

}  // namespace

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

int Agent::consecutiveFailures() const {
  std::lock_guard lock(mu_);
  return consecutiveFailures_;
}

double Agent::random01() {
  if (opts_.random) return opts_.random();
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(rng);
}

base::Status Agent::Run(const base::Context& ctx) {
  testConnection(ctx);

  auto delay = std::chrono::duration_cast<base::Duration>(opts_.timings.startDelayMax * random01());
  if (!ctx.Sleep(delay)) return base::Fail(*ctx.Err());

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

  const auto& t = opts_.timings;
  auto now = SteadyClock::now();
  Ticker collection(currentInterval(), now);
  Ticker cleanup(t.cleanupPeriod, now);
  Ticker settings(t.settingsRefresh +
                      std::chrono::duration_cast<base::Duration>(t.settingsJitterMax * random01()),
                  now);

  if (!updateTask_.joinable()) {
    updateTask_ = std::jthread([this, ctx](std::stop_token) { runBackgroundUpdateChecks(ctx); });
  }

  // The ends of the run context and of Stop as the loop sees them under loopMu_: their
  // callbacks set the flags and wake the loop. The contexts are not asked with loopMu_ held,
  // since noticing a passed deadline runs the callbacks, which take loopMu_; the run context's
  // deadline is compared directly instead.
  struct Ends {
    bool ctx = false;
    bool stop = false;
  };
  auto ends = std::make_shared<Ends>();
  auto ctx_reg = ctx.AfterCancel([this, ends] {
    {
      std::lock_guard lock(loopMu_);
      ends->ctx = true;
    }
    loopCv_.notify_all();
  });
  auto stop_reg = stopCtx_.AfterCancel([this, ends] {
    {
      std::lock_guard lock(loopMu_);
      ends->stop = true;
    }
    loopCv_.notify_all();
  });
  const std::optional<SteadyTime> deadline = ctx.Deadline();

  enum class Source { kNone, kStop, kContext, kUrgent, kCollection, kSettings, kCleanup };
  while (true) {
    Source source = Source::kNone;
    {
      std::unique_lock lock(loopMu_);
      while (true) {
        auto n = SteadyClock::now();
        if (ends->stop) {
          source = Source::kStop;
        } else if (ends->ctx || (deadline && n >= *deadline)) {
          source = Source::kContext;
        } else if (urgent_) {
          urgent_ = false;
          source = Source::kUrgent;
        } else if (collection.Take(n)) {
          source = Source::kCollection;
        } else if (settings.Take(n)) {
          source = Source::kSettings;
        } else if (cleanup.Take(n)) {
          source = Source::kCleanup;
        }
        if (source != Source::kNone) break;
        auto until = std::min({collection.Next(), settings.Next(), cleanup.Next()});
        if (deadline && *deadline < until) until = *deadline;
        loopCv_.wait_until(lock, until);
      }
    }

    switch (source) {
      case Source::kStop:
        logger_.Info("stop signal received, stopping agent");
        return base::Ok();
      case Source::kContext:
        logger_.Info("context cancelled, stopping agent");
        return base::Fail(*ctx.Err());
      case Source::kSettings: {
        auto noted = currentInterval();
        if (auto st = FetchRemoteConfig(ctx); !st) {
          logger_.Error("failed to refresh remote config; keeping current interval",
                        {log::ErrAttr(st.error()),
                         {"hostname", hostname_},
                         {"tenant_id", config_.TenantID},
                         log::DurationAttr("current_interval", noted)});
        } else if (currentInterval() != noted) {
          collection.Reset(currentInterval(), SteadyClock::now());
        }
        break;
      }
      case Source::kCleanup: {
        int removed = deltaTracker_->Cleanup(t.deltaMaxAge);
        if (removed > 0) {
          logger_.Debug("delta tracker cleanup completed", {{"removed_metrics", removed}});
        }
        break;
      }
      case Source::kUrgent:
      case Source::kCollection: {
        if (auto st = collectAndTransmit(ctx); !st) {
          logger_.Error(source == Source::kUrgent ? "early collection and transmission failed"
                                                  : "collection and transmission failed",
                        {log::ErrAttr(st.error())});
        }
        if (auto changed = applyChangedConfig(ctx)) {
          collection.Reset(*changed, SteadyClock::now());
        }
        break;
      }
      case Source::kNone:
        break;
    }
  }
}

void Agent::testConnection(const base::Context& ctx) {
  auto [tctx, cancel] = base::WithTimeout(ctx, opts_.timings.connectionTest);
  base::CancelOnDestroy release(cancel);
  const std::string url = config_.ServerURL;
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
  auto* source = dynamic_cast<ConfigRevReporter*>(transmitter_.get());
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
  if (!configChanged(SteadyClock::now())) return std::nullopt;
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
  auto start = SteadyClock::now();
  auto collected = registry_->CollectAll(ctx);
  std::vector<metrics::Metric> readings = std::move(collected.Metrics);
  const std::optional<base::Error>& collect_err = collected.Err;
  if (collect_err) logger_.Warn("partial collection failure", {log::ErrAttr(*collect_err)});
  auto self = selfMetrics(SteadyClock::now() - start);
  readings.insert(readings.end(), std::make_move_iterator(self.begin()),
                  std::make_move_iterator(self.end()));

  auto snapshots = mergeSnapshots(undelivered_, registry_->Snapshots());

  if (!readings.empty() || !snapshots.empty()) {
    auto st = transmitMetrics(ctx, std::move(readings), std::move(snapshots));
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
                                              static_cast<double>(backlog_.len())));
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

void Agent::runBackgroundUpdateChecks(base::Context ctx) {
  if (!ctx.Sleep(opts_.timings.updateCheckDelay)) return;
  if (stopCtx_.Done()) return;
  performUpdateCheck(ctx);
  // From here on Stop ends the task as well.
  auto [tctx, cancel] = base::WithCancel(ctx);
  auto reg = stopCtx_.AfterCancel(cancel);
  while (tctx.Sleep(opts_.timings.updateCheckPeriod)) performUpdateCheck(tctx);
}

void Agent::performUpdateCheck(const base::Context& ctx) {
  auto sys =
      std::dynamic_pointer_cast<collectors::system::Collector>(registry_->GetCollector("system"));
  if (!sys) {
    logger_.Warn("system collector not available for update checks");
    return;
  }
  auto available = sys->GetAvailableUpdates(ctx);
  if (!available) {
    logger_.Warn("background update check failed", {log::ErrAttr(available.error())});
    return;
  }
  collectors::system::UpdateCounts counts;
  counts.Available = *available;
  auto security = sys->GetSecurityUpdates(ctx);
  if (!security) {
    logger_.Warn("background security update check failed", {log::ErrAttr(security.error())});
    counts.SecurityUnknown = true;
  } else {
    counts.Security = *security;
    counts.Vulnerable = sys->VulnerablePackages();
  }
  counts.CheckedAt = base::Now();
  cache::DefaultManager().Set(collectors::system::UpdatesCacheKey(hostname_), counts,
                              std::chrono::hours(6));
  logger_.Info("background update check completed",
               {{"updates_available", counts.Available}, {"security_updates", counts.Security}});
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
    std::vector<std::string> errors;
    {
      std::lock_guard lock(self->shutdownMu_);
      if (auto st = self->transmitter_->Close(); !st) {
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

  // The caller's context is not asked with outcome->mu held, since noticing a passed deadline
  // runs the cancel callback, which takes it: the callback sets `ended`, and the deadline is
  // compared directly. The callback is registered before the lock is taken because it runs at
  // once when the context has ended already.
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
