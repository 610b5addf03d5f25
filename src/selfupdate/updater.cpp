#include "selfupdate/updater.h"

#include <sys/stat.h>

#include <ctime>
#include <random>
#include <thread>

#include "base/strings.h"
#include "base/thread.h"
#include "selfupdate/install.h"
#include "selfupdate/signature.h"

namespace stelvarin::selfupdate {

namespace {

constexpr auto kAttemptHold = std::chrono::hours(24);
constexpr base::Duration kMaxDelay = std::chrono::minutes(30);

std::tm localTime(base::Time t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return tm;
}

// The process's shared pseudo-random source.
uint64_t sharedRandom(uint64_t bound) {
  static std::mutex mu;
  static std::mt19937_64 source{std::random_device{}()};
  std::lock_guard lock(mu);
  return std::uniform_int_distribution<uint64_t>(0, bound - 1)(source);
}

}  // namespace

Support platformSupport(const std::string& program) {
  struct stat st {};
  if (::stat(program.c_str(), &st) == 0) return Support{true, "", true};
  return Support{false, "not installed from the stelvarin-agent package", false};
}

bool inWindow(base::Time t, int start_hour, int end_hour) {
  int hour = localTime(t).tm_hour;
  if (start_hour == end_hour) return false;
  if (start_hour < end_hour) return start_hour <= hour && hour < end_hour;
  return hour >= start_hour || hour < end_hour;
}

base::Duration windowRemaining(base::Time t, int end_hour) {
  std::tm local = localTime(t);
  auto endOn = [&](int extra_days) {
    std::tm end = local;
    end.tm_mday += extra_days;
    end.tm_hour = end_hour;
    end.tm_min = 0;
    end.tm_sec = 0;
    end.tm_isdst = -1;  // the zone's rule for that day decides
    return std::chrono::system_clock::from_time_t(std::mktime(&end));
  };
  base::Time end = endOn(0);
  if (end <= t) end = endOn(1);
  return std::chrono::duration_cast<base::Duration>(end - t);
}

base::Duration spreadDelay(base::Duration remaining,
                           const std::function<uint64_t(uint64_t)>& random) {
  base::Duration bound = std::min(remaining, kMaxDelay);
  if (bound <= base::Duration::zero()) return base::Duration::zero();
  auto n = static_cast<uint64_t>(bound.count());
  uint64_t r = random ? random(n) : sharedRandom(n);
  return base::Duration(static_cast<int64_t>(r % n));
}

std::vector<std::string> acceptedSigners(const Config& cfg) { return acceptedSigners(cfg.Signers); }

std::shared_ptr<Updater> Updater::New(log::Logger logger, Config cfg, Options opts) {
  if (cfg.WindowStartHour == 0 && cfg.WindowEndHour == 0) {
    cfg.WindowStartHour = 1;
    cfg.WindowEndHour = 5;
  }
  auto s = std::make_shared<Shared>();
  s->cfg = std::move(cfg);
  s->logger = std::move(logger);
  std::tie(s->ctx, s->cancel) = base::WithCancel(base::Context::Background());
  s->support = opts.support ? std::move(opts.support) : [] { return platformSupport(); };
  s->clock = opts.clock ? std::move(opts.clock) : base::RealClock();
  s->apply = opts.apply
                 ? std::move(opts.apply)
                 : ApplyFunc([](const base::Context& ctx, const Target& t,
                                const std::vector<std::string>& signers,
                                const log::Logger& l) { return applyUpdate(ctx, t, signers, l); });
  s->random = std::move(opts.random);
  s->taskLimit = opts.taskLimit;
  return std::shared_ptr<Updater>(new Updater(std::move(s)));
}

Updater::~Updater() { Close(); }

void Updater::Close() { shared_->cancel(); }

std::string Updater::State() const {
  if (!shared_->cfg.Enabled) return "disabled";
  if (!shared_->support().Available) return "unsupported";
  return "enabled";
}

std::pair<bool, std::string> Updater::decide(const std::string& version, bool commit) {
  Shared& s = *shared_;
  if (!s.cfg.Enabled) return {false, "self-update disabled"};
  if (Support sup = s.support(); !sup.Available) return {false, sup.Reason};
  if (version.empty()) return {false, "no version offered"};
  if (CompareVersions(version, s.cfg.CurrentVersion) <= 0)
    return {false, "offered version is not newer"};

  std::lock_guard lock(s.mu);
  if (s.inProgress) return {false, "update already in progress"};
  if (auto it = s.lastAttempt.find(version); it != s.lastAttempt.end()) {
    // A clock set back since the attempt counts as recent too.
    if (s.clock->Now() - it->second < kAttemptHold) return {false, "recently attempted"};
  }
  if (!inWindow(s.clock->Now(), s.cfg.WindowStartHour, s.cfg.WindowEndHour)) {
    return {false, "outside maintenance window"};
  }
  if (commit) {
    s.inProgress = true;
    s.lastAttempt[version] = s.clock->Now();
  }
  return {true, ""};
}

base::Result<Target> Updater::resolve(const Offer& offer) const {
  const Config& cfg = shared_->cfg;
  if (shared_->support().Download) {
    return resolveTarget(offer.Version, offer.URL, offer.SHA256, offer.Signature, offer.Certificate,
                         cfg.CurrentVersion, cfg.URLTemplate);
  }
  if (!safeVersion(offer.Version)) {
    return base::Fail("refusing unsafe version string " + base::Quote(offer.Version));
  }
  Target t;
  t.Version = offer.Version;
  t.Current = cfg.CurrentVersion;
  return t;
}

void Updater::HandleHint(const Offer& offer) {
  Shared& s = *shared_;
  if (auto [taken, reason] = decide(offer.Version, false); !taken) {
    s.logger.Debug(
        "update hint not actioned",
        {{"offered", offer.Version}, {"current", s.cfg.CurrentVersion}, {"reason", reason}});
    return;
  }
  auto target = resolve(offer);
  if (!target) {
    s.logger.Warn("update hint rejected",
                  {{"offered", offer.Version}, {"error", target.error().Text()}});
    return;
  }
  if (auto [taken, reason] = decide(offer.Version, true); !taken) {
    s.logger.Debug("update hint not actioned", {{"offered", offer.Version}, {"reason", reason}});
    return;
  }
  base::Duration delay =
      spreadDelay(windowRemaining(s.clock->Now(), s.cfg.WindowEndHour), s.random);
  std::thread(runTask, shared_, offer.Version, delay, std::move(*target)).detach();
}

void Updater::runTask(const std::shared_ptr<Shared>& s, std::string version, base::Duration delay,
                      const Target& target) {
  base::SetThreadName("stv-selfupdate");
  s->logger.Info("agent update scheduled",
                 {{"version", version}, log::DurationAttr("delay", delay)});
  if (!s->clock->Sleep(s->ctx, delay)) {
    s->logger.Info("scheduled agent update abandoned: agent stopping", {{"version", version}});
  } else {
    auto [ctx, cancel] = base::WithTimeout(s->ctx, s->taskLimit);
    base::CancelOnDestroy end_limit(cancel);
    if (auto st = s->apply(ctx, target, acceptedSigners(s->cfg), s->logger); !st) {
      s->logger.Error("agent update failed", {{"version", version}, {"error", st.error().Text()}});
    } else {
      s->logger.Info("agent update applied", {{"version", version}});
    }
  }
  std::lock_guard lock(s->mu);
  s->inProgress = false;
  s->idle.notify_all();
}

bool Updater::WaitIdle(base::Duration timeout) const {
  std::unique_lock lock(shared_->mu);
  return shared_->idle.wait_for(lock, timeout, [&] { return !shared_->inProgress; });
}

}  // namespace stelvarin::selfupdate
