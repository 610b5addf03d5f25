// The API server's version watch.
#include "collectors/k8s/version_watch.h"

namespace stelvarin::collectors::k8s {

void versionWatch::check(const base::Context& ctx, const Client& client, base::SteadyTime at) {
  {
    std::lock_guard lock(mu_);
    const bool due =
        serverVersion_.empty() || !lastCheck_ || at - *lastCheck_ >= kVersionCheckInterval;
    if (!due) return;
    // Set before asking, so a failure also waits its turn once a version is known.
    lastCheck_ = at;
  }
  auto version = client.ServerVersion(ctx);
  if (!version || version->empty()) return;
  std::lock_guard lock(mu_);
  if (*version != serverVersion_) {
    serverVersion_ = *version;
    logger_.Info("kubernetes: API server", {{"version", serverVersion_}});
  }
}

std::string versionWatch::current() const {
  std::lock_guard lock(mu_);
  return serverVersion_;
}

}  // namespace stelvarin::collectors::k8s
