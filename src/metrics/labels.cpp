#include "metrics/labels.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <ostream>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "metrics/text.h"

namespace stelvarin::metrics {

namespace {

using Pair = std::pair<std::string_view, std::string_view>;

constexpr std::string_view kHostKey = "host";
// No "host" place known (Block::host_at).
constexpr uint32_t kHostUnknown = std::numeric_limits<uint32_t>::max();
// Text room kept for "host" and its value in a set that has none: a host name of up to 44
// bytes then fits without a new block.
constexpr size_t kHostRoom = 48;
// Offsets and lengths are 32-bit; a set's texts together stay below that.
constexpr size_t kMaxText = std::numeric_limits<uint32_t>::max();

// Byte order of keys. Label keys mostly differ in their first byte, which settles most
// comparisons without a call into memcmp.
inline bool keyLess(std::string_view a, std::string_view b) {
  if (!a.empty() && !b.empty() && a.front() != b.front()) {
    return static_cast<unsigned char>(a.front()) < static_cast<unsigned char>(b.front());
  }
  return a < b;
}

inline bool keyEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() && (a.empty() || a.front() == b.front()) && a == b;
}

// Sorts the indices of pairs by key, keeping the given order among equal keys; first holds
// each key's first byte (0 for an empty key), which settles most comparisons. Returns whether
// two keys may be equal: false only when every neighbour in the result was compared and found
// different. Insertion sort for short lists, which are often given nearly in order; it compares
// every pair that ends up side by side.
template <class Index>
bool sortIndices(const Pair* pairs, const unsigned char* first, Index* idx, size_t n) {
  bool equal = false;
  auto less = [&](Index a, Index b) {
    if (first[a] != first[b]) return first[a] < first[b];
    const int c = pairs[a].first.compare(pairs[b].first);
    equal |= c == 0;
    return c < 0;
  };
  if (n > 32) {
    std::stable_sort(idx, idx + n, less);
    return true;
  }
  for (size_t i = 1; i < n; ++i) {
    Index cur = idx[i];
    size_t j = i;
    while (j > 0 && less(cur, idx[j - 1])) {
      idx[j] = idx[j - 1];
      --j;
    }
    idx[j] = cur;
  }
  return equal;
}

// Frees a block given up once the texts read from it are copied.
struct Discard {
  void* block;
  ~Discard() { std::free(block); }
};

void checkText(size_t bytes) {
  if (bytes > kMaxText) throw std::length_error("metrics::Labels: texts too long");
}

}  // namespace

std::ostream& operator<<(std::ostream& os, const Labels::Value& v) { return os << v.view(); }

Labels::Block* Labels::allocate(size_t slots, size_t room) {
  void* p = std::malloc(sizeof(Block) + slots * sizeof(Slot) + room);
  if (p == nullptr) throw std::bad_alloc();
  auto* b = static_cast<Block*>(p);
  b->size = 0;
  b->slots = static_cast<uint32_t>(slots);
  b->used = 0;
  b->room = static_cast<uint32_t>(room);
  b->host_at = kHostUnknown;
  return b;
}

inline uint32_t Labels::appendText(std::string_view text) {
  const uint32_t at = block_->used;
  CopyText(textOf() + at, text);
  block_->used = at + static_cast<uint32_t>(text.size());
  return at;
}

Labels::Block* Labels::grow(size_t extra_slots, size_t extra_text) {
  const size_t n = size();
  size_t live = 0;
  for (size_t i = 0; i < n; ++i) live += slotsOf()[i].key_len + slotsOf()[i].value_len;
  checkText(live + extra_text);
  // Twice what is needed, so that a set built up pair by pair moves O(log n) times.
  const size_t slots = std::max<size_t>(4, 2 * (n + extra_slots));
  const size_t room = std::min(kMaxText, std::max<size_t>(64, 2 * (live + extra_text)));
  Block* fresh = allocate(slots, room);
  fresh->size = static_cast<uint32_t>(n);
  if (block_ != nullptr) fresh->host_at = block_->host_at;
  Block* old = std::exchange(block_, fresh);
  if (old != nullptr) {
    const auto* from = reinterpret_cast<const Slot*>(old + 1);
    appendPairs(from, reinterpret_cast<const char*>(from + old->slots), n);
  }
  return old;
}

