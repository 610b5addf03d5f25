#pragma once

// The failed logins of each source address, as counts per second rather than one entry per
// failure, in a table bounded in addresses and in bytes.
//
// Whoever can reach sshd, or write to a syslog file, chooses how many addresses fail and how
// often, so the table never keeps more than its bounds: at most 10,000 addresses (a new one
// pushes out the address whose latest failure is the oldest) and a budget of bytes for the
// addresses and their counts together. While the counts fit, each second with failures has a
// count of its own (two when failures fell both on the second and within it), so every figure
// taken from the table with whole-second bounds is exact, and exact to the second otherwise. When
// they no longer fit, the table counts in wider time slots (2, 4, 8 ... seconds, each slot dated by
// its first second) and merges what it holds into them until it fits again; the failures it times
// more coarsely than their own second are counted (imprecise). It goes back to finer slots as
// the old counts expire.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/hash.h"
#include "base/time.h"

namespace stelvarin::collectors::security {

inline constexpr size_t kMaxFailureAddresses = 10000;
// What one table may take: 10,000 addresses with their index take about 2.5 MiB, the rest is
// counts, about 350,000 of them.
inline constexpr size_t kFailureTableBytes = size_t{8} << 20;

// t in whole Unix seconds, rounded down.
inline int64_t floorUnixSeconds(base::Time t) {
  return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
}
// The start of t's minute in Unix seconds.
inline int64_t minuteStart(base::Time t) {
  return std::chrono::floor<std::chrono::minutes>(t).time_since_epoch() / std::chrono::seconds(1);
}

// One address with its number of failures.
struct ipCount {
  std::string IP;
  int64_t Count = 0;
  bool operator==(const ipCount&) const = default;
};

// Hashes texts that others choose with the process's seed, so that no one can make them
// collide, and lets sets and maps of strings be searched with a string_view.
struct textHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return static_cast<size_t>(base::TextHash(s)); }
};

class failureLog {
 public:
  explicit failureLog(size_t max_ip = kMaxFailureAddresses, size_t max_bytes = kFailureTableBytes);
  // The index points at the map's own keys: copies would point into the original. Moves keep
  // the nodes, and with them the keys.
  failureLog(const failureLog&) = delete;
  failureLog& operator=(const failureLog&) = delete;
  failureLog(failureLog&&) = default;
  failureLog& operator=(failureLog&&) = default;

  // count failures of ip at t.
  void add(std::string_view ip, base::Time t, int64_t count = 1);
  // Adds every failure of other, its addresses in the order of their latest failure, so that
  // the addresses pushed out past the cap are those that failed longest ago.
  void merge(const failureLog& other);
  // Removes the address whose most recent failure is the earliest.
  void evictOldest();
  // Drops the counts of the seconds before now - 1 h, and addresses left without any.
  void prune(base::Time now);

  // The address's failures f with t - 1 h <= f < t.
  int64_t before(std::string_view ip, base::Time t) const;
  // Every address with its failures f in now - window < f <= now, those with none left out.
  std::vector<ipCount> within(base::Time now, base::Duration window) const;
  // Every address with all its failures.
  std::vector<ipCount> totals() const;

  size_t size() const { return byIP_.size(); }
  bool contains(std::string_view ip) const { return byIP_.find(ip) != byIP_.end(); }
  // The times held for an address, one per failure, each dated by its slot, a time within a
  // second as the middle of it (empty when the address is not held).
  std::vector<base::Time> times(std::string_view ip) const;

  // What the table takes by its own reckoning: its addresses with their map and index nodes,
  // and room for the counts it has allocated.
  size_t bytes() const { return bytes_; }
  size_t maxBytes() const { return maxBytes_; }
  // The width of the slots new failures are counted in, in seconds (1 until the table is full).
  int64_t resolution() const { return resolution_; }
  // Failures timed more coarsely than their own second since the table was made.
  int64_t imprecise() const { return imprecise_; }
  // Failures of addresses pushed out by new ones since the table was made.
  int64_t evicted() const { return evicted_; }

 private:
  // The failures of one slot: when it starts, in half seconds since the epoch (see keyOf), and
  // how many fell into it.
  struct bucket {
    int64_t at;
    int64_t count;
  };
  struct entry;
  // An address by the slot of its latest failure, and within one slot by when that failure
  // came, so that the order is exact for failures that come in time order.
  using indexKey = std::tuple<int64_t, uint64_t, entry*>;
  using index = std::set<indexKey>;
  struct entry {
    std::vector<bucket> buckets;      // by time, each slot once
    uint64_t seq = 0;                 // when its latest slot last counted a failure
    index::iterator where;            // its place in the index
    const std::string* ip = nullptr;  // its key in the map
  };
  using entryMap = std::unordered_map<std::string, entry, textHash, std::equal_to<>>;

  static size_t addressCost(std::string_view ip);
  static indexKey indexOf(entry& e);
  // Notes that the entry's latest slot counted a failure now.
  void touch(entry& e);
  // A new address with count failures in the slot of key; nullptr when not even one address
  // fits the budget.
  entry* insert(std::string_view ip, int64_t key, int64_t count);
  // Adds count failures in the slot of key (a time in half seconds, see keyOf).
  void addTo(entry& e, int64_t key, int64_t count);
  void rebuildIndex();
  // Doubles the slot width and merges every address's counts into the wider slots; false when
  // the slots are as wide as they get.
  bool coarsen();
  // Gives an address's counts exactly the room they need.
  void fit(entry& e);
  // Adds count to the slot nearest to at, without any room more (the table is full).
  void addToNearest(entry& e, int64_t at, int64_t count);

  entryMap byIP_;
  index byLast_;  // each address by its latest failure
  uint64_t seq_ = 0;
  size_t maxIP_;
  size_t maxBytes_;
  size_t bytes_ = 0;
  int64_t resolution_ = 1;
  int64_t imprecise_ = 0;
  int64_t evicted_ = 0;
};

}  // namespace stelvarin::collectors::security
