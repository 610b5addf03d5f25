#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/time.h"
#include "metrics/metric.h"

namespace stelvarin::metrics {

// What the change filter remembers about one metric key.
struct MetricState {
  double Value = 0;               // the value last sent
  base::SteadyTime Timestamp;     // when the key was last seen (every decision, send or skip)
  base::SteadyTime LastSent;      // when the key was last sent
  base::SteadyTime LastAccessed;  // set with Timestamp; orders eviction
  MetricType Type;                // the type last sent
};

// StateTable maps metric keys to their state for the change filter. The entries lie in one
// array in the order they were added (removals close the gaps without reordering), and an
// open-addressed index of (hash, position) words finds them: a look-up touches one index word
// and the entry, and a cycle whose readings come in the order of the previous one walks the
// entries front to back. Not thread-safe; the filter guards it.
class StateTable {
 public:
  static constexpr uint32_t npos = UINT32_MAX;

  struct Entry {
    std::string key;
    uint64_t hash = 0;
    // Orders entries last decided at the same time: the higher, the more recent.
    uint64_t seq = 0;
    MetricState state;
  };

  static uint64_t Hash(std::string_view key);

  // The position of key, or npos.
  uint32_t Find(std::string_view key, uint64_t hash) const;
  // The position of key, added with an empty state when absent; second is true when added.
  std::pair<uint32_t, bool> FindOrInsert(std::string_view key, uint64_t hash);

  // Asks the processor to fetch the index slot where a look-up of hash starts; a hint only.
  void Prefetch(uint64_t hash) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[hash & mask_]);
  }

  Entry& at(uint32_t pos) { return entries_[pos]; }
  const Entry& at(uint32_t pos) const { return entries_[pos]; }
  size_t size() const { return entries_.size(); }

  // Removes every entry whose flag in doomed (indexed by position, one per entry) is set, keeps
  // the order of the others and returns how many went.
  size_t Remove(const std::vector<bool>& doomed);

 private:
  static constexpr uint64_t kEmptySlot = ~uint64_t{0};

  // The slot word of the entry at pos: the hash's upper half, then the position.
  static uint64_t slotWord(uint64_t hash, uint32_t pos) { return (hash & ~0xffffffffULL) | pos; }
  // Rebuilds the index with the given number of slots (a power of two).
  void reindex(size_t slots);

  std::vector<Entry> entries_;
  std::vector<uint64_t> slots_;
  size_t mask_ = 0;
};

}  // namespace stelvarin::metrics