void Labels::appendPairs(const Slot* from, const char* text, size_t n) {
  Slot* to = slotsOf();
  for (size_t i = 0; i < n; ++i) {
    to[i].key = appendText({text + from[i].key, from[i].key_len});
    to[i].key_len = from[i].key_len;
    to[i].value = appendText({text + from[i].value, from[i].value_len});
    to[i].value_len = from[i].value_len;
  }
}

Labels::Labels(std::initializer_list<Pair> pairs) {
  const size_t n = pairs.size();
  if (n == 0) return;
  const Pair* p = pairs.begin();

  // idx and first hold the sorting scratch: the pairs' indices and their keys' first bytes.
  auto build = [&](auto* idx, unsigned char* first) {
    // Room for every pair given; a repeated key, rare, leaves its share unused.
    size_t text = 0;
    bool has_host = false;
    for (size_t i = 0; i < n; ++i) {
      idx[i] = static_cast<std::remove_pointer_t<decltype(idx)>>(i);
      first[i] = p[i].first.empty() ? 0 : static_cast<unsigned char>(p[i].first.front());
      text += p[i].first.size() + p[i].second.size();
      has_host |= keyEqual(p[i].first, kHostKey);
    }
    const bool repeats = sortIndices(p, first, idx, n);
    checkText(text + kHostRoom);
    const size_t slots = n + (has_host ? 0 : 1);
    const size_t room = text + (has_host ? 0 : kHostRoom);
    block_ = allocate(slots, room);
    Slot* s = slotsOf();
    char* const base = textOf();
    char* d = base;
    size_t below_host = 0;
    for (size_t i = 0; i < n; ++i) {
      const Pair& kv = p[idx[i]];
      // Of equal keys the first given sorts first and stays.
      if (repeats && i > 0 && keyEqual(p[idx[i - 1]].first, kv.first)) continue;
      below_host += first[idx[i]] < 'h' || (first[idx[i]] == 'h' && kv.first < kHostKey);
      s->key = static_cast<uint32_t>(d - base);
      s->key_len = static_cast<uint32_t>(kv.first.size());
      d = CopyText(d, kv.first);
      s->value = static_cast<uint32_t>(d - base);
      s->value_len = static_cast<uint32_t>(kv.second.size());
      d = CopyText(d, kv.second);
      ++s;
    }
    block_->size = static_cast<uint32_t>(s - slotsOf());
    block_->used = static_cast<uint32_t>(d - base);
    if (!has_host) block_->host_at = static_cast<uint32_t>(below_host);
  };
  constexpr size_t kOnStack = 32;
  if (n <= kOnStack) {
    std::array<unsigned char, kOnStack> idx;
    std::array<unsigned char, kOnStack> first;
    build(idx.data(), first.data());
  } else {
    std::vector<size_t> idx(n);
    std::vector<unsigned char> first(n);
    build(idx.data(), first.data());
  }
}

Labels::Labels(const Labels& other) {
  const size_t n = other.size();
  if (n == 0) return;
  const Slot* from = other.slotsOf();
  size_t live = 0;
  for (size_t i = 0; i < n; ++i) live += from[i].key_len + from[i].value_len;
  const bool has_host = other.contains(kHostKey);
  const size_t slots = n + (has_host ? 0 : 1);
  const size_t room = std::min(kMaxText, live + (has_host ? 0 : kHostRoom));
  block_ = allocate(slots, room);
  block_->size = static_cast<uint32_t>(n);
  block_->host_at = other.block_->host_at;
  if (live == other.block_->used) {
    // No replaced texts in between: pairs and texts are copied as they lie.
    std::memcpy(slotsOf(), from, n * sizeof(Slot));
    std::memcpy(textOf(), other.textOf(), live);
    block_->used = static_cast<uint32_t>(live);
    return;
  }
  appendPairs(from, other.textOf(), n);
}

