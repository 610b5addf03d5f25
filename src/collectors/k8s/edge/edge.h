#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/time.h"
#include "collectors/k8s/edge/access_log.h"
#include "collectors/k8s/edge/classify.h"
#include "log/logger.h"
#include "spool/event.h"

namespace stelvarin::collectors::k8s {

// Most request sources one window keeps.
inline constexpr size_t kEdgeMaxSources = 20000;
// Most exposure events one window queues; later ones are judged and counted but not kept.
inline constexpr size_t kEdgeMaxExposures = 1000;
// Most probe events one window gives.
inline constexpr size_t kEdgeMaxProbes = 100;
// Most bytes of hosts, paths and user-agent samples one window keeps, over all its sources.
inline constexpr size_t kEdgeMaxWindowTextBytes = size_t{16} << 20;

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
  int64_t truncated = 0;  // of lines: records from a line read only in its head
  int64_t flagged = 0;
  int64_t dropped = 0;           // flagged sources beyond the first 100, without an event
  int64_t exposuresDropped = 0;  // exposures beyond the per-window cap, not queued
};

struct flushResult {
  std::vector<spool::Event> probes;
  std::vector<spool::Event> exposures;  // in the order found
  windowStats stats;
};

// The counters of one client address in the current window. What a record like the source's
// earlier ones reads and writes fills the struct's first cache line; the lists after it are read
// rarely, and those only a flagged source fills come last. Every counted record adds to exactly
// one status, so the request and not-found counts are sums over the statuses. Hosts, paths and
// user agents are told apart by their seeded hashes (edgeHash).
struct statusCount {
  int32_t status = 0;
  int64_t n = 0;
};
struct alignas(64) edgeSource {
  // First cache line.
  std::string ip;
  uint64_t hostQuick = 0;   // hash of the first host; 0 until a host comes
  uint64_t agentQuick = 0;  // hash of the first user agent (when hasAgent)
  int64_t status0Count = 0;
  int32_t status0 = 0;  // the first status; status1 and statuses hold the others
  uint8_t classes = 0;
  bool sawDefault : 1 = false;
  bool flagged : 1 = false;
  bool hasAgent : 1 = false;    // a user agent came; agentQuick is its hash
  bool host0Kept : 1 = false;   // host0 holds the first host (it fitted the window's texts)
  bool sampleKept : 1 = false;  // agentSample holds the first user agent, cut
  // The first user agent's hash is not in agents yet: it is added only once another user agent
  // comes, as most sources keep one.
  bool firstAgentPending : 1 = false;
  // The rest.
  statusCount status1;
  std::vector<statusCount> statuses;
  // Hosts are told apart by a hash of the whole name; each keeps at most its first 301 bytes,
  // which is enough for the 300-byte labels to come out as they would with the whole name. The
  // first host is host0 (its hash is hostQuick), the others are in hosts. Texts are kept only
  // while the window's text bytes allow; the hashes, and so the counts, always are.
  std::vector<uint64_t> hostHashes;  // of the hosts after the first
  std::vector<std::string> hosts;    // those of them kept, in the same order
  std::vector<uint64_t> agents;      // hashes of the user agents (see firstAgentPending)
  // A reused source keeps the texts' storage of the address before it; they are valid only
  // while host0Kept and sampleKept say so.
  std::string host0;
  std::string agentSample;
  // Filled only once the source is flagged.
  std::vector<std::string_view> claims;  // views into the built-in crawler catalog
  std::vector<uint64_t> pathHashes;      // sorted
  std::vector<std::string> paths;        // each at most its first 301 bytes

