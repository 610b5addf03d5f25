/*
 * Repeats an operation until it succeeds, fails permanently, uses up its attempts or loses its
 * context; the context is looked at before each attempt, and after a wait the sleeper's answer
 * decides whether the loop goes on.
 */
#include "resilience/retry.h"

#include <string>

namespace stelvarin::resilience {

Sleeper RealSleeper() {
  return [](const base::Context& ctx, base::Duration d) { return ctx.Sleep(d); };
}

base::Status Retry(const base::Context& ctx, const std::function<Attempt()>& op,
                   const RetryOptions& options) {
  const Sleeper sleep = options.Sleep ? options.Sleep : RealSleeper();
  const int attempts = options.Attempts < 1 ? 1 : options.Attempts;
  base::Error last;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    if (auto err = ctx.Err()) return base::Fail(*err);
    Attempt result = op();
    if (result) return base::Ok();
    if (result.error().IsPermanent()) return base::Fail(result.error().Err());
    last = result.error().Err();
    if (attempt < attempts && !sleep(ctx, options.Delay)) {
      // A sleeper may answer false while the context carries no error, as an injected one can;
      // kCanceled then fills in.
      return base::Fail(ctx.Err().value_or(base::MakeError(base::kCanceled)));
    }
  }
  return base::Fail(
      base::Wrap(last, "operation failed after " + std::to_string(attempts) + " attempts"));
}

}  // namespace stelvarin::resilience
