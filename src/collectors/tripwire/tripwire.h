#pragma once

// The ransomware tripwire: canary files that must never change. Every collection hashes each
// canary and compares it with its pinned or first-learned hash, and where the host keeps share
// snapshots it checks the canary's copy in the newest snapshot too, so the service learns
// whether an intact copy exists. Watched folders are walked in the background (walk.h) and the
// latest walk of each is reported in every collection. Hashes and the folders' baselines live
// in a state file so that a restart does not relearn them.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "collectors/tripwire/state.h"
#include "collectors/tripwire/walk.h"
#include "log/logger.h"
#include "metrics/metric.h"

namespace stelvarin::collectors::tripwire {

// One configured canary.
struct canarySpec {
  std::string path;    // cleaned lexically
  std::string pinned;  // the expected SHA-256 in lower-case hex, or empty
  // "<path> (pinned=true)" or "<path> (pinned=false)".
  std::string Text() const;
  bool operator==(const canarySpec&) const = default;
};

// "<path>@sha256:<64 hex digits>" pins the hash (the digits are lower-cased); any other text is
// a path alone. White space around the text is trimmed.
canarySpec parseCanary(std::string_view text);

// At most this many bytes of a file are hashed.
inline constexpr int64_t kMaxHashBytes = 64 << 20;

struct fileDigest {
  std::string hex;   // 64 lower-case hexadecimal digits
  int64_t size = 0;  // the bytes hashed
};

// fileHash hashes the first kMaxHashBytes of a regular file. The file is opened without
// following a symbolic link and without blocking, and the descriptor must be the very regular
// file whose status was taken just before: a link, FIFO, device or directory fails with
// base::kWrongFileType ("not a regular file"), a file replaced in between with
// base::kFileChanged, a missing one with base::kNotExist.
base::Result<fileDigest> fileHash(const std::string& path);

// Canary states.
inline constexpr std::string_view kIntact = "intact";
inline constexpr std::string_view kModified = "modified";
inline constexpr std::string_view kMissing = "missing";
inline constexpr std::string_view kUnreadable = "unreadable";

// The state a failure of fileHash stands for: missing, modified (not a regular file, or
// replaced while being opened) or unreadable (permission denied and everything else).
std::string_view classify(const base::Error& err);

// For tests: called by fileHash between the status and the open, with the path.
void setHashHookForTest(std::function<void(const std::string&)> hook);

// At most this many "tripwire_canary_intact" gauges are made per collection.
inline constexpr size_t kMaxCanaryGauges = 20;

class Collector;
using Option = std::function<void(Collector&)>;

class Collector final : public metrics::Collector {
 public:
  // Releases nothing; a running folder walk goes on and ends by itself.
  base::Status Close() override { return base::Ok(); }
  // Never fails; the context is not used.
  base::Result<std::vector<metrics::Metric>> Collect(const base::Context& ctx) override;
  bool Enabled() override { return !canaries_.empty() || !folders_.empty(); }
  std::string Name() const override { return "tripwire"; }

  const std::vector<canarySpec>& canaries() const { return canaries_; }
  const std::vector<std::string>& folders() const { return folders_; }

 private:
  friend std::shared_ptr<Collector> NewCollector(std::string hostname,
                                                 const std::vector<Option>& opts);
  friend Option WithLogger(log::Logger logger);
  friend Option WithCanaries(std::vector<std::string> specs);
  friend Option WithFolders(std::vector<std::string> folders);
  friend Option WithStatePath(std::string path);
  friend Option WithWalkInterval(base::Duration every);
  friend Option WithVolumePattern(std::string pattern);
  friend Option WithClock(std::shared_ptr<const base::Clock> clock);
  // The time limit of one folder walk, 10 minutes by default.
  Option WithWalkDeadline(base::Duration limit);
  friend Option WithWalkDeadline(base::Duration limit);
  friend class emitter;

  Collector(std::string hostname, base::Time now);

  void checkCanaries(class emitter& e);
  // The state of the canary's copy in its share's newest snapshot; empty when it has none to
  // check.
  std::string_view checkSnapshotCopy(class emitter& e, const std::string& path,
                                     const canaryBaseline& baseline);
  bool snapshotsInUse() const;
  // Starts the walk task for the folders due at the collection time t, unless one runs.
  void maybeWalk(base::Time t);
  // The gauges of every folder's latest finished walk and their totals.
  void emitWalks(class emitter& e);

  std::string hostname_;
  log::Logger logger_;
  metrics::Builder builder_;
  std::vector<canarySpec> canaries_;
  std::vector<std::string> folders_;
  std::string statePath_;
  std::string volumes_ = "/volume*";
  base::Duration walkEvery_ = std::chrono::minutes(15);
  base::Duration walkDeadline_ = std::chrono::minutes(10);
  std::shared_ptr<const base::Clock> clock_ = base::RealClock();

  // The state, the walk bookkeeping and the last save warning, shared with the walk task.
  std::shared_ptr<walkShared> sh_ = std::make_shared<walkShared>();
};

// Builds the collector with the default logger, the volume pattern "/volume*", a 15-minute walk
// interval and the real clock, then applies opts in order.
std::shared_ptr<Collector> NewCollector(std::string hostname, const std::vector<Option>& opts = {});
Option WithLogger(log::Logger logger);
// Each text not blank after trimming is parsed with parseCanary and appended.
Option WithCanaries(std::vector<std::string> specs);
// Each text is trimmed; non-empty ones are cleaned and appended.
Option WithFolders(std::vector<std::string> folders);
// Sets the state file when not empty.
Option WithStatePath(std::string path);
// Sets the folder walk interval when above 0.
Option WithWalkInterval(base::Duration every);
// The shell-style pattern of the share volumes.
Option WithVolumePattern(std::string pattern);
// The clock whose wall time stamps the readings and schedules the folder walks.
Option WithClock(std::shared_ptr<const base::Clock> clock);
// The time limit of one folder walk, 10 minutes by default.
Option WithWalkDeadline(base::Duration limit);

}  // namespace stelvarin::collectors::tripwire
