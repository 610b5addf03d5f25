#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "collectors/k8s/access_log.h"
#include "collectors/k8s/classify.h"
#include "log/logger.h"
#include "spool/event.h"

namespace stelvarin::collectors::k8s {

// Most request sources one window keeps.
inline constexpr size_t kEdgeMaxSources = 20000;
// Most exposure events one window queues; later ones are judged and counted but not kept.
inline constexpr size_t kEdgeMaxExposures = 1000;
// Most probe events one window gives.
inline constexpr size_t kEdgeMaxProbes = 100;

// The not-found answers learned for one ingress: answer size to count, response type to count.
struct notFoundShape {
  std::map<int64_t, int64_t> Sizes;
  std::map<std::string, int64_t, std::less<>> Types;

  // add counts one answer; at most 32 sizes and 32 types are held, and counts are halved when
  // one passes 1000, so old answers fade.
  void add(int64_t size, std::string_view type);
  struct modeResult {
    int64_t size = 0;
    int64_t count = 0;
    std::string_view type;
  };
  // mode gives the most frequent size (ties: the smaller) and type (ties: the smaller text).
  modeResult mode() const;
  bool operator==(const notFoundShape&) const = default;
};

// Server-action learning of one ingress: when it was first seen with full records, and per
// hashed client the time of its latest successful server action.
struct actionLearning {
  base::ParsedTime FirstSeen{};
  std::map<std::string, base::ParsedTime> Addresses;
};

// The state file's content.
struct edgeState {
  int64_t V = 1;
  std::map<std::string, notFoundShape, std::less<>> Shapes;
  std::map<std::string, actionLearning, std::less<>> Learning;
};

struct blindIngress {
  std::string Ingress;
  std::string Reason;  // "learning", "serves_actions", or empty
  bool operator==(const blindIngress&) const = default;
};

struct blindResult {
  bool blind = false;
  std::string_view reason;  // "learning", "serves_actions", or empty
};

// What Flush reports about the window it ended.
struct windowStats {
  int64_t lines = 0;
  int64_t unparsed = 0;
  int64_t flagged = 0;
  int64_t dropped = 0;           // flagged sources beyond the first 100, without an event
  int64_t exposuresDropped = 0;  // exposures beyond the per-window cap, not queued
};

struct flushResult {
  std::vector<spool::Event> probes;
  std::vector<spool::Event> exposures;  // in the order found
  windowStats stats;
};

// The counters of one client address in the current window.
struct statusCount {
  int32_t status = 0;
  int64_t n = 0;
};
struct edgeSource {
  std::string ip;
  int64_t requests = 0;
  int64_t notFound = 0;
  // Recency list links (pool indexes) while unflagged.
  uint32_t prev = UINT32_MAX;
  uint32_t next = UINT32_MAX;
  uint8_t classes = 0;
  bool sawDefault = false;
  bool flagged = false;
  bool sampleWhole = false;  // agentSample is the whole first user agent, not a cut of it
  std::vector<statusCount> statuses;
  // Hosts are told apart by a hash of the whole name; each keeps at most its first 301 bytes,
  // which is enough for the 300-byte labels to come out as they would with the whole name.
  std::vector<uint64_t> hostHashes;
  std::vector<std::string> hosts;
  std::vector<uint64_t> agents;
  std::string agentSample;
  std::vector<std::string_view> claims;  // views into the built-in crawler catalog
  std::vector<uint64_t> pathHashes;      // sorted
  std::vector<std::string> paths;        // each at most its first 301 bytes

  // Empties the counters for another address; vectors keep their storage.
  void reset();
};

// edgeTracker is the memory of the ingress log analysis: per ingress the not-found shape and
// the server-action learning (kept in the state file), exposure events found in successful
// answers to secret-file requests, and per window the request sources with their probe events.
// Every method is safe to call from several threads.
class edgeTracker {
 public:
  using Clock = std::function<base::Time()>;

