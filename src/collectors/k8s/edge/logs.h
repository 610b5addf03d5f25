#pragma once

// The ingress log followers: one task per running ingress-nginx controller pod follows its log
// through the API and hands every access line to the edge tracker.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/time.h"
#include "collectors/k8s/api/client.h"
#include "collectors/k8s/api/object_list.h"
#include "collectors/k8s/api/objects.h"
#include "collectors/k8s/edge/access_log.h"
#include "collectors/k8s/edge/edge.h"
#include "http/byte_source.h"
#include "log/logger.h"

namespace stelvarin::collectors::k8s {

// The lines with a request id that a follower saw last, so that lines sent again after a
// reopened stream are dropped. The request id is the client's to choose, so a line counts as
// sent again only when its id, its time stamp and its client address all match: each line is
// kept as a seeded 128-bit digest of the three, which bounds the memory whatever the ids hold.
struct recentIDs {
  static constexpr size_t kSize = 4096;
  struct key {
    uint64_t low = 0, high = 0;
    bool operator==(const key&) const = default;
  };
  struct keyHash {
    size_t operator()(const key& k) const { return k.low; }  // seeded already
  };
  std::vector<key> ring;
  size_t next = 0;
  std::unordered_set<key, keyHash> set;
  // True when a line with this id, time stamp and client was among the last ones; otherwise
  // it is remembered.
  bool seenOrAdd(std::string_view id, base::Time stamp, std::string_view client);

 private:
  std::string scratch_;
};

// One followed controller pod.
struct follower {
  std::string pod;
  std::string container;
  base::Time podStart{};
  base::CancelFunc cancel;

  std::mutex mu;
  bool up = false;
  base::Time downSince{};
  bool forbidden = false;
  base::Time lastTime{};
  recentIDs seen;

  // Used by the follower's own task only.
  accessRecord rec;
  std::shared_ptr<const std::vector<std::string>> hosts;  // the own-host list last read
  uint64_t hostsGeneration = 0;
  bool hostsRead = false;
};

// The cluster's own host names as the followers read them: replaced whole by the collection and
// read for every line. A follower keeps the list it read until the generation moves, so reading
// it per line touches no shared reference count.
struct ownHostList {
  std::atomic<std::shared_ptr<const std::vector<std::string>>> hosts;
  std::atomic<uint64_t> generation{0};
  void store(std::shared_ptr<const std::vector<std::string>> list) {
    hosts.store(std::move(list));
    generation.fetch_add(1, std::memory_order_release);
  }
};

struct logStats {
  bool reading = false;
  size_t followers = 0;
  std::optional<bool> fullFormat;
  double gapSeconds = 0;
};

// Line buffer of a follower: of a longer line only what fits is read (its head, which holds far
// more than the parser reads of a long line), and the rest is skipped.
inline constexpr size_t kLogLineBuffer = 64 * 1024;

class logFollowers : public std::enable_shared_from_this<logFollowers> {
 public:
  using PodsFunc = std::function<std::optional<objectList<Pod>>()>;

  static std::shared_ptr<logFollowers> newLogFollowers(
      std::shared_ptr<const Client> client, std::string ns, std::shared_ptr<edgeTracker> tracker,
      std::function<std::shared_ptr<const std::vector<std::string>>()> own_hosts,
      log::Logger logger, std::shared_ptr<const base::Clock> clock = base::RealClock());
  // The same, reading the own host names from a published list. The outages and the gaps are
  // timed on clock.
  static std::shared_ptr<logFollowers> newLogFollowers(
      std::shared_ptr<const Client> client, std::string ns, std::shared_ptr<edgeTracker> tracker,
      std::shared_ptr<const ownHostList> own_hosts, log::Logger logger,
      std::shared_ptr<const base::Clock> clock = base::RealClock());
  ~logFollowers();

  // Starts the reconcile loop: every reconcileEvery until Stop, Reconcile with what pods gives
  // (nothing when it gives none). It does not reconcile at once.
  void run(PodsFunc pods);
  // Starts followers for wanted pods that have none and cancels those of pods no longer wanted.
  void Reconcile(const objectList<Pod>& pods);
  // Ends the loop and every follower; does not wait for them.
  void Stop();
  logStats Stats(base::Time now);

  // Parts of a follower, reachable for tests.
  base::Time resumeFrom(follower& f);
  // Cuts the log stream into lines and hands each to handle.
  void read(follower& f, http::byteSource& stream);
  void handle(follower& f, std::string_view line);
  static bool setDown(follower& f, base::Time t, bool forbidden);
  static bool setUp(follower& f);

  // The followed pod names in order.
  std::vector<std::string> followed();
  // Tasks (loop and followers) still running; tests wait for zero after Stop.
  int runningTasks() const { return running_->load(); }

  // Seams; the defaults are the production values.
  base::Duration retryMin = std::chrono::seconds(1);
  base::Duration retryMax = std::chrono::seconds(60);
  base::Duration forbiddenRetry = std::chrono::minutes(5);
  base::Duration reconcileEvery = std::chrono::seconds(15);

 private:
  logFollowers() = default;
  void follow(const base::Context& ctx, const std::shared_ptr<follower>& f);
  const std::vector<std::string>& ownHostsFor(follower& f);

  std::shared_ptr<const base::Clock> clock_;
  std::shared_ptr<const Client> client_;
  std::string namespace_;
  std::shared_ptr<edgeTracker> tracker_;
  std::function<std::shared_ptr<const std::vector<std::string>>()> ownHosts_;
  std::shared_ptr<const ownHostList> ownList_;
  log::Logger logger_;
  base::Time started_;
  base::Context ctx_ = base::Context::Background();
  base::CancelFunc cancel_;
  std::shared_ptr<std::atomic<int>> running_ = std::make_shared<std::atomic<int>>(0);

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<follower>> followers_;
  base::Time lastStats_{};
  // Whether full and other records were handled since the last Stats. Every follower reads them
  // for each line but writes only the first time, so they cost no lock and no cache-line
  // traffic between the followers; Stats takes and clears them.
  std::atomic<bool> sawFull_{false};
  std::atomic<bool> sawDefault_{false};
};

// Whether a requested host is one of the cluster's own ("*.x" matches one more label).
bool ownHost(std::string_view host, const std::vector<std::string>& own_hosts);
bool hasContainer(const Pod& pod, std::string_view name);
bool isForbidden(const base::Error& err);

}  // namespace stelvarin::collectors::k8s
