#pragma once

// The API server's version as the cycle last read it, asked again once the check interval has
// passed on the steady clock, and logged when it changes.

#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/time.h"
#include "collectors/k8s/api/client.h"
#include "log/logger.h"

namespace stelvarin::collectors::k8s {

inline constexpr base::Duration kVersionCheckInterval = std::chrono::minutes(15);

class versionWatch {
 public:
  explicit versionWatch(log::Logger logger) : logger_(std::move(logger)) {}

  // Asks client for the version when none is known yet or kVersionCheckInterval has passed
  // since the last check (at is the steady clock's reading). A failed ask keeps the version
  // known and also waits its interval once one is known.
  void check(const base::Context& ctx, const Client& client, base::SteadyTime at);
  // The version last read; empty before the first.
  std::string current() const;

 private:
  log::Logger logger_;
  mutable std::mutex mu_;
  std::string serverVersion_;                  // guarded by mu_
  std::optional<base::SteadyTime> lastCheck_;  // guarded by mu_
};

}  // namespace stelvarin::collectors::k8s
