#pragma once

#include <chrono>
#include <expected>
#include <functional>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace stelvarin::resilience {

// PermanentError marks a failure that retrying cannot mend. Its text and its cause chain are
// those of Err, so kinds inside Err stay recognisable.
struct PermanentError {
  base::Error Err;
};

// Permanent marks err as not worth retrying.
inline PermanentError Permanent(base::Error err) { return PermanentError{std::move(err)}; }

// The failure of one attempt: an error, retryable unless it was made from a PermanentError.
class AttemptError {
 public:
  AttemptError(base::Error err) : err_(std::move(err)) {}  // NOLINT: implicit on purpose
  AttemptError(PermanentError p)                           // NOLINT: implicit on purpose
      : err_(std::move(p.Err)), permanent_(true) {}

  const base::Error& Err() const { return err_; }
  bool IsPermanent() const { return permanent_; }

 private:
  base::Error err_;
  bool permanent_ = false;
};

// What an attempt returns: `return {};`, `return base::Fail(err);` (retryable) or
// `return std::unexpected(Permanent(err));`.
using Attempt = std::expected<void, AttemptError>;

// Sleeper waits d or until ctx ends; true when the whole time passed. Tests inject one that
// returns at once.
using Sleeper = std::function<bool(const base::Context& ctx, base::Duration d)>;
// The real sleeper: ctx.Sleep.
Sleeper RealSleeper();

struct RetryOptions {
  int Attempts = 3;
  base::Duration Delay = std::chrono::seconds(2);
  Sleeper Sleep;  // RealSleeper() when empty
};

// Retry runs op up to Attempts times with Delay between attempts. A context that has ended
// before an attempt or during a wait gives the context's error. A permanent failure ends at once
// with its inner error. After the last failed attempt: "operation failed after %d attempts: %w".
base::Status Retry(const base::Context& ctx, const std::function<Attempt()>& op,
                   const RetryOptions& options = {});

}  // namespace stelvarin::resilience