Labels& Labels::operator=(const Labels& other) {
  if (this != &other) {
    Labels copy(other);
    std::swap(block_, copy.block_);
  }
  return *this;
}

size_t Labels::lowerBound(std::string_view key) const {
  size_t lo = 0;
  size_t hi = size();
  if (hi == 0) return 0;
  const Slot* s = slotsOf();
  const char* text = textOf();
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (keyLess({text + s[mid].key, s[mid].key_len}, key)) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

size_t Labels::indexOf(std::string_view key) const {
  const size_t i = lowerBound(key);
  return i < size() && keyEqual(keyAt(i), key) ? i : size();
}

Labels::const_iterator Labels::find(std::string_view key) const { return {this, indexOf(key)}; }

Labels::Value Labels::at(std::string_view key) {
  const size_t i = indexOf(key);
  if (i == size()) throw std::out_of_range("metrics::Labels::at: no such key");
  return {this, i};
}

std::string_view Labels::at(std::string_view key) const {
  const size_t i = indexOf(key);
  if (i == size()) throw std::out_of_range("metrics::Labels::at: no such key");
  return valueAt(i);
}

void Labels::assignValue(size_t i, std::string_view text) {
  Slot* s = &slotsOf()[i];
  if (text.size() <= s->value_len) {
    // Written over the old text; the two may overlap.
    std::memmove(textOf() + s->value, text.data(), text.size());
    s->value_len = static_cast<uint32_t>(text.size());
    return;
  }
  const Discard old{reserve(0, text.size())};
  s = &slotsOf()[i];
  s->value = appendText(text);
  s->value_len = static_cast<uint32_t>(text.size());
}

void Labels::insertAt(size_t i, std::string_view key, std::string_view value) {
  const Discard old{reserve(1, key.size() + value.size())};
  Slot* s = slotsOf();
  const size_t n = block_->size;
  std::memmove(s + i + 1, s + i, (n - i) * sizeof(Slot));
  s[i].key = appendText(key);
  s[i].key_len = static_cast<uint32_t>(key.size());
  s[i].value = appendText(value);
  s[i].value_len = static_cast<uint32_t>(value.size());
  block_->size = static_cast<uint32_t>(n + 1);
  block_->host_at = kHostUnknown;
}

Labels::Value Labels::operator[](std::string_view key) {
  const size_t i = lowerBound(key);
  if (i == size() || !keyEqual(keyAt(i), key)) insertAt(i, key, {});
  return {this, i};
}

std::pair<Labels::const_iterator, bool> Labels::insert_or_assign(std::string_view key,
                                                                 std::string_view value) {
  if (block_ != nullptr && block_->host_at != kHostUnknown && keyEqual(key, kHostKey)) {
    // The set was built without "host" and has not gained keys since: its place is known.
    const size_t i = block_->host_at;
    insertAt(i, key, value);
    return {{this, i}, true};
  }
  const size_t i = lowerBound(key);
  const bool added = i == size() || !keyEqual(keyAt(i), key);
  if (added) {
    insertAt(i, key, value);
  } else {
    assignValue(i, value);
  }
  return {{this, i}, added};
}

Labels::size_type Labels::erase(std::string_view key) {
  const size_t i = indexOf(key);
  const size_t n = size();
  if (i == n) return 0;
  Slot* s = slotsOf();
  std::memmove(s + i, s + i + 1, (n - i - 1) * sizeof(Slot));
  block_->size = static_cast<uint32_t>(n - 1);
  block_->host_at = kHostUnknown;
  return 1;
}

bool operator==(const Labels& a, const Labels& b) {
  const size_t n = a.size();
  if (n != b.size()) return false;
  for (size_t i = 0; i < n; ++i) {
    if (a.pairAt(i) != b.pairAt(i)) return false;
  }
  return true;
}

std::strong_ordering operator<=>(const Labels& a, const Labels& b) {
  return std::lexicographical_compare_three_way(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace stelvarin::metrics