  explicit edgeTracker(size_t max_sources = kEdgeMaxSources, Clock now = base::Now);
  edgeTracker(const edgeTracker&) = delete;
  edgeTracker& operator=(const edgeTracker&) = delete;

  // Set before the tracker is shared.
  void SetUrgent(std::function<void()> urgent) { urgent_ = std::move(urgent); }
  void SetClock(Clock now);

  // Observe takes in one classified record.
  void Observe(ClassSet classes, const accessRecord& rec);
  // CountUnparsed counts one log line that was not usable.
  void CountUnparsed();
  // ServerActionBlind reports whether server-action detection is off for the record's ingress
  // at time t, and why.
  blindResult ServerActionBlind(base::Time t, const accessRecord& rec);
  // BlindIngresses gives every ingress with server-action learning, sorted by key.
  std::vector<blindIngress> BlindIngresses(base::Time t);
  // Flush ends the window: probe events for the busiest flagged sources, the queued exposures
  // and the window's statistics. A new window starts at now.
  flushResult Flush(base::Time now);
  // Save writes the learned state to <spool>/edge/state.json.
  base::Status Save(const std::string& spool_dir);

  // Replaces the learned state (loading).
  void prime(edgeState state);
  // A copy of the learned state.
  edgeState state();
  size_t sourceCount();

 private:
  void learn(std::string_view key, ClassSet classes, bool exposed, const accessRecord& rec);
  std::string_view verdict(std::string_view key, const accessRecord& rec) const;
  spool::Event exposureEvent(std::string_view key, std::string_view verdict,
                             const accessRecord& rec) const;
  void count(ClassSet classes, const accessRecord& rec);
  void prune(base::Time t);
  uint32_t newSource(const std::string& ip);
  void unlink(uint32_t i);
  void pushRecent(uint32_t i);

  std::mutex mu_;
  size_t max_;
  // Sources live in pool_; sources_ maps an address to its index. The unflagged ones form a
  // recency list from head_ (least recent) to tail_.
  std::vector<edgeSource> pool_;
  std::unordered_map<std::string, uint32_t> sources_;
  uint32_t head_ = UINT32_MAX;
  uint32_t tail_ = UINT32_MAX;
  std::map<std::string, notFoundShape, std::less<>> shapes_;
  std::map<std::string, actionLearning, std::less<>> actions_;
  std::vector<spool::Event> exposures_;
  int64_t exposuresDropped_ = 0;
  base::Time windowStart_;
  int64_t lines_ = 0;
  int64_t unparsed_ = 0;
  base::Time lastUrgent_{};
  Clock now_;
  std::function<void()> urgent_;
  std::string keyBuf_;
};

// The tracker for a spool directory, primed from its state file. A state file that cannot be
// read or decoded is reported once on logger and learning starts over; a missing one is silent.
std::unique_ptr<edgeTracker> loadEdgeTracker(const std::string& spool_dir, size_t max_sources,
                                             const log::Logger& logger,
                                             edgeTracker::Clock now = base::Now);

// <spool>/edge/state.json.
std::string edgeStatePath(const std::string& spool_dir);
// The state file's text, compact, with empty maps left out.
std::string encodeEdgeState(const edgeState& state);
// Decodes a state file; a version other than 1 is an error.
base::Result<edgeState> decodeEdgeState(std::string_view text);

// Helpers, exposed for tests.
std::string_view logIngressKey(const accessRecord& rec, std::string& buf);
bool isHTML(std::string_view media_type);
std::string hashAddress(std::string_view address);
blindResult blind(const actionLearning* learning, base::Time t);
// text cut to its first n code points (an invalid byte counts as one).
std::string truncateRunes(std::string_view text, size_t n);
bool trackable(std::string_view address);
std::string joinCut(const std::vector<std::string>& items);
uint64_t fnv1a64(std::string_view s);
spool::Event probeEvent(const edgeSource& s, base::Time window_start, base::Time now);

}  // namespace stelvarin::collectors::k8s
