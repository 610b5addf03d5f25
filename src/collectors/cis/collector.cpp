/*
 * Keeps the profile in force and turns its changes into log lines and cleared state, while
 * collecting yields an empty list. SetProfile and Snapshots share one mutex, so removing a profile
 * cannot interleave with handing out the pending snapshot. The methods here only empty the result
 * fields; none of them fills one.
 */
#include "collectors/cis/collector.h"

namespace stelvarin::collectors::cis {

namespace {

class unsupportedProber final : public Evaluator {
 public:
  base::Result<std::string> Observe(const base::Context&, const Probe&) override {
    return base::Fail("cis: probes are not supported on this platform");
  }
};

}  // namespace

std::shared_ptr<Evaluator> newHostProber() {
  // The prober is stateless, so one instance serves all callers; initialising the static is
  // thread-safe.
  static const auto prober = std::make_shared<unsupportedProber>();
  return prober;
}

Collector::Collector(std::string hostname)
    : hostname_(std::move(hostname)), builder_(metrics::NewBuilder()) {
  builder_.WithHostname(hostname_);
}

std::shared_ptr<Collector> NewCollector(std::string hostname, const std::vector<Option>& opts) {
  // The constructor is private and open to this friend but not to make_shared, hence the plain
  // new.
  std::shared_ptr<Collector> c(new Collector(std::move(hostname)));
  for (auto& opt : opts) {
    if (opt) opt(*c);
  }
  return c;
}

Option WithLogger(std::optional<log::Logger> logger) {
  return [logger = std::move(logger)](Collector& c) {
    if (logger) c.logger_ = *logger;
  };
}

base::Result<std::vector<metrics::Metric>> Collector::Collect(const base::Context&) {
  std::call_once(unsupportedOnce_,
                 [this] { logger_.Info("CIS evaluation is only supported on Linux hosts"); });
  return std::vector<metrics::Metric>{};
}

std::vector<metrics::Snapshot> Collector::Snapshots() {
  std::lock_guard lock(mu_);
  std::vector<metrics::Snapshot> out;
  if (pending_) {
    // Moving the payload leaves pending_ engaged, so without the reset a second call would hand
    // out a moved-from payload.
    out.push_back(metrics::Snapshot{pending_->Type, std::move(pending_->Payload)});
    pending_.reset();
  }
  return out;
}

void Collector::SetProfile(std::shared_ptr<const Profile> profile) {
  std::lock_guard lock(mu_);
  std::shared_ptr<const Profile> old = std::exchange(profile_, std::move(profile));
  if (!profile_) {
    if (old) {
      logger_.Info("CIS profile removed; evaluation disabled");
      lastMetrics_.clear();
      pending_.reset();
    }
    return;
  }
  // Any difference counts, not just a rise: 9 followed by 3 is logged too. With an equal revision
  // the swap above has still taken place, silently.
  if (!old || old->Revision != profile_->Revision) {
    base::Json levels = base::Json::array();
    for (int64_t l : profile_->Levels) levels.push_back(l);
    logger_.Info("CIS profile updated", {{"revision", profile_->Revision},
                                         {"benchmark", profile_->Benchmark},
                                         {"levels", std::move(levels)},
                                         {"enabled_checks", profile_->EnabledChecks.size()},
                                         {"waivers", profile_->Waivers.size()}});
    lastCollected_ = base::Time{};
  }
}

}  // namespace stelvarin::collectors::cis