  // Empties the counters for another address; storage is kept for reuse.
  void reset();
  // Every status with its count, in order of first appearance.
  std::vector<statusCount> allStatuses() const;
  int64_t requests() const;
  int64_t notFound() const;
  // Every host kept, in order of first appearance (at most 20).
  std::vector<std::string> allHosts() const;
  // The number of distinct hosts (at most 20), kept or not.
  size_t hostCount() const { return hostHashes.size() + (hostQuick != 0 ? 1 : 0); }
  // The number of distinct user agents (at most 20).
  size_t agentCount() const { return agents.size() + (firstAgentPending ? 1 : 0); }
  // The first user agent, cut to 300 characters; empty without one, or when it was not kept.
  std::string_view sample() const { return sampleKept ? std::string_view(agentSample) : ""; }
  // The bytes of the texts the source keeps.
  size_t textBytes() const;
};

// The seed of every hash of texts a client chooses (addresses, hosts, paths, user agents,
// request ids): drawn once per process from the system's random source, so that nobody can
// work out offline which texts collide.
uint64_t edgeHashSeed();
// The seeded 64-bit hash of a text.
uint64_t edgeHash(std::string_view s);

// What counting a record needs of its texts, worked out before the tracker's lock is taken.
struct recordHashes {
  uint64_t ip = 0;     // hash of the client address
  uint64_t host = 0;   // hash of the host, at least 1; 0 without a host
  uint64_t agent = 0;  // hash of the user agent
  uint64_t path = 0;   // hash of the path, for a record with a class other than crawler_claim
  static recordHashes of(ClassSet classes, const accessRecord& rec);
};

// Source indexes by address: open addressing over the pool, probing linearly, with
// backward-shift deletion, so that no tombstones pile up and a deletion looks only at the rest
// of its run. The address hashes are seeded, so runs stay short whatever addresses come.
class sourceIndex {
 public:
  explicit sourceIndex(size_t max_sources);
  // The pool index of the address, or UINT32_MAX.
  uint32_t find(std::string_view ip, uint64_t hash, const std::vector<edgeSource>& pool) const;
  void insert(uint64_t hash, uint32_t index);
  void erase(uint64_t hash, uint32_t index);
  size_t size() const { return size_; }
  // Slots looked at by every lookup, insertion and deletion so far: the index's work.
  uint64_t probes() const { return probes_; }
  // Starts loading the hash's home slot into the cache.
  void prefetch(uint64_t hash) const { prefetchHome(slots_.data(), mask_, hash); }

  struct slot {
    uint32_t index = UINT32_MAX;
    uint32_t tag = 0;  // the hash's upper half, which also gives the home slot
  };
  const slot* slots() const { return slots_.data(); }
  size_t mask() const { return mask_; }
  static void prefetchHome(const slot* slots, size_t mask, uint64_t hash) {
    __builtin_prefetch(&slots[static_cast<uint32_t>(hash >> 32) & mask]);
  }

 private:
  std::vector<slot> slots_;
  size_t mask_ = 0;
  size_t size_ = 0;
  mutable uint64_t probes_ = 0;
};

// The tracker's lock. Several followers take it for every line and hold it well under a
// microsecond, far less than a sleep and wake-up costs, so a waiter first spins for a while
// (reading, not writing, the lock's word) and only then sleeps.
class spinningMutex {
 public:
  void lock() {
    if (try_lock()) return;
    for (int i = 0; i < kSpins; ++i) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#elif defined(__aarch64__)
      asm volatile("yield");
#endif
      if (!held_.load(std::memory_order_relaxed) && try_lock()) return;
    }
    mu_.lock();
    held_.store(true, std::memory_order_relaxed);
  }
  bool try_lock() {
    if (!mu_.try_lock()) return false;
    held_.store(true, std::memory_order_relaxed);
    return true;
  }
  void unlock() {
    held_.store(false, std::memory_order_relaxed);
    mu_.unlock();
  }

 private:
  static constexpr int kSpins = 256;
  std::mutex mu_;
  std::atomic<bool> held_{false};
};

// edgeTracker is the memory of the ingress log analysis: per ingress the not-found shape and
// the server-action learning (kept in the state file), exposure events found in successful
// answers to secret-file requests, and per window the request sources with their probe events.
// Every method is safe to call from several threads.
class edgeTracker {
 public:
  explicit edgeTracker(size_t max_sources = kEdgeMaxSources,
                       std::shared_ptr<const base::Clock> clock = base::RealClock());
  edgeTracker(const edgeTracker&) = delete;
  edgeTracker& operator=(const edgeTracker&) = delete;

