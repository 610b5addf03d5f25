#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "log/logger.h"
#include "selfupdate/offer.h"
#include "selfupdate/target.h"

namespace stelvarin::selfupdate {

// The updater's settings.
struct Config {
  bool Enabled = false;
  int WindowStartHour = 0;  // local hour the update window opens (inclusive)
  int WindowEndHour = 0;    // local hour it closes (exclusive)
  std::string CurrentVersion;
  std::string URLTemplate;           // replaces the offered URL when set
  std::vector<std::string> Signers;  // empty: the built-in signer list
  std::string AttemptsFile;          // empty: attempts are kept in memory only
};

// Whether this installation can update itself.
struct Support {
  bool Available = false;
  std::string Reason;     // why not
  bool Download = false;  // the agent downloads the release itself
};

// The installation operation: download, checks and hand-over to the update program.
using ApplyFunc =
    std::function<base::Status(const base::Context&, const Target&,
                               const std::vector<std::string>& signers, const log::Logger&)>;

inline constexpr const char* kUpdateProgram = "/usr/local/libexec/stelvarin/apply-update";

// Support as the update program's presence gives it, looked at afresh on every call.
Support platformSupport(const std::string& program = kUpdateProgram);

// Replacements for what the updater takes from the platform; empty members keep the defaults.
struct Options {
  std::function<Support()> support;  // platformSupport
  // The wall time decides the window and the attempt hold; the update task sleeps its delay
  // on it. The real clock when none.
  std::shared_ptr<const base::Clock> clock;
  ApplyFunc apply;                                      // applyUpdate with its defaults
  std::function<uint64_t(uint64_t)> random;             // uniform in [0, bound); the shared source
  base::Duration taskLimit = std::chrono::minutes(30);  // an installation's whole limit
};

// Whether the local hour of t lies in [start, end), across midnight when start > end.
bool inWindow(base::Time t, int start_hour, int end_hour);
// From t to the next end hour in t's local calendar (a day later when today's is not after t).
base::Duration windowRemaining(base::Time t, int end_hour);
// A uniformly random delay below min(remaining, 30 min); 0 for a bound of 0 or less.
base::Duration spreadDelay(base::Duration remaining,
                           const std::function<uint64_t(uint64_t)>& random = {});

// The signer list of an updater: the configured one when it has an entry, else the built-in one.
std::vector<std::string> acceptedSigners(const Config& cfg);

// Takes the service's update offers and runs at most one delayed update task at a time.
class Updater {
 public:
  // Never fails and does no I/O. Both window hours 0 become 1 and 5.
  static std::shared_ptr<Updater> New(log::Logger logger, Config cfg, Options opts = {});
  ~Updater();
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // Decides on one offer in the caller's task; a taken offer starts the update task.
  void HandleHint(const Offer& offer);
  // "disabled", "unsupported" or "enabled".
  std::string State() const;
  // Ends a waiting or running update task; waits for nothing.
  void Close();

  // (taken, reason); with commit a taken offer marks the task in progress and the attempt.
  std::pair<bool, std::string> decide(const std::string& version, bool commit);
  base::Result<Target> resolve(const Offer& offer) const;
  const Config& config() const { return shared_->cfg; }

  // Waits until no update task is waiting or running; false when timeout passes first.
  bool WaitIdle(base::Duration timeout) const;

 private:
  // What the update task shares with the updater; the task may outlive the updater's owner.
  struct Shared {
    Config cfg;
    log::Logger logger;
    mutable std::mutex mu;
    mutable std::condition_variable idle;
    std::map<std::string, base::Time> lastAttempt;
    bool inProgress = false;
    base::Context ctx = base::Context::Background();
    base::CancelFunc cancel;
    std::function<Support()> support;
    std::shared_ptr<const base::Clock> clock;
    ApplyFunc apply;
    std::function<uint64_t(uint64_t)> random;
    base::Duration taskLimit;
  };
  explicit Updater(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  static void runTask(const std::shared_ptr<Shared>& s, std::string version, base::Duration delay,
                      const Target& target);

  std::shared_ptr<Shared> shared_;
};

}  // namespace stelvarin::selfupdate
