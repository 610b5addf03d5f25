/*
 * Finds entries by linear probing over slot words that pair the upper half of a hash with a
 * position in the entry array. Probing starts at the hash's low bits and ends at a match or an
 * empty slot. Callers pass the hash in, and it must be the one Hash gives for that key.
 */
#include "metrics/state_table.h"

#include "base/hash.h"

namespace stelvarin::metrics {

namespace {
constexpr size_t kMinSlots = 16;
}  // namespace

// Keys hold label values that users choose (process, container and mount names), hence seeded.
uint64_t StateTable::Hash(std::string_view key) { return base::TextHash(key); }

uint32_t StateTable::Find(std::string_view key, uint64_t hash) const {
  if (slots_.empty()) return npos;
  for (size_t i = hash & mask_;; i = (i + 1) & mask_) {
    const uint64_t word = slots_[i];
    if (word == kEmptySlot) return npos;
    // Only the upper halves are compared, since the shift drops the position; equal halves may
    // still belong to different keys, hence the full comparison below.
    if (((word ^ hash) >> 32) == 0) {
      const auto pos = static_cast<uint32_t>(word);
      if (entries_[pos].key == key) return pos;
    }
  }
}

std::pair<uint32_t, bool> StateTable::FindOrInsert(std::string_view key, uint64_t hash) {
  // At most half the slots are used, so probe runs stay short and one is always empty.
  if ((entries_.size() + 1) * 2 > slots_.size()) reindex(std::max(kMinSlots, slots_.size() * 2));
  // Taken after any reindex, which changes mask_: the first insertion makes 16 slots, the ninth
  // (18 > 16) makes 32.
  size_t i = hash & mask_;
  for (;; i = (i + 1) & mask_) {
    const uint64_t word = slots_[i];
    if (word == kEmptySlot) break;
    if (((word ^ hash) >> 32) == 0) {
      const auto pos = static_cast<uint32_t>(word);
      if (entries_[pos].key == key) return {pos, false};
    }
  }
  const auto pos = static_cast<uint32_t>(entries_.size());
  Entry& e = entries_.emplace_back();
  e.key.assign(key);
  e.hash = hash;
  slots_[i] = slotWord(hash, pos);
  return {pos, true};
}

size_t StateTable::Remove(const std::vector<bool>& doomed) {
  size_t kept = 0;
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (doomed[i]) continue;
    if (kept != i) entries_[kept] = std::move(entries_[i]);
    ++kept;
  }
  const size_t removed = entries_.size() - kept;
  if (removed == 0) return 0;
  entries_.resize(kept);
  // Positions have shifted, so every slot word is rebuilt; this also leaves no gap that would cut
  // a probe run short.
  reindex(slots_.size());
  return removed;
}

void StateTable::reindex(size_t slots) {
  slots_.assign(slots, kEmptySlot);
  mask_ = slots - 1;
  for (size_t pos = 0; pos < entries_.size(); ++pos) {
    const uint64_t hash = entries_[pos].hash;
    size_t i = hash & mask_;
    while (slots_[i] != kEmptySlot) i = (i + 1) & mask_;
    slots_[i] = slotWord(hash, static_cast<uint32_t>(pos));
  }
}

}  // namespace stelvarin::metrics