  // Set before the tracker is shared.
  void SetUrgent(std::function<void()> urgent) { urgent_ = std::move(urgent); }
  void SetLogger(log::Logger logger) { logger_ = std::move(logger); }
  // The window's byte limit for texts (kEdgeMaxWindowTextBytes unless set).
  void SetTextLimit(size_t bytes) { textLimit_ = bytes; }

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
  // The probe steps of the current window's source index.
  uint64_t probeSteps();
  // The bytes of texts the current window keeps.
  size_t windowTextBytes();

 private:
  void learn(std::string_view key, ClassSet classes, bool exposed, const accessRecord& rec);
  std::string_view verdict(std::string_view key, const accessRecord& rec) const;
  spool::Event exposureEvent(std::string_view key, std::string_view verdict,
                             const accessRecord& rec) const;
  void count(ClassSet classes, const accessRecord& rec, const recordHashes& h);
  void prune(base::Time t);
  uint32_t newSource(const std::string& ip, uint64_t hash);
  void prefetchNextVictim();
  void touch(uint32_t i);
  bool keepText(size_t bytes);

  spinningMutex mu_;
  size_t max_;
  // Sources live in pool_; sources_ finds an address's index. recent_ holds (index, seq) of
  // unflagged sources in the order they were counted; an entry whose seq is no longer the
  // source's (counted again since, flagged, or evicted) is stale and skipped, so the first
  // live entry is always the least recently counted unflagged source. The seqs are kept apart
  // from the sources, with the address hash the index needs, so that skipping stale entries and
  // unlinking the evicted source stay within a small array.
  struct sourceMark {
    uint64_t seq = 0;     // when last counted; 0 once flagged
    uint64_t ipHash = 0;  // the source's key in sources_
  };
  std::vector<edgeSource> pool_;
  std::vector<sourceMark> marks_;  // per pool index
  sourceIndex sources_;
  // The index's slots, for loading a record's home slot before the lock is taken; only a hint,
  // so a stale value after Flush replaced the index is harmless. The mask never changes.
  std::atomic<const sourceIndex::slot*> slotsHint_;
  size_t slotsMask_;
  std::deque<std::pair<uint32_t, uint64_t>> recent_;
  uint64_t seq_ = 0;
  std::map<std::string, notFoundShape, std::less<>> shapes_;
  std::map<std::string, actionLearning, std::less<>> actions_;
  std::vector<spool::Event> exposures_;
  int64_t exposuresDropped_ = 0;
  base::Time windowStart_;
  int64_t lines_ = 0;
  int64_t unparsed_ = 0;
  int64_t truncated_ = 0;
  // The window's kept texts: their bytes, and whether one did not fit, after which the window
  // keeps no further texts (and the warning was due).
  size_t textLimit_ = kEdgeMaxWindowTextBytes;
  size_t textBytes_ = 0;
  bool textFull_ = false;
  base::Time lastUrgent_{};
  std::shared_ptr<const base::Clock> clock_;
  std::function<void()> urgent_;
  log::Logger logger_ = log::Logger::Discard();
};

// The tracker for a spool directory, primed from its state file. A state file that cannot be
// read or decoded is reported once on logger and learning starts over; a missing one is silent.
std::unique_ptr<edgeTracker> loadEdgeTracker(
    const std::string& spool_dir, size_t max_sources, const log::Logger& logger,
    std::shared_ptr<const base::Clock> clock = base::RealClock());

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
std::string_view truncatedRunes(std::string_view text, size_t n);
bool trackable(std::string_view address);
std::string joinCut(const std::vector<std::string>& items);
spool::Event probeEvent(const edgeSource& s, base::Time window_start, base::Time now);

}  // namespace stelvarin::collectors::k8s
